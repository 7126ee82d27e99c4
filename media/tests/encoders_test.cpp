// OpenH264 and x264 encode moving pictures into access units that a real H.264 decoder takes
// whole, through a bitrate change and a picture that shrinks mid-stream.

#include <gtest/gtest.h>

#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/log_capture.hpp"
#include "media/access_unit.hpp"
#include "media/openh264_encoder.hpp"
#include "media/x264_encoder.hpp"
#include "media/tests/synthetic_pictures.hpp"

namespace orvel::media {
namespace {

class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    EXPECT_EQ(avcodec_open2(context_, codec, nullptr), 0);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  // The size of the one picture the unit decodes to; none when it gives no picture.
  std::optional<std::pair<int, int>> decode(const Bytes& unit) {
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return std::nullopt;
    std::copy(unit.begin(), unit.end(), packet_->data);
    if (avcodec_send_packet(context_, packet_) != 0) return std::nullopt;
    if (avcodec_receive_frame(context_, frame_) != 0) return std::nullopt;
    if (frame_->decode_error_flags != 0) return std::nullopt;
    return std::make_pair(frame_->width, frame_->height);
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

bool hasThreeByteStartCode(const Bytes& unit) {
  for (std::size_t i = 0; i + 3 <= unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (i == 0 || unit[i - 1] != 0)) {
      return true;
    }
  }
  return false;
}

bool hasDelimiter(const Bytes& unit) {
  for (auto nal : splitAnnexbNals(unit)) {
    if ((nal[0] & 0x1F) == 9) return true;
  }
  return false;
}

// 90 pictures of 1280x720; from picture 30 a lower bitrate; from picture 60 the content
// shrinks to 960x540 inside the same picture memory, as a shrunken captured window does.
void encodeStream(Encoder& encoder, const char* name) {
  H264Decoder decoder;
  int units = 0;
  for (int i = 0; i < 90; ++i) {
    if (i == 30) {
      ASSERT_TRUE(encoder.setBitrate(800'000)) << name;
    }
    const bool shrunk = i >= 60;
    const CapturedFrame frame{.texture = testing::syntheticPicture(1280, 720, i),
                              .time = 1'000'000 + i * 333'333,
                              .width = shrunk ? 960u : 1280u,
                              .height = shrunk ? 540u : 720u};
    auto encoded = encoder.encode(frame);
    ASSERT_TRUE(encoded) << name << " frame " << i << ": " << encoded.error();
    ASSERT_TRUE(encoded.value().has_value()) << name << " gave nothing for frame " << i;
    const EncodedUnit& raw = *encoded.value();
    // The frame's own capture time goes on with the unit, with its codec, size and key flag.
    EXPECT_EQ(raw.capture_us, captureUs(frame.time));
    EXPECT_EQ(raw.codec, orvel::base::EncodedVideoCodec::H264);
    EXPECT_EQ(raw.keyframe, h264HasIdr(raw.view())) << name << " " << i;
    EXPECT_EQ(std::make_pair(raw.width, raw.height),
              shrunk ? std::make_pair(960u, 540u) : std::make_pair(1280u, 720u));
    if (i == 0 || i == 60) {
      EXPECT_TRUE(raw.keyframe) << name << ": the first unit and a new size are IDRs";
    }

    // What the encode thread sends on.
    const Bytes unit = h264NormalizeAccessUnit(raw.view());
    EXPECT_FALSE(hasDelimiter(unit)) << name << " " << i;
    EXPECT_FALSE(hasThreeByteStartCode(unit)) << name << " " << i;
    const auto size = decoder.decode(unit);
    ASSERT_TRUE(size.has_value()) << name << ": unit " << i << " does not decode whole";
    EXPECT_EQ(*size, shrunk ? std::make_pair(960, 540) : std::make_pair(1280, 720))
        << name << " " << i;
    ++units;
  }
  EXPECT_EQ(units, 90);
}

const EncodeSettings k720p{.width = 1280, .height = 720, .fps = 30, .bitrate = 2'500'000};

TEST(Encoders, OpenH264StreamDecodesWhole) {
  auto encoder = openOpenh264Encoder(k720p);
  ASSERT_TRUE(encoder) << encoder.error();
  encodeStream(*encoder.value(), "openh264");
}

TEST(Encoders, X264StreamDecodesWholeAndReopensWhenThePictureShrinks) {
  base::LogCapture log;
  X264Library library;
  auto encoder = openX264(ORVEL_X264_LIBRARY, k720p, library);
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_TRUE(encoder.value()->isX264());
  EXPECT_EQ(encoder.value()->describe().rfind("x264 veryfast, CPU (", 0), 0u);
  encodeStream(*encoder.value(), "x264");
  const auto opened = log.withMessage("x264 opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("kbps"), "2500");
  const auto reopened = log.withMessage("x264 reopened for a picture of another size");
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].field("frame"), "960x540");
  EXPECT_EQ(reopened[0].field("opened"), "1280x720");
}

TEST(Encoders, X264TakesCappedBitratesAndRefusesABadOpen) {
  X264Library library;
  auto encoder = openX264(
      ORVEL_X264_LIBRARY, {.width = 640, .height = 360, .fps = 30, .bitrate = 50'000'000}, library);
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_TRUE(encoder.value()->setBitrate(3'000'000)) << "the cap for 360 lines at 30 fps";
  EXPECT_TRUE(encoder.value()->setBitrate(1'000'000));
  EXPECT_TRUE(encoder.value()->setBitrate(1'000'999)) << "the same kbit/s";

  auto refused = openX264(ORVEL_X264_LIBRARY,
                           {.width = 0, .height = 0, .fps = 0, .bitrate = 1'000'000}, library);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "x264 refused 0x0 at 0 fps, 1000 kbps, preset veryfast");
}

TEST(Encoders, EncodeSizeIsTheSmallerOfPictureAndContentLoweredToEven) {
  struct Case {
    std::uint32_t textureW, textureH, frameW, frameH;
    int w, h;
  };
  const Case cases[] = {
      {1921, 1081, 1921, 1081, 1920, 1080},  // odd sides are lowered to even
      {640, 360, 1280, 720, 640, 360},       // content larger than the picture memory
      {1600, 900, 1920, 900, 1600, 900},
  };
  for (const auto& c : cases) {
    const CapturedFrame frame{.texture = testing::syntheticPicture(c.textureW, c.textureH, 1),
                              .time = 0,
                              .width = c.frameW,
                              .height = c.frameH};
    const EncodeSettings settings{.width = static_cast<std::uint32_t>(c.w),
                                  .height = static_cast<std::uint32_t>(c.h),
                                  .fps = 30,
                                  .bitrate = 2'000'000};
    X264Library library;
    auto x264 = openX264(ORVEL_X264_LIBRARY, settings, library);
    auto openh264 = openOpenh264Encoder(settings);
    ASSERT_TRUE(x264 && openh264);
    for (Encoder* encoder : {x264.value().get(), openh264.value().get()}) {
      H264Decoder decoder;
      auto unit = encoder->encode(frame);
      ASSERT_TRUE(unit && unit.value()) << encoder->describe();
      EXPECT_EQ(decoder.decode(h264NormalizeAccessUnit(unit.value()->view())),
                std::make_pair(c.w, c.h))
          << encoder->describe() << " " << c.textureW << "x" << c.textureH;
    }
  }
}

TEST(Encoders, FramesWithoutPictureMemoryAreRefused) {
  const CapturedFrame bare{.texture = nullptr, .time = 0, .width = 64, .height = 64};
  auto openh264 = openOpenh264Encoder(k720p);
  ASSERT_TRUE(openh264);
  EXPECT_EQ(openh264.value()->encode(bare).error(),
            "the software encoder needs a GPU texture to read back");
  X264Library library;
  auto x264 = openX264(ORVEL_X264_LIBRARY, k720p, library);
  ASSERT_TRUE(x264);
  EXPECT_EQ(x264.value()->encode(bare).error(), "x264 needs a GPU texture to read back");
}

// Four seconds of a panning picture at 30 fps, the rate ramping up the way the estimate does
// (a change every third picture) and a keyframe asked for at picture 45: keyframes come first,
// at the interval and when asked, never for a picture that moved or a rate that changed; the
// rate stays near what was asked; x264's units stay within a few frames' worth of bits.
TEST(Encoders, OnAPanningPictureKeyframesComeOnlyAtTheIntervalAndWhenAsked) {
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<Encoder>>(const EncodeSettings&)> open;
    std::vector<int> keyframes;
    double largestInFrames;  // the largest unit after the first, in frames' worth of bits
  };
  X264Library library;
  const Case cases[] = {
      // its interval counts from the asked keyframe
      {"openh264",
       [](const EncodeSettings& s) { return openOpenh264Encoder(s); },
       {0, 45, 105},
       12},
      {"x264",
       [&](const EncodeSettings& s) { return openX264(ORVEL_X264_LIBRARY, s, library); },
       {0, 45},
       4},
  };
  constexpr std::uint32_t kFinalBps = 1'740'000;
  for (const Case& c : cases) {
    auto opened = c.open({.width = 640, .height = 360, .fps = 30, .bitrate = 600'000});
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    Encoder& encoder = *opened.value();
    H264Decoder decoder;
    std::vector<int> keyframes;
    std::size_t lastSecond = 0;
    std::size_t largest = 0;
    for (int i = 0; i < 120; ++i) {
      if (i % 3 == 0 && i < 60) {
        ASSERT_TRUE(encoder.setBitrate(600'000 + static_cast<std::uint32_t>(i) * 20'000));
      }
      if (i == 45) encoder.forceKeyframe();
      const CapturedFrame frame{.texture = testing::panningPicture(640, 360, i),
                                .time = 1'000'000 + i * 333'333,
                                .width = 640,
                                .height = 360};
      auto unit = encoder.encode(frame);
      ASSERT_TRUE(unit && unit.value()) << c.name << " " << i;
      const Bytes bytes = h264NormalizeAccessUnit(unit.value()->view());
      if (h264HasIdr(bytes)) keyframes.push_back(i);
      if (i >= 90) lastSecond += bytes.size();
      if (i > 0) largest = std::max(largest, bytes.size());
      EXPECT_TRUE(decoder.decode(bytes)) << c.name << ": unit " << i << " does not decode whole";
    }
    EXPECT_EQ(keyframes, c.keyframes) << c.name;
    EXPECT_LT(lastSecond * 8.0, kFinalBps * 1.5) << c.name << ": the rate ran away";
    EXPECT_GT(lastSecond * 8.0, kFinalBps * 0.5) << c.name << ": the rate was not taken";
    EXPECT_LT(static_cast<double>(largest), c.largestInFrames * kFinalBps / 8 / 30) << c.name;
  }
}

}  // namespace
}  // namespace orvel::media
