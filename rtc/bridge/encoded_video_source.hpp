#pragma once

// The native video source behind a published video track: already-encoded access units go in, get
// an identity (stream id, frame id) and a capture time on the local clock, and go on to the
// sender's sink unchanged. Keyframe requests and target rates come back through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rtc/bridge/encoded_video_frame_buffer.hpp"
#include "rtc/bridge/packet_trailer.hpp"

namespace orvel::rtc::bridge {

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
  static std::shared_ptr<VideoTrackSource> create(SourceResolution resolution, bool isScreencast);

  // Copies the unit and delivers it; true when delivered (always, for an encoded unit).
  bool captureEncodedFrame(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
                             EncodedFrameType frameType, std::int64_t timestamp_us,
                             std::span<const std::uint8_t> bytes);
  // The same for a unit straight from an encoder: its bytes are shared, not copied, and its
  // capture time is the one the sender stamps on it.
  // With `trailer`, the values a set trailer handler carries for this picture.
  bool captureEncodedUnit(const base::EncodedUnit& unit,
                          const std::optional<FrameMetadata>& trailer = std::nullopt);
  // Whether a keyframe was asked for since the last call; each request is seen once.
  bool takeKeyframeRequest();

  // A producer that encodes simulcast layers names their sizes once, before it is published,
  // lowest first; the last is the full size. Each layer's units then come through
  // captureLayerFrame, with a frame numbering and a keyframe flag of their own; the top layer's
  // flag is the source's own, so a sender that takes the top layer alone works as before.
  void setLayers(std::vector<SourceResolution> layers);
  std::vector<SourceResolution> layers() const;
  bool captureLayerFrame(std::size_t layer, std::int32_t width, std::int32_t height,
                         EncodedVideoCodec codec, EncodedFrameType frameType,
                         std::int64_t timestamp_us, std::span<const std::uint8_t> bytes);
  bool takeKeyframeRequest(std::size_t layer);
  // For the sender: the flag a keyframe request for that layer sets.
  KeyframeFlag layerKeyframeFlag(std::size_t layer) const;
  RateUpdate takeRateUpdate();
  SourceResolution videoResolution() const;
  bool isScreencast() const { return is_screencast_; }
  std::uint64_t streamId() const { return stream_id_; }

  // The handler that adds each unit's trailer on its way out; none: no trailer.
  void setPacketTrailerHandler(std::shared_ptr<PacketTrailerHandler> handler);
  std::shared_ptr<PacketTrailerHandler> packetTrailerHandler() const;

  // The sender's side: where delivered units go (none: they are dropped after stamping).
  void setSink(EncodedFrameSink sink);
  // For the sender: the shared back-channels every buffer of this source writes into.
  const KeyframeFlag& keyframeFlag() const { return keyframe_request_; }
  const RateState& rateState() const { return rate_state_; }

 private:
  VideoTrackSource(SourceResolution resolution, bool isScreencast);
  bool deliver(std::int32_t width, std::int32_t height, EncodedVideoCodec codec,
               EncodedFrameType frameType, std::int64_t timestamp_us, EncodedData data,
               const std::optional<FrameMetadata>& trailer, std::optional<std::size_t> layer = {});

  mutable std::mutex lock_;
  TimestampAligner aligner_;
  SourceResolution resolution_;
  KeyframeFlag keyframe_request_;
  RateState rate_state_;
  std::uint64_t next_frame_id_ = 0;
  // With layers: each one's size, keyframe flag and next frame id, lowest first.
  std::vector<SourceResolution> layers_;
  std::vector<KeyframeFlag> layer_keyframe_;
  std::vector<std::uint64_t> layer_frame_ids_;
  const bool is_screencast_;
  const std::uint64_t stream_id_;
  EncodedFrameSink sink_;
  // Its own lock: the sender reads it while a unit is delivered under the one above.
  mutable std::mutex trailerLock_;
  std::shared_ptr<PacketTrailerHandler> trailer_;
};

}  // namespace orvel::rtc::bridge
