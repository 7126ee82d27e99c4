/*
 * Turns a producer's encoded bytes into buffers and hands them to one sink, while requests come
 * back through state each buffer shares with the source. A capture copies the bytes, then under
 * lock_ aligns the time, fills in the resolution if unset, stamps the ids and calls the sink. The
 * gate relies on those ids being consecutive to tell whether a delta still has its predecessor.
 */
#include "encoded_video_source.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace orvel::bridge {
namespace {

std::int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::atomic<std::uint64_t> gNextStreamId{1};

}  // namespace

std::int64_t TimestampAligner::translate(std::int64_t capture_us, std::int64_t now_us) {
  if (!have_offset_) {
    have_offset_ = true;
    offset_ = now_us - capture_us;
    // One below the first result, so the max() further down leaves it alone: capture 5000 at now
    // 100000 gives offset 95000, last_ 99999 and result 100000.
    last_ = std::min(capture_us + offset_, now_us) - 1;
  }
  std::int64_t t = capture_us + offset_;
  // A producer clock running fast is pulled back to now; time never runs backwards.
  if (t > now_us) {
    offset_ = now_us - capture_us;
    t = now_us;
  }
  t = std::max(t, last_ + 1);
  last_ = t;
  return t;
}

std::shared_ptr<VideoTrackSource> VideoTrackSource::create(SourceResolution resolution,
                                                           bool is_screencast) {
  return std::shared_ptr<VideoTrackSource>(new VideoTrackSource(resolution, is_screencast));
}

VideoTrackSource::VideoTrackSource(SourceResolution resolution, bool is_screencast)
    : resolution_(resolution),
      keyframe_request_(std::make_shared<std::atomic<bool>>(false)),
      rate_state_(std::make_shared<EncodedRateControlState>()),
      is_screencast_(is_screencast),
      stream_id_(gNextStreamId.fetch_add(1)) {}

bool VideoTrackSource::capture_encoded_frame(std::int32_t width, std::int32_t height,
                                             EncodedVideoCodec codec, EncodedFrameType frame_type,
                                             std::int64_t timestamp_us,
                                             std::span<const std::uint8_t> bytes) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto buffer = std::make_shared<EncodedVideoFrameBuffer>(
      width, height, codec, frame_type, std::move(data), keyframe_request_, rate_state_);
  // Stamping and delivery under one lock, so two callers cannot interleave their frame ids.
  std::lock_guard lock(lock_);
  const auto aligned = aligner_.translate(timestamp_us, monotonicUs());
  // A zero in either dimension means not known yet, so the first frame with two positive sizes
  // settles it; negative sizes clamp to 0 and leave it open.
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<std::uint32_t>(std::max(width, 0)),
                   static_cast<std::uint32_t>(std::max(height, 0))};
  }
  buffer->set_stream_id(stream_id_);
  buffer->set_frame_id(next_frame_id_++);
  // The sink runs with lock_ held, so it must not call capture_encoded_frame, video_resolution or
  // set_sink of this source. Without a sink the frame id is still used up.
  if (sink_) sink_(std::move(buffer), aligned);
  return true;
}

bool VideoTrackSource::take_keyframe_request() {
  return keyframe_request_->exchange(false);
}

RateUpdate VideoTrackSource::take_rate_update() {
  return rate_state_->take_rate_update();
}

SourceResolution VideoTrackSource::video_resolution() const {
  std::lock_guard lock(lock_);
  return resolution_;
}

void VideoTrackSource::set_sink(EncodedFrameSink sink) {
  std::lock_guard lock(lock_);
  sink_ = std::move(sink);
}

PassthroughGate::Outcome PassthroughGate::admit(const EncodedVideoFrameBuffer& unit) {
  const bool continues =
      have_last_ && unit.stream_id() == last_stream_id_ && unit.frame_id() == last_frame_id_ + 1;
  // Held units are remembered too, so continuity is judged against the last unit seen; whether
  // that one was sent is kept apart in previous_passed_. After a hold, consecutive deltas
  // therefore stay held until a keyframe.
  have_last_ = true;
  last_stream_id_ = unit.stream_id();
  last_frame_id_ = unit.frame_id();
  const bool was = previous_passed_;
  const bool passes = unit.is_keyframe() || (was && continues);
  previous_passed_ = passes;
  if (passes) return Outcome::send;
  unit.request_keyframe();
  return was ? Outcome::hold_gap_started : Outcome::hold;
}

}  // namespace orvel::bridge
