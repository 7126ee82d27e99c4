// The stream's encoders on pictures that move as a game's do, in process: a camera pan over a
// detailed landscape with objects of their own, and a still desktop. Each case runs the real
// encoder (OpenH264, or x264 through liborvel-x264.so) on simulated time, with a bitrate that
// ramps the way a bandwidth estimate does in the first seconds and one keyframe request, and
// decodes every unit with libavcodec to compare it with the picture the encoder was given.
//
//   orvel_bench_encoder_live [case ...]      (no case: all of them)
//
// The "tune-" cases weigh x264 tunings against one another on the same pictures: the wrapper's
// old one-second buffer with keyframes at the interval, the live tuning without its make-up of
// the rate, and the live tuning with keyframes in place of the sweep of intra blocks.
//
// Per case: keyframes (all, and per second after the ramp, with their share of the bytes), kbps
// against the target over 1 s windows after the ramp, the largest frame (and how long it takes
// to send at the target), PSNR and SSIM of the luma against the source, and encode time.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/game_picture.hpp"
#include "media/access_unit.hpp"
#include "media/encode_thread.hpp"
#include "media/openh264_encoder.hpp"
#include "media/readback.hpp"
#include "media/x264_encoder.hpp"
#include "media/x264/live_x264.hpp"

namespace {

using namespace orvel::media;
using orvel::bench::GamePicture;
using orvel::bench::StillDesktop;

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  // The decoded picture, or null.
  const AVFrame* decode(const Bytes& unit) {
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return nullptr;
    std::copy(unit.begin(), unit.end(), packet_->data);
    if (avcodec_send_packet(context_, packet_) != 0) return nullptr;
    if (avcodec_receive_frame(context_, frame_) != 0) return nullptr;
    return frame_;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

double psnr(const std::uint8_t* a, const AVFrame& b, std::uint32_t w, std::uint32_t h) {
  double sum = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* ra = a + std::size_t{y} * w;
    const std::uint8_t* rb = b.data[0] + std::size_t(y) * b.linesize[0];
    for (std::uint32_t x = 0; x < w; ++x) {
      const int d = ra[x] - rb[x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(w) * h);
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// SSIM of the luma over 8x8 blocks side by side.
double ssim(const std::uint8_t* a, const AVFrame& b, std::uint32_t w, std::uint32_t h) {
  constexpr double c1 = 6.5025, c2 = 58.5225;
  double total = 0;
  int blocks = 0;
  for (std::uint32_t by = 0; by + 8 <= h; by += 8) {
    for (std::uint32_t bx = 0; bx + 8 <= w; bx += 8) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (std::uint32_t y = by; y < by + 8; ++y) {
        for (std::uint32_t x = bx; x < bx + 8; ++x) {
          const double va = a[std::size_t{y} * w + x];
          const double vb = b.data[0][std::size_t(y) * b.linesize[0] + x];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      const double ma = sa / 64, mb = sb / 64;
      const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++blocks;
    }
  }
  return blocks ? total / blocks : 0;
}

enum class Kind { openh264, x264, x264Tuned };
enum class Content { game, still, stillThroughThread };

struct Case {
  std::string name;
  Kind kind;
  Content content;
  std::uint32_t width, height, fps, kbps;
  orvel::media::x264::LiveTuning tuning{};  // for x264Tuned
  double seconds = 10;
};

// x264 with a tuning of the case's own, on the encoder's read-back, for weighing tunings
// against one another.
class TunedX264 final : public Encoder {
 public:
  TunedX264(std::unique_ptr<orvel::media::x264::LiveEncoder> live, std::uint32_t w,
            std::uint32_t h)
      : live_(std::move(live)), w_(w), h_(h) {}
  Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) override {
    auto picture = readBackI420(readback_, *frame.texture, w_, h_, w_, h_);
    std::uint8_t* out = nullptr;
    int key = 0;
    const I420View& view = picture.value();
    const int n = live_->encode(view.y(), view.u(), view.v(), static_cast<int>(w_),
                                static_cast<int>(w_ / 2), frame.time, keyframe_, &out, &key);
    keyframe_ = false;
    if (n <= 0) return std::optional<EncodedUnit>{};
    return std::optional<EncodedUnit>{
        EncodedUnit{.bytes = orvel::base::shareBytes(Bytes(out, out + n))}};
  }
  void forceKeyframe() override { keyframe_ = true; }
  Status setBitrate(std::uint32_t bps) override {
    live_->setBitrate(static_cast<int>(bps / 1000));
    return done();
  }
  std::string describe() const override { return "x264 tuned"; }
  std::uint32_t maxFps() const override { return 60; }
  VideoCodec codec() const override { return VideoCodec::h264; }

 private:
  std::unique_ptr<orvel::media::x264::LiveEncoder> live_;
  ReadbackContext readback_ = createReadbackContext();
  std::uint32_t w_, h_;
  bool keyframe_ = false;
};

struct Figures {
  int frames = 0, keyframes = 0, keyframesAfterRamp = 0, undecoded = 0;
  double bytesAfterRamp = 0, keyBytesAfterRamp = 0;
  std::vector<double> windowKbps;
  std::size_t largest = 0, largestKey = 0;
  std::vector<std::size_t> sizes;
  double psnrSum = 0, psnrMin = 99, ssimSum = 0;
  int measured = 0;
  double encodeMs = 0;
  double lastPsnr = 0;
};

constexpr double kRampSeconds = 3.0;
constexpr double kRequestAt = 5.0;

Result<std::unique_ptr<Encoder>> open(const Case& c) {
  const EncodeSettings settings{.width = c.width,
                                .height = c.height,
                                .fps = c.fps,
                                .bitrate = c.kbps * 300,  // the estimate starts low
                                .codec = VideoCodec::h264,
                                .x264 = c.kind == Kind::x264};
  if (c.kind == Kind::openh264) return openOpenh264Encoder(settings);
  if (c.kind == Kind::x264Tuned) {
    const X264Settings x = x264Settings(c.fps);
    auto live =
        orvel::media::x264::LiveEncoder::open({.width = static_cast<int>(c.width),
                                                .height = static_cast<int>(c.height),
                                                .fpsNum = static_cast<int>(c.fps),
                                                .kbps = static_cast<int>(settings.bitrate / 1000),
                                                .preset = x.preset.c_str(),
                                                .threads = static_cast<int>(x.threads),
                                                .keyint = static_cast<int>(x.keyint)},
                                               c.tuning);
    if (!live) return Error{"x264 refused the tuning"};
    return std::unique_ptr<Encoder>(
        std::make_unique<TunedX264>(std::move(live), c.width, c.height));
  }
  static X264Library library;
  return openX264(ORVEL_X264_LIBRARY, settings, library);
}

// The times of the pictures the encoder gets: every frame for a game; for a still desktop the
// first second in full (it was just shown), then a picture each time the caret blinks.
std::vector<double> pictureTimes(const Case& c) {
  std::vector<double> times;
  const int count = static_cast<int>(c.seconds * c.fps);
  for (int i = 0; i < count; ++i) {
    const double t = double(i) / c.fps;
    if (c.content == Content::game || t < 1.0 ||
        static_cast<int>(t * 2) != static_cast<int>((t - 1.0 / c.fps) * 2)) {
      times.push_back(t);
    }
  }
  return times;
}

Figures run(const Case& c) {
  Figures f;
  auto opened = open(c);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), opened.error().c_str());
    return f;
  }
  Encoder& encoder = *opened.value();
  const GamePicture game(c.width, c.height);
  const StillDesktop still(c.width, c.height);
  ReadbackContext readback = createReadbackContext();
  Decoder decoder;
  // The estimate's ramp: a change every third frame from a third of the target to the target.
  std::uint32_t rate = c.kbps * 300;
  bool requested = false;
  const int windows = static_cast<int>(c.seconds - kRampSeconds);
  f.windowKbps.assign(std::max(windows, 0), 0.0);
  for (const double t : pictureTimes(c)) {
    const int frame = f.frames;
    if (t < kRampSeconds && frame % 3 == 0) {
      rate = std::min<std::uint32_t>(c.kbps * 1000, rate + c.kbps * 1000 / 40 + frame % 7 * 1000);
      encoder.setBitrate(rate);
    } else if (t >= kRampSeconds && rate != c.kbps * 1000) {
      rate = c.kbps * 1000;
      encoder.setBitrate(rate);
    }
    if (!requested && t >= kRequestAt) {
      encoder.forceKeyframe();
      requested = true;
    }
    auto texture = c.content == Content::game ? game.at(t) : still.at(t);
    const CapturedFrame picture{.texture = texture,
                                .time = static_cast<std::int64_t>(t * 1e7) + 10'000'000,
                                .width = c.width,
                                .height = c.height};
    const auto began = std::chrono::steady_clock::now();
    auto encoded = encoder.encode(picture);
    f.encodeMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ++f.frames;
    if (!encoded || !encoded.value()) continue;
    const Bytes unit = h264NormalizeAccessUnit(encoded.value()->view());
    const bool key = h264HasIdr(unit);
    f.keyframes += key;
    f.sizes.push_back(unit.size());
    f.largest = std::max(f.largest, unit.size());
    if (key) f.largestKey = std::max(f.largestKey, unit.size());
    if (t >= kRampSeconds) {
      f.keyframesAfterRamp += key;
      f.bytesAfterRamp += unit.size();
      if (key) f.keyBytesAfterRamp += unit.size();
      const int w = static_cast<int>(t - kRampSeconds);
      if (w < windows) f.windowKbps[w] += unit.size() * 8.0 / 1000;
    }
    const AVFrame* decoded = decoder.decode(unit);
    if (!decoded) {
      ++f.undecoded;
      continue;
    }
    auto source = readBackI420(readback, *texture, c.width, c.height, c.width, c.height);
    const double p = psnr(source.value().y(), *decoded, c.width, c.height);
    f.lastPsnr = p;
    if (t >= 1.0) {
      f.psnrSum += p;
      f.psnrMin = std::min(f.psnrMin, p);
      f.ssimSum += ssim(source.value().y(), *decoded, c.width, c.height);
      ++f.measured;
    }
  }
  return f;
}

// A still desktop through the real encode thread on simulated time: the caret blinks twice a
// second and the thread sends what it sends in between (its repeats of a quiet source). The
// figures are those of every unit, and the sharpness of the last one before each blink.
void runStillThroughThread(const Case& c) {
  auto opened = open(c);
  if (!opened) return;
  opened.value()->setBitrate(c.kbps * 1000);
  const StillDesktop still(c.width, c.height);
  auto [frameTx, frameRx] = orvel::base::makeBoundedChannel<CapturedFrame>(2);
  auto [commandTx, commandRx] = orvel::base::makeChannel<EncoderCommand>();
  auto [unitTx, unitRx] = orvel::base::makeChannel<EncodedUnit>();
  auto stats = std::make_shared<EncodeStats>();
  stats->width = c.width;
  stats->height = c.height;
  stats->fps = c.fps;
  stats->bitrate = c.kbps * 1000;
  std::int64_t now = 0;  // microseconds
  double next = 0;       // seconds: the next blink
  EncodeClock clock{
      .nowUs = [&] { return now; },
      .now100ns = [&] { return now * 10; },
      .waitFrame = [&](orvel::base::Receiver<CapturedFrame>& frames,
                       std::chrono::milliseconds limit) -> std::optional<CapturedFrame> {
        if (next >= c.seconds) {
          frameTx.reset();
          return std::nullopt;
        }
        const auto due = static_cast<std::int64_t>(next * 1e6);
        if (now + limit.count() * 1000 < due) {
          now += limit.count() * 1000;
          return std::nullopt;
        }
        now = due;
        CapturedFrame picture{still.at(next), now * 10, c.width, c.height};
        frameTx.trySend(picture);
        next += 0.5;
        return frames.tryRecv();
      },
  };
  encodeThread(
      {std::move(opened.value()), std::move(frameRx), std::move(commandRx), std::move(unitTx),
       stats, nullptr, [&](const EncodeSettings&) { return open(c); }, Ceiling::native},
      clock);
  ReadbackContext readback = createReadbackContext();
  Decoder decoder;
  std::size_t bytes = 0;
  int units = 0;
  double lastPsnr = 0, sum = 0;
  int blinks = 0;
  std::optional<double> previousBlink;
  while (auto unit = unitRx.recvFor(std::chrono::milliseconds(0))) {
    ++units;
    bytes += unit->size();
    const double t = unit->capture_us / 1e6;
    const AVFrame* decoded = decoder.decode(Bytes(unit->view().begin(), unit->view().end()));
    if (!decoded) continue;
    const double blink = std::floor(t * 2) / 2;
    if (previousBlink && blink != *previousBlink && *previousBlink >= 1.0) {
      sum += lastPsnr;
      ++blinks;
    }
    previousBlink = blink;
    auto source = readBackI420(readback, *still.at(t), c.width, c.height, c.width, c.height);
    lastPsnr = psnr(source.value().y(), *decoded, c.width, c.height);
  }
  std::printf(
      "%-22s %5d units (%llu repeats), %.0f kbps; sharpness before each blink: PSNR %5.2f dB "
      "(last %5.2f)\n",
      c.name.c_str(), units, static_cast<unsigned long long>(stats->repeated.load()),
      bytes * 8.0 / 1000 / c.seconds, blinks ? sum / blinks : 0.0, lastPsnr);
  std::fflush(stdout);
}

void print(const Case& c, const Figures& f) {
  if (f.frames == 0) return;
  std::vector<std::size_t> sorted = f.sizes;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const double after = c.seconds - kRampSeconds;
  double low = 1e18, high = 0;
  for (double k : f.windowKbps) {
    low = std::min(low, k);
    high = std::max(high, k);
  }
  std::printf(
      "%-22s %5d fr  key %3d (%.2f/s after ramp, %4.1f %% of bytes)  kbps %6.0f of %5u "
      "(1 s windows %5.0f-%5.0f)  largest %6.1f KB (key %6.1f KB, %4.1fx median, %4.0f ms at "
      "target)  PSNR %5.2f dB (min %5.2f, last %5.2f)  SSIM %.4f  encode %5.2f ms  undecoded %d\n",
      c.name.c_str(), f.frames, f.keyframes, f.keyframesAfterRamp / after,
      f.bytesAfterRamp > 0 ? 100 * f.keyBytesAfterRamp / f.bytesAfterRamp : 0.0,
      f.bytesAfterRamp * 8 / 1000 / after, c.kbps, low, high, f.largest / 1024.0,
      f.largestKey / 1024.0, median > 0 ? f.largest / median : 0.0, f.largest * 8.0 / c.kbps,
      f.measured ? f.psnrSum / f.measured : 0.0, f.measured ? f.psnrMin : 0.0, f.lastPsnr,
      f.measured ? f.ssimSum / f.measured : 0.0, f.encodeMs / f.frames, f.undecoded);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using Tuning = orvel::media::x264::LiveTuning;
  // The wrapper as it was: a one-second buffer, keyframes every interval and at x264's own
  // scene cuts; and the live tuning without its make-up, and with keyframes in place of the
  // sweep of intra blocks.
  const Tuning old60{.bufferFrames = 60, .intraRefresh = false, .sceneCuts = true, .makeUp = false};
  const Tuning old30{.bufferFrames = 30, .intraRefresh = false, .sceneCuts = true, .makeUp = false};
  const Tuning bare{.makeUp = false};
  const Tuning keyframes{.intraRefresh = false};
  const std::vector<Case> cases = {
      {"openh264-720p30-3000", Kind::openh264, Content::game, 1280, 720, 30, 3000},
      {"openh264-still-720p", Kind::openh264, Content::still, 1280, 720, 30, 3000},
      {"x264-720p60-5000", Kind::x264, Content::game, 1280, 720, 60, 5000},
      {"x264-720p60-3000", Kind::x264, Content::game, 1280, 720, 60, 3000},
      {"x264-720p30-3000", Kind::x264, Content::game, 1280, 720, 30, 3000},
      {"x264-1080p60-6000", Kind::x264, Content::game, 1920, 1080, 60, 6000},
      {"x264-still-720p", Kind::x264, Content::still, 1280, 720, 60, 3000},
      {"x264-still-thread", Kind::x264, Content::stillThroughThread, 1280, 720, 60, 3000},
      {"openh264-still-thread", Kind::openh264, Content::stillThroughThread, 1280, 720, 30, 3000},
      // Tunings of x264 weighed on the same pictures.
      {"tune-old-720p60", Kind::x264Tuned, Content::game, 1280, 720, 60, 5000, old60},
      {"tune-bare-720p60", Kind::x264Tuned, Content::game, 1280, 720, 60, 5000, bare},
      {"tune-keyframes-720p60", Kind::x264Tuned, Content::game, 1280, 720, 60, 5000, keyframes},
      {"tune-old-720p30", Kind::x264Tuned, Content::game, 1280, 720, 30, 3000, old30},
      {"tune-bare-720p30", Kind::x264Tuned, Content::game, 1280, 720, 30, 3000, bare},
      {"tune-old-1080p60", Kind::x264Tuned, Content::game, 1920, 1080, 60, 6000, old60},
      {"tune-bare-1080p60", Kind::x264Tuned, Content::game, 1920, 1080, 60, 6000, bare},
      {"tune-old-still", Kind::x264Tuned, Content::still, 1280, 720, 60, 3000, old60},
  };
  for (const Case& c : cases) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted |= c.name == argv[i];
    if (!wanted) continue;
    if (c.content == Content::stillThroughThread) {
      runStillThroughThread(c);
    } else {
      print(c, run(c));
    }
  }
  return 0;
}
