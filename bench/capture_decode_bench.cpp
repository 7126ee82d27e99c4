// Media pipeline figures on a private Xvfb: the capture's cost per picture (a 1920x1080 monitor
// through shared memory, a 1280x720 window through its composite pixmap), the scaler from
// 1920x1080 to 1280x720, and decoding 720p H.264 (libavcodec) and AV1 (dav1d) per picture;
// and the pictures a second a capture asked for 60 takes from a window painting at 60 and 120 Hz.
//
// The capture cost is what the capture thread spends from the start of a read until the
// picture is in its texture: the arrival delay it counts itself.

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "media/capture.hpp"
#include "media/gpu_scaler.hpp"
#include "media/openh264_encoder.hpp"
#include "media/platform_decoder.hpp"
#include "media/readback.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"

namespace {

using namespace orvel::media;
using orvel::media::x11::testing::TestWindow;
using orvel::media::x11::testing::XvfbServer;

XvfbServer& server() {
  static XvfbServer s(1920, 1080);
  return s;
}

// Each iteration waits for the next picture and counts the time the capture spent on it.
void measureCapture(benchmark::State& state, const CaptureTarget& target) {
  auto [frameTx, frameRx] = orvel::base::makeBoundedChannel<CapturedFrame>(2);
  auto [closedTx, closedRx] = orvel::base::makeChannel<CaptureClosed>();
  auto capture = startWindowCapture(target, 60, std::move(frameTx), std::move(closedTx),
                                    {.display = server().display()});
  if (!capture) return state.SkipWithError(capture.error().c_str());
  const CaptureStats& stats = *capture.value()->stats();
  if (!frameRx.recvFor(std::chrono::seconds(5))) return state.SkipWithError("no picture");
  for (auto _ : state) {
    const auto arrived = stats.arrived.load();
    const auto delay = stats.delay_sum_us.load();
    if (!frameRx.recvFor(std::chrono::seconds(5))) return state.SkipWithError("no picture");
    const auto pictures = stats.arrived.load() - arrived;
    const auto spent = stats.delay_sum_us.load() - delay;
    state.SetIterationTime(pictures ? static_cast<double>(spent) / pictures / 1e6 : 0.0);
  }
  state.counters["max_us"] = static_cast<double>(stats.delay_max_us.load());
}

void BM_CaptureMonitorShm_1080p(benchmark::State& state) {
  // A painting window keeps the screen changing.
  TestWindow painter(server().display(), {.title = "Painter", .width = 640, .height = 480, .paintHz = 60});
  measureCapture(state, CaptureTarget::monitor(0));
}
BENCHMARK(BM_CaptureMonitorShm_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);

void BM_CaptureWindowComposite_720p(benchmark::State& state) {
  TestWindow game(server().display(), {.title = "Game", .width = 1280, .height = 720, .paintHz = 60});
  // Another window over part of it: the capture still reads it whole.
  TestWindow cover(server().display(), {.title = "Cover", .x = 200, .y = 200, .width = 400, .height = 300});
  measureCapture(state, CaptureTarget::window(game.id()));
}
BENCHMARK(BM_CaptureWindowComposite_720p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);

// Pictures a second from a window that paints at 60 Hz (and 120 Hz) into a capture asked for
// 60, taken as the encode thread takes them, against the window's own paints.
void BM_CaptureRate_720p(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  TestWindow game(server().display(), {.title = "Rate", .width = 1280, .height = 720, .paintHz = hz});
  auto [frameTx, frameRx] = orvel::base::makeBoundedChannel<CapturedFrame>(2);
  auto [closedTx, closedRx] = orvel::base::makeChannel<CaptureClosed>();
  auto capture = startWindowCapture(CaptureTarget::window(game.id()), 60, std::move(frameTx),
                                    std::move(closedTx), {.display = server().display()});
  if (!capture) return state.SkipWithError(capture.error().c_str());
  if (!frameRx.recvFor(std::chrono::seconds(5))) return state.SkipWithError("no picture");
  for (auto _ : state) {
    const auto paints = game.paints();
    const auto began = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
      if (frameRx.recvFor(std::chrono::milliseconds(100))) ++taken;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
    state.counters["pictures_per_s"] = taken / seconds;
    if (const auto after = game.paints(); after && paints) {
      state.counters["paints_per_s"] = static_cast<double>(*after - *paints) / seconds;
    }
  }
}
BENCHMARK(BM_CaptureRate_720p)->Arg(60)->Arg(120)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

std::shared_ptr<BgraTexture> picture(std::uint32_t w, std::uint32_t h, int index) {
  auto texture = BgraTexture::make(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool box = (x + index * 9) % w < 200 && (y + index * 5) % h < 150;
      row[4 * x + 0] = static_cast<std::uint8_t>(box ? 40 : x + 2 * index);
      row[4 * x + 1] = static_cast<std::uint8_t>(box ? 220 : y + index);
      row[4 * x + 2] = static_cast<std::uint8_t>(box ? 90 : (x ^ y) + index);
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

void BM_Scale_1080p_to_720p(benchmark::State& state) {
  auto scaler = createGpuScaler(1920, 1080, 1280, 720);
  if (!scaler) return state.SkipWithError(scaler.error().c_str());
  const CapturedFrame frame{picture(1920, 1080, 1), 0, 1920, 1080};
  for (auto _ : state) {
    auto scaled = scaler.value()->scaleFrame(frame);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_Scale_1080p_to_720p)->Unit(benchmark::kMillisecond);

constexpr int kUnits = 120;

const std::vector<Bytes>& h264Units() {
  static const auto units = [] {
    std::vector<Bytes> all;
    auto encoder = openOpenh264Encoder({.width = 1280, .height = 720, .fps = 30, .bitrate = 3'000'000});
    for (int i = 0; encoder && static_cast<int>(all.size()) < kUnits; ++i) {
      auto unit = encoder.value()->encode({picture(1280, 720, i), i * 333'333LL, 1280, 720});
      if (unit && unit.value()) all.push_back(*unit.value()->bytes);
    }
    return all;
  }();
  return units;
}

const std::vector<Bytes>& av1Units() {
  static const auto units = [] {
    std::vector<Bytes> all;
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = 1280;
    cfg.g_h = 720;
    cfg.g_lag_in_frames = 0;
    cfg.rc_target_bitrate = 2000;
    cfg.g_threads = 4;
    cfg.kf_max_dist = 600;
    aom_codec_ctx_t codec;
    aom_codec_enc_init(&codec, aom_codec_av1_cx(), &cfg, 0);
    aom_codec_control(&codec, AOME_SET_CPUUSED, 10);
    ReadbackContext readback;
    for (int i = 0; i < kUnits; ++i) {
      auto texture = picture(1280, 720, i);
      auto i420 = readBackI420(readback, *texture, 1280, 720, 1280, 720);
      aom_image_t image;
      aom_img_wrap(&image, AOM_IMG_FMT_I420, 1280, 720, 1, const_cast<std::uint8_t*>(i420.value().y()));
      aom_codec_encode(&codec, &image, i, 1, 0);
      Bytes unit;
      aom_codec_iter_t iter = nullptr;
      while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec, &iter)) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
        const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
        unit.insert(unit.end(), data, data + pkt->data.frame.sz);
      }
      all.push_back(std::move(unit));
    }
    aom_codec_destroy(&codec);
    return all;
  }();
  return units;
}

// Decodes the units over and over; a new decoder at each pass starts at the keyframe again.
void measureDecode(benchmark::State& state, DecoderCodec codec, const std::vector<Bytes>& units) {
  if (units.size() != static_cast<std::size_t>(kUnits)) return state.SkipWithError("no units");
  std::unique_ptr<PlatformDecoder> decoder;
  std::size_t i = 0;
  std::size_t pictures = 0;
  for (auto _ : state) {
    if (i % units.size() == 0) {
      state.PauseTiming();
      auto opened = openPlatformDecoder(codec, 1280, 720);
      if (!opened) return state.SkipWithError(opened.error().c_str());
      decoder = opened.take();
      state.ResumeTiming();
    }
    auto out = decoder->feedInput(units[i % units.size()], static_cast<std::int64_t>(i));
    if (!out) return state.SkipWithError(out.error().c_str());
    pictures += out.value().size();
    ++i;
  }
  state.counters["pictures_per_unit"] = static_cast<double>(pictures) / static_cast<double>(i);
}

void BM_DecodeH264_720p(benchmark::State& state) {
  measureDecode(state, DecoderCodec::h264, h264Units());
}
BENCHMARK(BM_DecodeH264_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DecodeAv1_720p(benchmark::State& state) {
  measureDecode(state, DecoderCodec::av1, av1Units());
}
BENCHMARK(BM_DecodeAv1_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
