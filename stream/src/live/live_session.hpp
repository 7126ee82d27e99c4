#pragma once

// The live session as the helper's shell drives it. This is the least session: it follows the
// input queue to its end and publishes nothing; the publishing session replaces it whole.

#include <cstdint>
#include <string>

#include "channel.hpp"
#include "session_queues.hpp"

namespace orvel::stream {

// How a live session ended: the reason of the final state line, and whether the app is gone.
struct LiveEnd {
  std::string reason;
  bool appGone = false;
  friend bool operator==(const LiveEnd&, const LiveEnd&) = default;
};

// Takes its inputs in the order posted until one of them ends the stream.
LiveEnd run_live_session(Receiver<LiveInput> inputs, Sender<LiveInput> self, std::uint32_t appPid);

// Logs "live: ended" and queues the final state line "ended" with `reason`.
void report_live_ended(const std::string& reason);

}  // namespace orvel::stream
