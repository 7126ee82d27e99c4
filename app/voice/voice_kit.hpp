#pragma once

// The voice dependencies that start-up gathers once and hands to every voice session, and the
// seam of the microphone setup check.

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/native_chains.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/native/voice_notes.hpp"
#include "app/settings/windows_change.hpp"
#include "app/settings/windows_change_undo.hpp"
#include "app/sound/cue.hpp"
#include "app/voice/chain_control.hpp"
#include "app/voice/media_transport.hpp"

namespace orvel::voice {

class AudioWatchLoop;
class HealthIo;  // voice_health_io.hpp

// Given a query of whether the call is deafened; the output plays the cues it is given.
using CuePlayerFactory =
    std::function<std::unique_ptr<sound::CueOutput>(std::function<bool()> deafened)>;

// A device id, or none when the system's default cannot be read.
using DefaultDevice = std::function<QCoro::Task<std::optional<std::string>>()>;

struct VoiceKit {
  // Phone builds follow the app's foreground and background with the call.
  bool phone = false;
  // Where the platform asks for permissions at run time; none on desktops.
  std::function<QCoro::Task<bool>()> askCameraPermission;
  std::function<QCoro::Task<bool>()> askMicPermission;
  // Registers a listener of the app going to the background (true) and back; phones only.
  std::function<void(std::function<void(bool hidden)>)> watchLifecycle;

  bool inAppWatch = false;
  std::function<std::unique_ptr<MediaTransport>()> newTransport;  // none: no media room
  std::function<std::unique_ptr<DeviceLists>()> newDevices;       // none: no device lists
  std::function<QCoro::Task<std::vector<DeviceEntry>>()> listCameras;
  DefaultDevice defaultInput;
  DefaultDevice defaultOutput;
  std::shared_ptr<native::PttHook> pttHook;
  std::shared_ptr<CaptureChain> captureChain;  // none: start-up switched it off
  std::shared_ptr<native::RenderChainControl> renderChain;
  std::shared_ptr<AudioWatchLoop> audioWatch;  // none: no mixer watch
  bool voiceStats = false;                     // the media transport's statistics
  bool nativeHealth = false;                   // the native audio-health access exists
  std::shared_ptr<settings::HealthAccess> healthAccess;  // the native audio-health access, or none
  std::shared_ptr<HealthIo> healthIo;          // the same access as the health watch reads it
  std::shared_ptr<native::VoiceNotes> voiceNotes;  // the microphone check outside a call
  CuePlayerFactory cuePlayerFactory;           // none: no cue plays
};

// The microphone setup check as the controller sees it; its probing lives behind this.
class SetupCheck {
 public:
  struct Deps {
    std::function<void()> done;  // once, when the check closes
    std::shared_ptr<settings::HealthAccess> healthAccess;
    // a microphone fix made in the system
    std::function<void(settings::WindowsChange)> recordChange;
    // ("picked" or "heard nothing", the text, a line per microphone heard)
    std::function<void(std::string kind, std::string text, std::vector<std::string> lines)> report;
    std::function<void(std::optional<std::string> deviceId)> chooseInput;  // none: system default
  };

  virtual ~SetupCheck() = default;
  // Not awaited by the controller; each step is skipped once the check was closed.
  virtual QCoro::Task<> start() = 0;
  // Ends a closed check.
  virtual void dispose() = 0;
};

using SetupCheckFactory = std::function<std::shared_ptr<SetupCheck>(SetupCheck::Deps)>;

}  // namespace orvel::voice
