#pragma once

// The native video source behind a published video track: already-encoded access units go in, get
// an identity (stream id, frame id) and a capture time on the local clock, and go on to the
// sender's sink unchanged. Keyframe requests and target rates come back through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "encoded_video_frame_buffer.hpp"

namespace orvel::bridge {

struct SourceResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SourceResolution&) const = default;
};

// One delivered unit and its capture time on the local monotonic clock, in microseconds.
using EncodedFrameSink =
    std::function<void(std::shared_ptr<const EncodedVideoFrameBuffer>, std::int64_t timestamp_us)>;

// Maps a producer's capture times onto the local monotonic clock: never ahead of now, never
// backwards.
class TimestampAligner {
 public:
  std::int64_t translate(std::int64_t capture_us, std::int64_t now_us);

 private:
  bool have_offset_ = false;
  std::int64_t offset_ = 0;
  std::int64_t last_ = 0;
};

class VideoTrackSource {
 public:
  static std::shared_ptr<VideoTrackSource> create(SourceResolution resolution, bool is_screencast);

  // Copies the unit and delivers it; true when delivered (always, for an encoded unit).
  bool capture_encoded_frame(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
                             EncodedFrameType frame_type, std::int64_t timestamp_us,
                             std::span<const std::uint8_t> bytes);
  // Whether a keyframe was asked for since the last call; each request is seen once.
  bool take_keyframe_request();
  RateUpdate take_rate_update();
  SourceResolution video_resolution() const;
  bool is_screencast() const { return is_screencast_; }
  std::uint64_t stream_id() const { return stream_id_; }

  // The sender's side: where delivered units go (none: they are dropped after stamping).
  void set_sink(EncodedFrameSink sink);
  // For the sender: the shared back-channels every buffer of this source writes into.
  const KeyframeFlag& keyframe_flag() const { return keyframe_request_; }
  const RateState& rate_state() const { return rate_state_; }

 private:
  VideoTrackSource(SourceResolution resolution, bool is_screencast);

  mutable std::mutex lock_;
  TimestampAligner aligner_;
  SourceResolution resolution_;
  KeyframeFlag keyframe_request_;
  RateState rate_state_;
  std::uint64_t next_frame_id_ = 0;
  const bool is_screencast_;
  const std::uint64_t stream_id_;
  EncodedFrameSink sink_;
};

// The gap rule of the pass-through sender: a unit is sent when it is a keyframe, or when the
// previous unit was sent and this one continues it (same stream, next frame id). Held units ask
// for a keyframe.
class PassthroughGate {
 public:
  enum class Outcome { send, hold_gap_started, hold };
  Outcome admit(const EncodedVideoFrameBuffer& unit);

 private:
  bool previous_passed_ = false;
  bool have_last_ = false;
  std::uint64_t last_stream_id_ = 0;
  std::uint64_t last_frame_id_ = 0;
};

}  // namespace orvel::bridge
