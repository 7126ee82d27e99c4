#pragma once

// The stream pump "orvel-stream-pump": moves each access unit from the encode thread to the
// published track's video source. A track gets only units of its own codec, beginning with a
// keyframe; the encoder's bitrate follows the app's upload cap and the rate our bandwidth
// estimate asks for; the receiver's keyframe requests become encoder commands, at most one a
// second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "helper/live/stream_state.hpp"

namespace orvel::helper::live {

inline constexpr std::uint32_t kStartKbpsCeiling = 5000;
inline constexpr std::uint32_t kNetworkFloorKbps = 300;
inline constexpr std::chrono::milliseconds kPumpReceiveLimit{50};

// kbps as bits per second for the encoder, the largest u32 when it does not fit.
std::uint32_t kbpsToBps(std::uint64_t kbps);

// The pump's rules for the target bitrate and for keyframe requests, apart from its thread.
class PumpRules {
 public:
  PumpRules(std::uint32_t uploadCapKbps, std::uint32_t targetKbps)
      : cap_(uploadCapKbps), target_(targetKbps) {}

  // A new upload cap: the new target, which is always sent on.
  std::uint32_t uploadCap(std::uint32_t capKbps);
  // A rate from the network in bits per second: the new target when it changed.
  std::optional<std::uint32_t> networkRate(std::uint64_t bps);
  // A keyframe request at `now`: whether to force one (at most one a second).
  bool keyframeRequest(std::chrono::steady_clock::time_point now);

  std::uint32_t target() const { return target_; }
  std::uint32_t cap() const { return cap_; }
  std::optional<std::uint64_t> network() const { return network_; }

 private:
  std::uint32_t targetFor(std::uint32_t cap) const;
  std::uint32_t cap_;
  std::uint32_t target_;
  std::optional<std::uint64_t> network_;  // kbps
  std::optional<std::chrono::steady_clock::time_point> lastForced_;
};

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
