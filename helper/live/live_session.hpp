#pragma once

// `orvel-stream live`: waits for the app's start line, starts the capture-and-encode pipeline,
// joins the stream room, publishes the video track of already-encoded access units (and the game
// audio when asked), follows the app's lines and the room's events with a stats line every second,
// and ends within fixed budgets.

#include <cstdint>
#include <optional>

#include "base/channel.hpp"
#include "helper/live/live_end.hpp"
#include "helper/live/live_event.hpp"
#include "helper/shell/session_runtime.hpp"

namespace orvel::helper::live {

// The whole session on the calling worker of `runtime`; returns its end and the instant by which
// the runtime must be shut down (none: at once).
FinishedEnd runLiveSession(base::Receiver<LiveEvent> events, base::Sender<LiveEvent> self,
                           std::uint32_t appPid, shell::SessionRuntime& runtime);

// The `live` subcommand as main runs it: the banner, the line reader, the app watcher, the
// runtime, the session, the runtime's shutdown and the final report.
void runLive(std::uint32_t appPid);

}  // namespace orvel::helper::live
