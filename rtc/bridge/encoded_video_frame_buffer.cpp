/*
 * Wraps an already encoded frame as a buffer and carries feedback the other way: keyframe requests
 * and new rates given to a buffer land in state it holds through pointers. Data, keyframe flag and
 * rate state may each be null, and the free functions also take a null buffer.
 */
#include "rtc/bridge/encoded_video_frame_buffer.hpp"

#include <utility>

namespace orvel::rtc::bridge {

void EncodedRateControlState::update(std::uint64_t target_bitrate_bps, double framerate_fps) {
  // Flag, bitrate and framerate change under one lock, so a taker never sees a mix of two updates.
  std::lock_guard lock(lock_);
  value_ = {true, target_bitrate_bps, framerate_fps};
}

RateUpdate EncodedRateControlState::takeRateUpdate() {
  std::lock_guard lock(lock_);
  // Leaves a default value behind, so each update is taken at most once; of two updates between
  // takes, only the later survives.
  return std::exchange(value_, RateUpdate{});
}

EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(std::int32_t width, std::int32_t height,
                                                 EncodedVideoCodec codec,
                                                 EncodedFrameType frameType, EncodedData data,
                                                 KeyframeFlag keyframe_request,
                                                 RateState rateState)
    : width_(width),
      height_(height),
      codec_(codec),
      frame_type_(frameType),
      data_(std::move(data)),
      keyframe_request_(std::move(keyframe_request)),
      rate_state_(std::move(rateState)) {}

// A view, not a copy: it must not outlive the data.
std::span<const std::uint8_t> EncodedVideoFrameBuffer::bytes() const {
  if (!data_) return {};
  return {data_->data(), data_->size()};
}

void EncodedVideoFrameBuffer::requestKeyframe() const {
  // Repeated requests merge while the flag stays set.
  if (keyframe_request_) keyframe_request_->store(true);
}

void EncodedVideoFrameBuffer::updateRates(std::uint64_t target_bitrate_bps,
                                           double framerate_fps) const {
  if (rate_state_) rate_state_->update(target_bitrate_bps, framerate_fps);
}

EncodedInfo encodedInfo(const EncodedVideoFrameBuffer* buffer) {
  if (!buffer) return {};
  return {true, buffer->codec(), buffer->isKeyframe(), buffer->streamId(), buffer->frameId()};
}

std::span<const std::uint8_t> encodedData(const EncodedVideoFrameBuffer* buffer) {
  return buffer ? buffer->bytes() : std::span<const std::uint8_t>{};
}

void requestKeyframeFor(const EncodedVideoFrameBuffer* buffer) {
  if (buffer) buffer->requestKeyframe();
}

}  // namespace orvel::rtc::bridge
