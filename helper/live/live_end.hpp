#pragma once

// The end of a live stream: the room left and closed, the game audio and the pipeline stopped,
// all within fixed budgets (the orderly end and the runtime's shutdown 4 s together, the end after
// the app has gone 800 ms); and the final report.

#include <chrono>
#include <optional>
#include <string>

#include "helper/live/live_event.hpp"
#include "helper/live/stream_state.hpp"

namespace orvel::rtc {
class Room;
}

namespace orvel::helper::live {

inline constexpr std::chrono::milliseconds kOrderlyEndLimit{4000};
inline constexpr std::chrono::milliseconds kStepBudget{3000};
inline constexpr std::chrono::milliseconds kAppGoneEndLimit{800};

// An end that arrived while an operation ran: logged, and the app-gone flag raised with it.
std::string cutShort(StreamState& state, const LiveEnd& end);

// What leaving the room did, step by step.
struct LeaveOutcome {
  std::string video = "none";      // "unpublished", "none" or why not
  std::string gameAudio = "none";  // the same for the game-audio track
  bool closed = false;             // the room reported itself closed in time
};

// Unpublishes the tracks by id, closes the room and waits until it reports itself closed, never
// past `until`.
LeaveOutcome leaveStreamRoom(rtc::Room& room, const std::optional<std::string>& videoTrack,
                             const std::optional<std::string>& audioTrack,
                             std::chrono::steady_clock::time_point until);

// The last stage of a session whose pipeline started: everything stopped within the budgets.
// The end comes back with the instant by which the runtime must be shut down.
struct FinishedEnd {
  LiveEnd end;
  std::optional<std::chrono::steady_clock::time_point> shutdownBy;  // none: at once
};
FinishedEnd endStream(std::unique_ptr<StreamState> state, LiveEnd end);

// Logs "live: ended" and queues the final state line "ended" with `reason`.
void reportLiveEnded(const std::string& reason);

}  // namespace orvel::helper::live
