/*
 * Carries encoded bytes towards the sender and passes requests back to their source. Bytes,
 * keyframe flag and rate state sit behind shared pointers, so copies of a buffer share them, and
 * the const request methods change that shared state, not the buffer. The free functions add a
 * null check and otherwise forward.
 */
#include "encoded_video_frame_buffer.hpp"

#include <utility>

namespace orvel::bridge {

void EncodedRateControlState::update(std::uint64_t target_bitrate_bps, double framerate_fps) {
  std::lock_guard lock(lock_);
  value_ = {true, target_bitrate_bps, framerate_fps};
}

RateUpdate EncodedRateControlState::take_rate_update() {
  std::lock_guard lock(lock_);
  // Reading and clearing happen under one lock, so an update from another thread is either
  // returned here or stays pending for the next call.
  return std::exchange(value_, RateUpdate{});
}

EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(std::int32_t width, std::int32_t height,
                                                 EncodedVideoCodec codec,
                                                 EncodedFrameType frame_type, EncodedData data,
                                                 KeyframeFlag keyframe_request,
                                                 RateState rate_state)
    : width_(width),
      height_(height),
      codec_(codec),
      frame_type_(frame_type),
      data_(std::move(data)),
      keyframe_request_(std::move(keyframe_request)),
      rate_state_(std::move(rate_state)) {}

std::span<const std::uint8_t> EncodedVideoFrameBuffer::bytes() const {
  if (!data_) return {};
  // The span points into the shared vector and owns nothing: it stays valid only while some holder
  // keeps that vector.
  return {data_->data(), data_->size()};
}

void EncodedVideoFrameBuffer::request_keyframe() const {
  if (keyframe_request_) keyframe_request_->store(true);
}

void EncodedVideoFrameBuffer::update_rates(std::uint64_t target_bitrate_bps,
                                           double framerate_fps) const {
  if (rate_state_) rate_state_->update(target_bitrate_bps, framerate_fps);
}

EncodedInfo encoded_info(const EncodedVideoFrameBuffer* buffer) {
  if (!buffer) return {};
  return {true, buffer->codec(), buffer->is_keyframe(), buffer->stream_id(), buffer->frame_id()};
}

std::span<const std::uint8_t> encoded_data(const EncodedVideoFrameBuffer* buffer) {
  return buffer ? buffer->bytes() : std::span<const std::uint8_t>{};
}

void request_keyframe_for(const EncodedVideoFrameBuffer* buffer) {
  if (buffer) buffer->request_keyframe();
}

}  // namespace orvel::bridge
