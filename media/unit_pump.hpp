#pragma once

// The pump "orvel-stream-pump": moves each access unit from the encode thread to the published
// track's video source. A track gets only units of its own codec, beginning with a keyframe; the
// encoder's bitrate follows the upload cap and the rate the room's bandwidth estimate asks for;
// the receiver's keyframe requests become encoder commands, at most one a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/encode_thread.hpp"
#include "media/live_thread.hpp"
#include "rtc/bridge/encoded_video_source.hpp"

namespace orvel::media {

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

// Written by the pump, read once a second by whoever reports the stream.
struct SendStats {
  std::atomic<std::uint64_t> framesSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> keyframeRequests{0};
  std::atomic<std::uint32_t> targetKbps{0};
};

// Commands to the pump.
struct PumpCommand {
  enum class Kind {
    attach,     // from now on hand every unit of `codec` to `source`, beginning with a keyframe
    detach,     // hand nothing to the room until the next attach
    uploadCap,  // a new upload cap, `kbps`
  };
  Kind kind = Kind::detach;
  std::shared_ptr<rtc::bridge::VideoTrackSource> source;
  VideoCodec codec = VideoCodec::h264;
  std::uint32_t kbps = 0;

  static PumpCommand attach(std::shared_ptr<rtc::bridge::VideoTrackSource> source, VideoCodec codec) {
    return {Kind::attach, std::move(source), codec, 0};
  }
  static PumpCommand detach() { return {}; }
  static PumpCommand uploadCap(std::uint32_t kbps) { return {Kind::uploadCap, nullptr, VideoCodec::h264, kbps}; }
};

struct UnitPumpParts {
  base::Receiver<EncodedUnit> units;
  base::Sender<EncoderCommand> encoderCommands;
  std::shared_ptr<EncodeStats> encodeStats;
  std::shared_ptr<SendStats> sendStats;
  std::uint32_t uploadCapKbps = 0;
  // Called on the pump's thread: the unit channel has ended (the pump returns), and the first
  // unit of another codec than the track's since the last attach.
  std::function<void()> encoderStopped;
  std::function<void()> codecSwitched;
  std::string_view logTarget;
};

// The pump on its thread "orvel-stream-pump", and the sending end of its commands.
struct RunningPump {
  LiveThread thread;
  base::Sender<PumpCommand> control;
};

// Starts the pump; it runs until the access-unit channel ends or the control channel is closed
// (silently). The error is the system's text.
base::Result<RunningPump> startUnitPump(UnitPumpParts parts);

}  // namespace orvel::media
