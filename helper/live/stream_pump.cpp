/*
 * Runs the media pump on the calling thread and turns its two callbacks into session events, so an
 * ended encoder or a codec switch reaches the session through its event channel.
 */
#include "helper/live/stream_pump.hpp"

namespace orvel::helper::live {

void streamPump(PumpParts parts) {
  // Each callback below captures its own copy of this sender.
  auto events = parts.events;
  media::unitPump({.units = std::move(parts.units),
                   .control = std::move(parts.control),
                   .encoderCommands = std::move(parts.encoderCommands),
                   .encodeStats = std::move(parts.encodeStats),
                   .sendStats = std::move(parts.sendStats),
                   .uploadCapKbps = parts.uploadCapKbps,
                   .encoderStopped = [events]() mutable { events.send(LiveEvent{EncoderStopped{}}); },
                   .codecSwitched = [events]() mutable { events.send(LiveEvent{CodecSwitched{}}); },
                   .logTarget = kLiveTarget});
}

}  // namespace orvel::helper::live
