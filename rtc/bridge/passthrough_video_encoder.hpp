#pragma once

// The sender's side of already-encoded video. webrtcbin has no encoder stage of its own to swap:
// these stand where the engine's encoder would, between the track's source and the payloader.
// The pass-through encoder checks each unit, holds delta units after a gap until the next
// keyframe, readies AV1 units for the packetiser and hands the unit on; keyframe requests and
// target rates go back to the source through the unit's buffer. The factory answers which
// encoder a sender gets, by the backend the sender is pinned to.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/bridge/av1_unit.hpp"
#include "rtc/bridge/encoded_video_frame_buffer.hpp"
#include "rtc/bridge/video_format.hpp"

namespace orvel::rtc::bridge {

// A frame on the send road: an encoded unit, or (encoded empty) a picture.
struct VideoFrame {
  std::shared_ptr<const EncodedVideoFrameBuffer> encoded;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t timestamp_us = 0;  // capture time on the local monotonic clock
};

struct EncodedImage {
  EncodedData data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t capture_time_ms = 0;
  bool keyframe = false;
};

// What the payloader needs to know besides the bytes.
struct CodecSpecificInfo {
  std::optional<base::EncodedVideoCodec> codec;  // none: a generic format
  bool end_of_picture = true;
  std::string scalability_mode;  // AV1: "L1T1"
  bool template_structure = false;  // AV1 keyframes
  int temporal_index = 0;
  bool inter_picture_predicted = false;  // VP9 delta units
};

class EncodeCompleteCallback {
 public:
  virtual ~EncodeCompleteCallback() = default;
  // 0 when taken; anything else is an error number.
  virtual int onEncodedImage(const EncodedImage& image, const CodecSpecificInfo& info) = 0;
  virtual void onDroppedFrame(std::uint32_t rtp_timestamp) = 0;
};

struct EncoderInfo {
  std::string implementation_name;
  bool supports_native_handle = false;
  bool quality_scaling = false;
  bool trusted_rate_controller = false;
  bool hardware_accelerated = false;
  bool supports_simulcast = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // The codec of the negotiated settings; none: no settings.
  virtual int initEncode(std::optional<base::EncodedVideoCodec> settings) = 0;
  virtual int registerEncodeCompleteCallback(EncodeCompleteCallback* callback) = 0;
  virtual int release() = 0;
  virtual int encode(const VideoFrame& frame, const std::vector<EncodedFrameType>* frameTypes) = 0;
  virtual void setRates(std::uint64_t bitrate_bps, double framerate_fps) = 0;
  virtual EncoderInfo encoderInfo() const = 0;
};

class PassthroughVideoEncoder final : public VideoEncoder {
 public:
  explicit PassthroughVideoEncoder(SdpVideoFormat format);

  int initEncode(std::optional<base::EncodedVideoCodec> settings) override;
  int registerEncodeCompleteCallback(EncodeCompleteCallback* callback) override;
  int release() override;
  int encode(const VideoFrame& frame, const std::vector<EncodedFrameType>* frameTypes) override;
  void setRates(std::uint64_t bitrate_bps, double framerate_fps) override;
  EncoderInfo encoderInfo() const override;
  std::optional<base::EncodedVideoCodec> codec() const { return codec_; }

 private:
  struct Rates {
    std::uint64_t bitrate_bps;
    double framerate_fps;
  };
  SdpVideoFormat format_;
  std::optional<base::EncodedVideoCodec> codec_;
  EncodeCompleteCallback* callback_ = nullptr;
  Av1SequenceHeaderCache av1_;
  std::mutex lock_;
  std::optional<Rates> pending_rates_;
  bool previous_passed_ = false;
  bool have_last_ = false;
  std::uint64_t last_stream_id_ = 0;
  std::uint64_t last_frame_id_ = 0;
};

struct CodecSupport {
  bool is_supported = false;
  bool is_power_efficient = false;
  bool operator==(const CodecSupport&) const = default;
};

class PassthroughVideoEncoderFactory {
 public:
  PassthroughVideoEncoderFactory();
  const std::vector<SdpVideoFormat>& supportedFormats() const { return formats_; }
  CodecSupport queryCodecSupport(const SdpVideoFormat& format,
                                 const std::optional<std::string>& scalabilityMode) const;
  std::unique_ptr<VideoEncoder> create(const SdpVideoFormat& format) const;

 private:
  std::vector<SdpVideoFormat> formats_;
};

// In front of an encoder of pictures: a pre-encoded unit that reaches it is dropped, not encoded.
class EncodedFrameGuardEncoder final : public VideoEncoder {
 public:
  explicit EncodedFrameGuardEncoder(std::unique_ptr<VideoEncoder> inner) : inner_(std::move(inner)) {}
  int initEncode(std::optional<base::EncodedVideoCodec> settings) override {
    return inner_->initEncode(settings);
  }
  int registerEncodeCompleteCallback(EncodeCompleteCallback* c) override {
    return inner_->registerEncodeCompleteCallback(c);
  }
  int release() override { return inner_->release(); }
  int encode(const VideoFrame& frame, const std::vector<EncodedFrameType>* frameTypes) override;
  void setRates(std::uint64_t bps, double fps) override { inner_->setRates(bps, fps); }
  EncoderInfo encoderInfo() const override { return inner_->encoderInfo(); }

 private:
  std::unique_ptr<VideoEncoder> inner_;
};

// Picks each sender's encoder by the backend in its format. This engine encodes no pictures of
// its own (the helper's encoders work before the room client), so the pass-through encoder is
// the only one there is: a sender pinned to "preencoded" gets it, any other gets none.
class VideoEncoderFactory {
 public:
  // Reads LIVEKIT_PREFERRED_HW_ENCODER once; it only logs.
  VideoEncoderFactory();
  std::vector<SdpVideoFormat> supportedFormats() const;
  CodecSupport queryCodecSupport(const SdpVideoFormat& format,
                                 const std::optional<std::string>& scalabilityMode) const;
  std::unique_ptr<VideoEncoder> create(const SdpVideoFormat& format) const;

 private:
  PassthroughVideoEncoderFactory passthrough_;
};

// Pins a sender to one backend: answers the current format with the backend's parameter until
// the engine reports an encoder that runs it.
class FixedVideoEncoderSelector {
 public:
  explicit FixedVideoEncoderSelector(VideoEncoderBackend backend) : backend_(backend) {}
  void onCurrentEncoder(const SdpVideoFormat& format);
  std::optional<SdpVideoFormat> onAvailableBitrate();
  std::optional<SdpVideoFormat> onResolutionChange();
  std::optional<SdpVideoFormat> onEncoderBroken();
  bool matched() const { return matched_; }

 private:
  VideoEncoderBackend backend_;
  bool matched_ = false;
  std::optional<SdpVideoFormat> current_;
};

}  // namespace orvel::rtc::bridge
