#pragma once

// The receiver's side of already-encoded video: every reassembled unit leaves as an encoded
// buffer, undecoded, with the decoder's stream id and a running frame id, the newest picture size
// known, and the decoder's keyframe flag, which a consumer sets and the next unit turns into a
// keyframe request upstream. On webrtcbin it stands after the depayloader, where the engine's
// decoder would.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/bridge/encoded_video_frame_buffer.hpp"
#include "rtc/bridge/passthrough_video_encoder.hpp"
#include "rtc/bridge/video_format.hpp"

namespace orvel::rtc::bridge {

// One reassembled unit as the depayloader hands it over.
struct ReceivedImage {
  EncodedData data;
  std::size_t size = 0;  // may be less than the data's own
  std::int32_t width = 0;  // 0 when the packets did not say
  std::int32_t height = 0;
  bool keyframe = false;
  std::uint32_t rtp_timestamp = 0;
};

struct DecodedFrame {
  std::shared_ptr<const EncodedVideoFrameBuffer> buffer;
  std::uint32_t rtp_timestamp = 0;
};

class PassthroughVideoDecoder {
 public:
  using Callback = std::function<void(const DecodedFrame&)>;
  explicit PassthroughVideoDecoder(EncodedVideoCodec codec);

  void registerDecodeCompleteCallback(Callback callback) { callback_ = std::move(callback); }
  void release() { callback_ = nullptr; }
  // 0, or 4 when a keyframe was asked for since the last unit; -4 for an empty image, -7 without
  // a callback.
  int decode(const ReceivedImage& image);
  std::uint64_t streamId() const { return stream_id_; }
  EncodedVideoCodec codec() const { return codec_; }
  const KeyframeFlag& keyframeFlag() const { return keyframe_request_; }
  static std::string implementationName() { return "LiveKit encoded passthrough"; }

 private:
  EncodedVideoCodec codec_;
  std::uint64_t stream_id_;
  Callback callback_;
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  std::uint64_t next_frame_id_ = 0;
  KeyframeFlag keyframe_request_;
};

// Every received video stream gets a pass-through decoder: the helper decodes by itself.
class PassthroughVideoDecoderFactory {
 public:
  PassthroughVideoDecoderFactory();
  const std::vector<SdpVideoFormat>& supportedFormats() const { return formats_; }
  CodecSupport queryCodecSupport(const SdpVideoFormat& format) const;
  // None for a name outside "H264", "H265", "HEVC", "VP8", "VP9", "AV1" (any case).
  std::unique_ptr<PassthroughVideoDecoder> create(const SdpVideoFormat& format) const;

 private:
  std::vector<SdpVideoFormat> formats_;
};

// The receive side's factory. Logs once that decoding is off; a codec it has no decoder for
// gets none, with the reason logged.
class VideoDecoderFactory {
 public:
  VideoDecoderFactory();
  const std::vector<SdpVideoFormat>& supportedFormats() const { return passthrough_.supportedFormats(); }
  CodecSupport queryCodecSupport(const SdpVideoFormat& format) const {
    return passthrough_.queryCodecSupport(format);
  }
  std::unique_ptr<PassthroughVideoDecoder> create(const SdpVideoFormat& format) const;

 private:
  PassthroughVideoDecoderFactory passthrough_;
};

}  // namespace orvel::rtc::bridge
