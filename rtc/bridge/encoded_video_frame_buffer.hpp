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

#include "base/encoded_unit.hpp"

namespace orvel::rtc::bridge {

using base::EncodedFrameType;
using base::EncodedVideoCodec;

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
  RateUpdate takeRateUpdate();

 private:
  std::mutex lock_;
  RateUpdate value_;
};

using EncodedData = base::UnitBytes;
using KeyframeFlag = std::shared_ptr<std::atomic<bool>>;
using RateState = std::shared_ptr<EncodedRateControlState>;

class EncodedVideoFrameBuffer {
 public:
  EncodedVideoFrameBuffer(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
                          EncodedFrameType frameType, EncodedData data,
                          KeyframeFlag keyframe_request, RateState rateState);

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  EncodedVideoCodec codec() const { return codec_; }
  EncodedFrameType frameType() const { return frame_type_; }
  bool isKeyframe() const { return frame_type_ == EncodedFrameType::Key; }
  const EncodedData& data() const { return data_; }
  std::span<const std::uint8_t> bytes() const;
  std::uint64_t streamId() const { return stream_id_; }
  std::uint64_t frameId() const { return frame_id_; }
  void setStreamId(std::uint64_t id) { stream_id_ = id; }
  void setFrameId(std::uint64_t id) { frame_id_ = id; }
  // Of a source that sends simulcast layers, the layer it belongs to (0 the lowest); else 0.
  std::size_t layer() const { return layer_; }
  void setLayer(std::size_t layer) { layer_ = layer; }

  // Stores true into the source's keyframe flag; nothing without one.
  void requestKeyframe() const;
  // Overwrites the source's pending rate update; nothing without a rate state.
  void updateRates(std::uint64_t target_bitrate_bps, double framerate_fps) const;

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
  std::size_t layer_ = 0;
};

struct EncodedInfo {
  bool is_encoded = false;
  EncodedVideoCodec codec = EncodedVideoCodec::H264;
  bool isKeyframe = false;
  std::uint64_t streamId = 0;
  std::uint64_t frameId = 0;
  bool operator==(const EncodedInfo&) const = default;
};

// For a null buffer every field is zero or false.
EncodedInfo encodedInfo(const EncodedVideoFrameBuffer* buffer);
std::span<const std::uint8_t> encodedData(const EncodedVideoFrameBuffer* buffer);
void requestKeyframeFor(const EncodedVideoFrameBuffer* buffer);

}  // namespace orvel::rtc::bridge
