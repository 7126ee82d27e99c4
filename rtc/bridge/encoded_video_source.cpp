/*
 * Brings encoded units from a producer to the sender's sink. The three capture calls differ in how
 * they hold the bytes and in whether a trailer or layer comes along, and all end in deliver, which
 * stamps ids and an aligned time under lock_ and then calls the sink. Keyframe flags and the rate
 * state are shared pointers placed in each buffer, so a request made on a buffer shows up in the
 * take calls of its source. Layers have to be set before their units are captured, or those units
 * are numbered with the source itself.
 */
#include "rtc/bridge/encoded_video_source.hpp"

#include <algorithm>
#include <atomic>

namespace orvel::rtc::bridge {
namespace {

using base::monotonicUs;

// Starts at 1, so 0 stays free as the stream id that encodedInfo gives for a null buffer.
std::atomic<std::uint64_t> gNextStreamId{1};

}  // namespace

// The first call fixes the offset: capture 1000 at now 5000 gives offset 4000 and returns 5000.
// Capture 1500 at now 5400 would then map to 5500, so the offset shrinks to 3900 and 5400 is
// returned.
std::int64_t TimestampAligner::translate(std::int64_t capture_us, std::int64_t now_us) {
  if (!have_offset_) {
    have_offset_ = true;
    offset_ = now_us - capture_us;
    // One below the first result, so that the max further down leaves the first time as it is.
    last_ = std::min(capture_us + offset_, now_us) - 1;
  }
  std::int64_t t = capture_us + offset_;
  // A producer clock running fast is pulled back to now; time never runs backwards.
  if (t > now_us) {
    offset_ = now_us - capture_us;
    t = now_us;
  }
  // Results rise by at least one microsecond, so two layers of one picture with the same capture
  // time still get different times.
  t = std::max(t, last_ + 1);
  last_ = t;
  return t;
}

std::shared_ptr<VideoTrackSource> VideoTrackSource::create(SourceResolution resolution,
                                                           bool isScreencast) {
  // The constructor is private, which make_shared cannot reach.
  return std::shared_ptr<VideoTrackSource>(new VideoTrackSource(resolution, isScreencast));
}

VideoTrackSource::VideoTrackSource(SourceResolution resolution, bool isScreencast)
    : resolution_(resolution),
      keyframe_request_(std::make_shared<std::atomic<bool>>(false)),
      rate_state_(std::make_shared<EncodedRateControlState>()),
      is_screencast_(isScreencast),
      stream_id_(gNextStreamId.fetch_add(1)) {}

bool VideoTrackSource::captureEncodedFrame(std::int32_t width, std::int32_t height,
                                             EncodedVideoCodec codec, EncodedFrameType frameType,
                                             std::int64_t timestamp_us,
                                             std::span<const std::uint8_t> bytes) {
  return deliver(width, height, codec, frameType, timestamp_us,
                 std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                 std::nullopt);
}

bool VideoTrackSource::captureEncodedUnit(const base::EncodedUnit& unit,
                                          const std::optional<FrameMetadata>& trailer) {
  // Null bytes are replaced by an empty block, so data() of the buffer can be dereferenced.
  return deliver(static_cast<std::int32_t>(unit.width), static_cast<std::int32_t>(unit.height),
                 unit.codec, unit.frameType(), unit.capture_us,
                 unit.bytes ? unit.bytes : base::shareBytes({}), trailer);
}

bool VideoTrackSource::captureLayerFrame(std::size_t layer, std::int32_t width,
                                         std::int32_t height, EncodedVideoCodec codec,
                                         EncodedFrameType frameType, std::int64_t timestamp_us,
                                         std::span<const std::uint8_t> bytes) {
  return deliver(width, height, codec, frameType, timestamp_us,
                 std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                 std::nullopt, layer);
}

void VideoTrackSource::setLayers(std::vector<SourceResolution> layers) {
  std::lock_guard lock(lock_);
  layers_ = std::move(layers);
  layer_keyframe_.clear();
  // The top layer shares the source's own flag. With three layers, 0 and 1 get new flags and 2
  // gets keyframe_request_.
  for (std::size_t i = 0; i < layers_.size(); ++i)
    layer_keyframe_.push_back(i + 1 == layers_.size()
                                  ? keyframe_request_
                                  : std::make_shared<std::atomic<bool>>(false));
  layer_frame_ids_.assign(layers_.size(), 0);
  if (!layers_.empty()) resolution_ = layers_.back();
}

std::vector<SourceResolution> VideoTrackSource::layers() const {
  std::lock_guard lock(lock_);
  return layers_;
}

KeyframeFlag VideoTrackSource::layerKeyframeFlag(std::size_t layer) const {
  std::lock_guard lock(lock_);
  return layer < layer_keyframe_.size() ? layer_keyframe_[layer] : keyframe_request_;
}

bool VideoTrackSource::takeKeyframeRequest(std::size_t layer) {
  // The exchange reads and clears in one step, so a request arriving at the same moment is either
  // returned now or kept for the next call.
  return layerKeyframeFlag(layer)->exchange(false);
}

bool VideoTrackSource::deliver(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
                               EncodedFrameType frameType, std::int64_t timestamp_us,
                               EncodedData data, const std::optional<FrameMetadata>& trailer,
                               std::optional<std::size_t> layer) {
  // Stamping and delivery under one lock, so two callers cannot interleave their frame ids.
  std::lock_guard lock(lock_);
  // A layer the source did not name, or the top one, numbers with the source itself.
  const bool own = layer && *layer + 1 < layers_.size();
  // With three layers, 0 and 1 use their own flag and counter. Layer 2, an unknown layer 5 and a
  // unit without a layer use the source's, and all three are marked as layer 2 below.
  auto buffer = std::make_shared<EncodedVideoFrameBuffer>(
      width, height, codec, frameType, std::move(data),
      own ? layer_keyframe_[*layer] : keyframe_request_, rate_state_);
  buffer->setLayer(layer && *layer < layers_.size() ? *layer
                                                    : (layers_.empty() ? 0 : layers_.size() - 1));
  const auto aligned = aligner_.translate(timestamp_us, monotonicUs());
  // Read once, so that the metadata and the timing report go to the same handler even if another
  // is set meanwhile.
  const auto handler = packetTrailerHandler();
  // Stored before the sink runs, because transformSend finds these values by the aligned capture
  // time.
  if (trailer && handler)
    handler->storeFrameMetadata(aligned, trailer->user_timestamp, trailer->frame_id,
                                 trailer->user_data);
  // A source created without a size takes it from the first unit that has one. Negative sizes
  // count as 0, which leaves the question open for the next unit.
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<std::uint32_t>(std::max(width, 0)),
                   static_cast<std::uint32_t>(std::max(height, 0))};
  }
  buffer->setStreamId(stream_id_);
  buffer->setFrameId(own ? layer_frame_ids_[*layer]++ : next_frame_id_++);
  if (handler)
    handler->notifyPublishTiming(0, trailer ? trailer->user_timestamp : 0,
                                  trailer ? trailer->frame_id : 0);
  // The sink runs with lock_ held, so it must not call back into methods that take that lock, such
  // as videoResolution or setSink.
  if (sink_) sink_(std::move(buffer), aligned);
  return true;
}

bool VideoTrackSource::takeKeyframeRequest() {
  return keyframe_request_->exchange(false);
}

RateUpdate VideoTrackSource::takeRateUpdate() {
  return rate_state_->takeRateUpdate();
}

SourceResolution VideoTrackSource::videoResolution() const {
  std::lock_guard lock(lock_);
  return resolution_;
}

void VideoTrackSource::setPacketTrailerHandler(std::shared_ptr<PacketTrailerHandler> handler) {
  std::lock_guard lock(trailerLock_);
  trailer_ = std::move(handler);
}

std::shared_ptr<PacketTrailerHandler> VideoTrackSource::packetTrailerHandler() const {
  std::lock_guard lock(trailerLock_);
  return trailer_;
}

void VideoTrackSource::setSink(EncodedFrameSink sink) {
  std::lock_guard lock(lock_);
  sink_ = std::move(sink);
}


}  // namespace orvel::rtc::bridge
