#pragma once

// The names of the stream, native-library, voice and updater subsystems that the controller and
// the start-up use.

#include <qcoro/qcorotask.h>

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diag/detailed_logs.hpp"
#include "app/native/autostart.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/native/voice_notes.hpp"
#include "app/platform/capabilities.hpp"
#include "app/platform/clock.hpp"
#include "app/settings/windows_change_undo.hpp"
#include "app/stream/probe_loader.hpp"
#include "app/stream/stream_session.hpp"
#include "app/update/update_controller.hpp"
#include "app/voice/voice_session.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/server_frames.hpp"

namespace orvel::controller {

// --- native library --------------------------------------------------------------------------

using native::PttHook;

using native::openCaptureChain;
using native::openRenderChain;

using native::VoiceNotes;

// --- voice (app/voice) ---------------------------------------------------------------------------

using voice::CallController;
using voice::CallPhase;
using voice::FrameSender;
using voice::VoiceKit;
using voice::VoiceSession;

// --- streams (app/stream) ------------------------------------------------------------------------

using stream::HelperLauncher;
using stream::ProbeLoader;
using stream::ProcessHelperLauncher;
using stream::StreamSession;

// --- autostart -------------------------------------------------------------------------------

using native::Autostart;

// --- updater and diagnostics -----------------------------------------------------------------

using diag::DetailedLogs;
using diag::DetailedLogsIo;
using update::UpdateController;

}  // namespace orvel::controller
