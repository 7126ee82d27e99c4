#pragma once

// An already-encoded access unit travelling the video send and receive roads in place of a
// picture, with the two back-channels to the source that made it: the keyframe-request flag and
// the rate-control state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvel::bridge {

enum class EncodedVideoCodec : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };
enum class EncodedFrameType : std::int32_t { Key = 0, Delta = 1 };

struct RateUpdate {
  bool updated = false;
  std::uint64_t target_bitrate_bps = 0;
  double framerate_fps = 0;
  bool operator==(const RateUpdate&) const = default;
};

// The newest target the network asked for, not yet taken by the publisher.
class EncodedRateControlState {
 public:
  void update(std::uint64_t target_bitrate_bps, double framerate_fps);
  // The pending update, then back to {false, 0, 0}.
  RateUpdate take_rate_update();

 private:
  std::mutex lock_;
  RateUpdate value_;
};

using EncodedData = std::shared_ptr<const std::vector<std::uint8_t>>;
using KeyframeFlag = std::shared_ptr<std::atomic<bool>>;
using RateState = std::shared_ptr<EncodedRateControlState>;

class EncodedVideoFrameBuffer {
 public:
  EncodedVideoFrameBuffer(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
                          EncodedFrameType frame_type, EncodedData data,
                          KeyframeFlag keyframe_request, RateState rate_state);

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  EncodedVideoCodec codec() const { return codec_; }
  EncodedFrameType frame_type() const { return frame_type_; }
  bool is_keyframe() const { return frame_type_ == EncodedFrameType::Key; }
  const EncodedData& data() const { return data_; }
  std::span<const std::uint8_t> bytes() const;
  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t frame_id() const { return frame_id_; }
  void set_stream_id(std::uint64_t id) { stream_id_ = id; }
  void set_frame_id(std::uint64_t id) { frame_id_ = id; }

  // Stores true into the source's keyframe flag; nothing without one.
  void request_keyframe() const;
  // Overwrites the source's pending rate update; nothing without a rate state.
  void update_rates(std::uint64_t target_bitrate_bps, double framerate_fps) const;

 private:
  std::int32_t width_;
  std::int32_t height_;
  EncodedVideoCodec codec_;
  EncodedFrameType frame_type_;
  EncodedData data_;
  KeyframeFlag keyframe_request_;
  RateState rate_state_;
  std::uint64_t stream_id_ = 0;
  std::uint64_t frame_id_ = 0;
};

struct EncodedInfo {
  bool is_encoded = false;
  EncodedVideoCodec codec = EncodedVideoCodec::H264;
  bool is_keyframe = false;
  std::uint64_t stream_id = 0;
  std::uint64_t frame_id = 0;
  bool operator==(const EncodedInfo&) const = default;
};

// For a null buffer every field is zero or false.
EncodedInfo encoded_info(const EncodedVideoFrameBuffer* buffer);
std::span<const std::uint8_t> encoded_data(const EncodedVideoFrameBuffer* buffer);
void request_keyframe_for(const EncodedVideoFrameBuffer* buffer);

}  // namespace orvel::bridge
