/*
 * Turns each received unit into an encoded buffer without decoding it. The factories map a
 * format's name to a codec and build a decoder for it. The decoder then checks each unit, works
 * out its picture size, numbers it and hands it to the registered callback before decode returns.
 * Each buffer is given the decoder's one keyframe flag, and decode's return value carries a
 * request set there back to the caller. A callback must be registered first, or decode refuses the
 * unit.
 */
#include "rtc/bridge/passthrough_video_decoder.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "rtc/bridge/av1_unit.hpp"
#include "rtc/bridge/h264_sps.hpp"

namespace orvel::rtc::bridge {
namespace {

constexpr std::string_view kTarget = "orvel_rtc::bridge";
// Shared by all decoders in the process, so two of them never stamp the same stream id although
// each numbers its frames from 0.
std::atomic<std::uint64_t> gNextDecoderStream{1};

// Works on its own copy of the name, so "hevc" becomes "HEVC" and gives H265. The unsigned char
// parameter matters: toupper is undefined for a negative char.
std::optional<EncodedVideoCodec> passthroughCodec(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (name == "H264") return EncodedVideoCodec::H264;
  if (name == "H265" || name == "HEVC") return EncodedVideoCodec::H265;
  if (name == "VP8") return EncodedVideoCodec::VP8;
  if (name == "VP9") return EncodedVideoCodec::VP9;
  if (name == "AV1") return EncodedVideoCodec::AV1;
  return std::nullopt;
}

}  // namespace

PassthroughVideoDecoder::PassthroughVideoDecoder(EncodedVideoCodec codec)
    : codec_(codec),
      stream_id_(gNextDecoderStream.fetch_add(1)),
      keyframe_request_(std::make_shared<std::atomic<bool>>(false)) {}

int PassthroughVideoDecoder::decode(const ReceivedImage& image) {
  if (!callback_) {
    base::logEvent(base::LogLevel::error, kTarget, "PassthroughVideoDecoder callback is not registered");
    return kCodecUninitialized;
  }
  if (!image.data || image.size == 0) return kCodecErrParameter;
  EncodedData data = image.data;
  // Bytes past the stated size are cut off in a new buffer, before the headers are read for a
  // size.
  if (data->size() > image.size)
    data = base::shareBytes({data->begin(), data->begin() + static_cast<std::ptrdiff_t>(image.size)});
  // Both sides must be known to replace the last size. A delta unit without one keeps the size of
  // an earlier unit, and 0 by 0 stands until some unit gives it.
  if (image.width != 0 && image.height != 0) {
    last_width_ = static_cast<std::uint32_t>(image.width);
    last_height_ = static_cast<std::uint32_t>(image.height);
  } else if (image.keyframe && (codec_ == EncodedVideoCodec::AV1 || codec_ == EncodedVideoCodec::H264)) {
    // The depayloader gives no size: the key unit's own headers say it.
    const auto size = codec_ == EncodedVideoCodec::AV1 ? av1MaxFrameSize(*data) : h264SpsSize(*data);
    if (size) {
      last_width_ = size->width;
      last_height_ = size->height;
    }
  }
  auto buffer = std::make_shared<EncodedVideoFrameBuffer>(
      static_cast<std::int32_t>(last_width_), static_cast<std::int32_t>(last_height_), codec_,
      image.keyframe ? EncodedFrameType::Key : EncodedFrameType::Delta, std::move(data),
      keyframe_request_, nullptr);
  buffer->setStreamId(stream_id_);
  // Only units that passed the checks above use up a number, so a refused one leaves no gap.
  buffer->setFrameId(next_frame_id_++);
  callback_({std::move(buffer), image.rtp_timestamp});
  // Read after the callback, so a request made inside it is answered by this same call. The
  // exchange clears the flag, and several requests between units become one.
  return keyframe_request_->exchange(false) ? kCodecOkRequestKeyframe : kCodecOk;
}

PassthroughVideoDecoderFactory::PassthroughVideoDecoderFactory() {
  // H.264 at level 5.2: packetization modes 1 then 0, each with the five profiles.
  for (const char* mode : {"1", "0"}) {
    for (const char* profile : {"42e034", "420034", "4d0034", "640c34", "640034"}) {
      formats_.push_back({"H264",
                          {{"level-asymmetry-allowed", "1"},
                           {"packetization-mode", mode},
                           {"profile-level-id", profile}},
                          {}});
    }
  }
  formats_.push_back({"H265", {}, {}});
  formats_.push_back({"VP8", {}, {}});
  formats_.push_back({"VP9", {{"profile-id", "0"}}, {}});
  formats_.push_back({"AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, {}});
}

// Only the name decides; the format's parameters are not compared with the list.
CodecSupport PassthroughVideoDecoderFactory::queryCodecSupport(const SdpVideoFormat& format) const {
  return {passthroughCodec(format.name).has_value(), false};
}

std::unique_ptr<PassthroughVideoDecoder> PassthroughVideoDecoderFactory::create(
    const SdpVideoFormat& format) const {
  const auto codec = passthroughCodec(format.name);
  if (!codec) return nullptr;
  return std::make_unique<PassthroughVideoDecoder>(*codec);
}

VideoDecoderFactory::VideoDecoderFactory() {
  base::logEvent(base::LogLevel::info, kTarget,
                 "Video decoding disabled: received access units are passed through undecoded");
}

std::unique_ptr<PassthroughVideoDecoder> VideoDecoderFactory::create(
    const SdpVideoFormat& format) const {
  auto decoder = passthrough_.create(format);
  if (!decoder) {
    base::logEvent(base::LogLevel::error, kTarget,
                   "Pass-through decoding is enabled but " + format.name +
                       " is not supported; no decoder");
  }
  return decoder;
}

}  // namespace orvel::rtc::bridge
