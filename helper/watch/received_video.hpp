#pragma once

// The screen share's encoded units on their way to the decode thread: counted, the frame
// interval estimated from their RTP times, and the units after a gap dropped until the next key
// unit, with a fresh keyframe ask each second while such a gap lasts.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/channel.hpp"
#include "media/decode_thread.hpp"
#include "helper/watch/watch_types.hpp"
#include "rtc/media.hpp"

namespace orvel::helper::watch {

// The median of the last nine RTP time steps (1 tick to 10 s at 90 kHz).
class FrameInterval {
 public:
  std::optional<std::chrono::microseconds> add(std::uint32_t rtpTimestamp);

 private:
  std::optional<std::uint32_t> previous_;
  std::array<std::uint32_t, 9> ring_{};
  std::size_t size_ = 0;
  std::size_t next_ = 0;
};

// One unit as the room client gives it, and what becomes of it.
class UnitGate {
 public:
  struct Outcome {
    std::optional<media::ReceivedUnit> unit;  // for the decoder
    bool askKeyframe = false;
  };
  UnitGate(std::shared_ptr<ReceiveStats> stats) : stats_(std::move(stats)) {}
  Outcome take(const rtc::RemoteVideoUnit& unit, Instant now);

 private:
  std::shared_ptr<ReceiveStats> stats_;
  bool first_ = true;
  std::optional<Instant> gapSince_;
  FrameInterval interval_;
};

// Reads the track until it ends, the decode thread is gone or a stop is asked for.
void receiveVideo(std::stop_token stop, std::shared_ptr<rtc::RemoteVideoTrack> track,
                  base::Sender<media::ReceivedUnit> units, std::shared_ptr<ReceiveStats> stats);

}  // namespace orvel::helper::watch
