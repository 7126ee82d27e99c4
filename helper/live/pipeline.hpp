#pragma once

// The capture-and-encode pipeline of a live stream: the source checked, captured, scaled and
// encoded on "orvel-video-enc", its closing watched on "orvel-capture-events", its access units
// moved by the pump "orvel-stream-pump"; and its stop in a fixed order within a time budget.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "helper/live/stream_state.hpp"
#include "helper/sources/source_id.hpp"

namespace orvel::helper::live {

// The stream state with every thread running, or the text why it could not start (nothing of it
// is left then).
base::Result<std::unique_ptr<StreamState>> startPipeline(const sources::SourceId& source,
                                                         const proto::ToLiveStart& start,
                                                         std::uint32_t appPid,
                                                         base::Sender<LiveEvent> events);

// Stops the pump, the capture, the test source and the encoder, in that order; each thread is
// waited for at most `budget`, and never past `deadline`.
void stopPipeline(StreamState& state, std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::chrono::milliseconds budget);

}  // namespace orvel::helper::live
