#pragma once

// The live session's pump: the media pump (media/unit_pump.hpp) with its ends told as the
// session's events.

#include <cstdint>
#include <memory>

#include "base/channel.hpp"
#include "helper/live/stream_state.hpp"
#include "media/unit_pump.hpp"

namespace orvel::helper::live {

using media::kbpsToBps;
using media::kNetworkFloorKbps;
using media::kPumpReceiveLimit;
using media::kStartKbpsCeiling;
using media::PumpRules;

struct PumpParts {
  base::Receiver<media::EncodedUnit> units;
  base::Receiver<PumpCommand> control;
  base::Sender<media::EncoderCommand> encoderCommands;
  std::shared_ptr<media::EncodeStats> encodeStats;
  std::shared_ptr<SendStats> sendStats;
  base::Sender<LiveEvent> events;
  std::uint32_t uploadCapKbps = 0;
};

// The thread's body: runs until the access-unit channel ends (tells `encoder_stopped`) or the
// control channel is closed (silently).
void streamPump(PumpParts parts);

}  // namespace orvel::helper::live
