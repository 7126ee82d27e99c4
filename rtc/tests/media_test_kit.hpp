#pragma once

// Media for the room client's media tests and benchmark: H.264 access units made with OpenH264
// from a moving picture, a sine tone, a Goertzel detector and a libavcodec decoder.

#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace orvel::rtc::test_support {

struct TestUnit {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// 640x360 pictures with a moving bar, encoded in real time by OpenH264.
class H264TestEncoder {
 public:
  H264TestEncoder(int width = 640, int height = 360, int fps = 30, int bitrate = 1'500'000)
      : width_(width),
        height_(height),
        y_(static_cast<std::size_t>(width * height)),
        uv_(static_cast<std::size_t>(width * height / 4)) {
    WelsCreateSVCEncoder(&enc_);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.uiIntraPeriod = 0;  // keyframes only when asked
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = width;
    p.sSpatialLayers[0].iVideoHeight = height;
    p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
    p.sSpatialLayers[0].iSpatialBitrate = bitrate;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.iMultipleThreadIdc = 1;
    enc_->InitializeExt(&p);
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }
  ~H264TestEncoder() {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  H264TestEncoder(const H264TestEncoder&) = delete;
  H264TestEncoder& operator=(const H264TestEncoder&) = delete;

  void forceKey() { enc_->ForceIntraFrame(true); }

  // The next picture's access unit; empty when the encoder skipped it.
  TestUnit encode(int index) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const bool bar = ((x + index * 8) / 40) % 2 == 0;
        y_[static_cast<std::size_t>(y * width_ + x)] =
            static_cast<std::uint8_t>(bar ? 200 : 40 + (y + index) % 64);
      }
    }
    for (auto& v : uv_) v = static_cast<std::uint8_t>(128 + (index % 32));
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    pic.iStride[1] = pic.iStride[2] = width_ / 2;
    pic.pData[0] = y_.data();
    pic.pData[1] = uv_.data();
    pic.pData[2] = uv_.data();
    pic.uiTimeStamp = index * 33;
    SFrameBSInfo info{};
    TestUnit out;
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip)
      return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.key = info.eFrameType == videoFrameTypeIDR;
    return out;
  }

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  ISVCEncoder* enc_ = nullptr;
  int width_;
  int height_;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> uv_;
};

// 10 ms of a stereo sine at 48 kHz, continuing from the last call.
class ToneSource {
 public:
  explicit ToneSource(double hz) : hz_(hz) {}
  std::vector<std::int16_t> nextFrame() {
    std::vector<std::int16_t> out(480 * 2);
    for (int i = 0; i < 480; ++i) {
      const auto v = static_cast<std::int16_t>(
          8000 * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(n_++) / 48000.0));
      out[static_cast<std::size_t>(2 * i)] = out[static_cast<std::size_t>(2 * i + 1)] = v;
    }
    return out;
  }

 private:
  double hz_;
  std::int64_t n_ = 0;
};

// The power of one frequency in the left channel of interleaved stereo samples.
inline double goertzel(std::span<const std::int16_t> stereo, double hz, int rate = 48000) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    const double s = stereo[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Decodes access units with libavcodec; counts units that fail.
class H264TestDecoder {
 public:
  H264TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264TestDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  // True when the unit decoded into a picture of the expected size.
  bool decode(std::span<const std::uint8_t> unit, int width, int height) {
    std::vector<std::uint8_t> padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx_, packet_) < 0) return false;
    bool got = false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      got = got ||
            (frame_->width == width && frame_->height == height && !frame_->decode_error_flags);
      av_frame_unref(frame_);
    }
    return got;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace orvel::rtc::test_support
