// Media pipeline figures: the BGRA to I420 conversion, OpenH264 at 720p, and x264 through
// liborvel-x264.so against GStreamer's x264enc with the same settings on the same pictures.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/openh264_encoder.hpp"
#include "media/readback.hpp"
#include "media/x264_encoder.hpp"

namespace {

using namespace orvel::media;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFps = 60;
constexpr int kPictures = 120;

// Builds one BGRA test picture: a gradient that shifts with index, and a flat 200x150 box that
// moves 9 pixels left and 5 up per picture, wrapping at the edges. At w = 1280 and index 1 the box
// covers x 1271 to 1279 and 0 to 190. Equal arguments give equal pixels, so every run encodes the
// same motion.
std::shared_ptr<orvel::media::BgraTexture> picture(std::uint32_t w, std::uint32_t h, int index) {
  auto texture = BgraTexture::make(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool box = (x + index * 9) % w < 200 && (y + index * 5) % h < 150;
      // The sums outgrow a byte and the cast keeps the low 8 bits, so the gradient repeats: x =
      // 300 at index 0 gives blue 44.
      row[4 * x + 0] = static_cast<std::uint8_t>(box ? 40 : x + 2 * index);
      row[4 * x + 1] = static_cast<std::uint8_t>(box ? 220 : y + index);
      row[4 * x + 2] = static_cast<std::uint8_t>(box ? 90 : (x ^ y) + index);
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

const std::vector<std::shared_ptr<orvel::media::BgraTexture>>& bgraPictures() {
  // Painted on the first call and kept until the process ends. Callers fetch the set before their
  // timed loop, or the painting would count as encoding time. With unpadded rows the 120 pictures
  // take about 442 MB.
  static const auto pictures = [] {
    std::vector<std::shared_ptr<orvel::media::BgraTexture>> all;
    for (int i = 0; i < kPictures; ++i) all.push_back(picture(kWidth, kHeight, i));
    return all;
  }();
  return pictures;
}

// The same pictures as I420, which both x264 roads take.
const std::vector<std::vector<std::uint8_t>>& i420Pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<std::uint8_t>> all;
    auto context = orvel::media::createReadbackContext();
    for (const auto& bgra : bgraPictures()) {
      auto view = orvel::media::readBackI420(context, *bgra, kWidth, kHeight, kWidth, kHeight);
      // The bytes are copied because the context is destroyed when this lambda returns, while the
      // set lives on.
      all.emplace_back(view.value().bytes.begin(), view.value().bytes.end());
    }
    return all;
  }();
  return pictures;
}

// x264 writes its settings into the first unit as text; both roads print theirs once.
void printX264Options(const char* road, const std::uint8_t* data, std::size_t size) {
  // The unit is binary, so the size is passed; built from the pointer alone, the string would end
  // at the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto at = text.find("options: ");
  if (at == std::string::npos) return;
  const auto end = text.find('\0', at);
  // If no zero byte follows, end is npos and substr clips the length to the end of the text.
  std::fprintf(stderr, "%s: %s\n", road, text.substr(at, end - at).c_str());
}

void BM_BgraToI420_1080p(benchmark::State& state) {
  const auto bgra = picture(1920, 1080, 3);
  // One context and one picture serve all iterations, which keeps their set-up out of the measured
  // time.
  auto context = orvel::media::createReadbackContext();
  for (auto _ : state) {
    auto view = orvel::media::readBackI420(context, *bgra, 1920, 1080, 1920, 1080);
    benchmark::DoNotOptimize(view.value().bytes.data());
  }
}
BENCHMARK(BM_BgraToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_OpenH264_720p(benchmark::State& state) {
  auto encoder =
      orvel::media::openOpenh264Encoder({.width = kWidth, .height = kHeight, .fps = 30, .bitrate = 3'000'000});
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  const auto& pictures = bgraPictures();
  int i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Time advances in 100 ns units: 333,333 is one thirtieth of a second. It keeps rising when
    // the picture index wraps after 120, so the encoder never sees time step back.
    const CapturedFrame frame{.texture = pictures[i % kPictures],
                              .time = i * 333'333LL,
                              .width = kWidth,
                              .height = kHeight};
    auto unit = encoder.value()->encode(frame);
    // An encode may succeed without yielding a unit, so both the result and its value are tested
    // before the size is read.
    if (unit && unit.value()) bytes += unit.value()->size();
    ++i;
  }
  // Average rate at the nominal 30 fps, not at the speed of the run: 300 pictures totalling
  // 3,750,000 bytes give 3000 kbps.
  state.counters["kbps"] = static_cast<double>(bytes) * 8 * 30 / 1000 / i;
}
BENCHMARK(BM_OpenH264_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The library and GStreamer benchmarks both take preset, threads and keyint from here; a value
// changed for only one of them would make their figures incomparable.
const X264Settings& settings() {
  static const X264Settings s = x264Settings(kFps);
  return s;
}
std::uint32_t kbps() {
  return orvel::media::rateCapKbps(kHeight, VideoCodec::h264, kFps);
}

void BM_X264Library_720p(benchmark::State& state) {
  // Declared ahead of the handle's use because the function table comes from it; it has to outlive
  // the rx_close call.
  orvel::media::X264Library library;
  auto api = library.load(ORVEL_X264_LIBRARY);
  if (!api) return state.SkipWithError(api.error().c_str());
  const X264Api& x = *api.value();
  void* handle =
      x.rx_open(kWidth, kHeight, kFps, 1, static_cast<int>(kbps()), settings().preset.c_str(),
                static_cast<int>(settings().threads), static_cast<int>(settings().keyint), 1);
  if (!handle) return state.SkipWithError("rx_open");
  const auto& pictures = i420Pictures();
  // Plane offsets in a packed I420 picture: Y takes 921,600 bytes, U starts there, and V starts a
  // quarter of that later, at 1,152,000. The chroma rows are half as wide, hence the kWidth / 2
  // stride.
  const std::size_t ySize = std::size_t{kWidth} * kHeight;
  int i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint8_t* y = pictures[i % kPictures].data();
    std::uint8_t* out = nullptr;
    int key = 0;
    const int n = x.rx_encode(handle, y, y + ySize, y + ySize + ySize / 4, kWidth, kWidth / 2,
                              i * 166'666LL, 0, &out, &key);
    // The settings text is in the first unit only, and n is a byte count only when positive.
    if (i == 0 && n > 0) printX264Options("liborvel-x264", out, static_cast<std::size_t>(n));
    if (n > 0) bytes += static_cast<std::size_t>(n);
    ++i;
  }
  x.rx_close(handle);
  state.counters["kbps"] = static_cast<double>(bytes) * 8 * kFps / 1000 / i;
  state.counters["threads"] = settings().threads;
}
// Wall time is used because work on x264's own threads would not show in the calling thread's CPU
// time.
BENCHMARK(BM_X264Library_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The whole x264 road of a stream: BGRA read-back to I420, then liborvel-x264.so.
void BM_X264Encoder_720p(benchmark::State& state) {
  // Declared before the encoder so that it is destroyed after it.
  orvel::media::X264Library library;
  auto encoder =
      orvel::media::openX264(ORVEL_X264_LIBRARY,
                {.width = kWidth, .height = kHeight, .fps = kFps, .bitrate = 5'000'000}, library);
  if (!encoder) return state.SkipWithError(encoder.error().c_str());
  const auto& pictures = bgraPictures();
  int i = 0;
  for (auto _ : state) {
    const CapturedFrame frame{.texture = pictures[i % kPictures],
                              .time = i * 166'666LL,
                              .width = kWidth,
                              .height = kHeight};
    auto unit = encoder.value()->encode(frame);
    benchmark::DoNotOptimize(unit);
    ++i;
  }
}
BENCHMARK(BM_X264Encoder_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// Runs x264enc in lockstep: each iteration pushes one picture and blocks until its encoded unit
// comes out. This depends on tune=zerolatency; an encoder that held pictures back would leave the
// pull waiting for input that is never pushed. sync=false stops the sink from pacing the output to
// the timestamps.
void BM_GstX264enc_720p(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const std::string description =
      "appsrc name=src format=time is-live=false ! video/x-raw,format=I420,width=" +
      std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
      ",framerate=" + std::to_string(kFps) +
      "/1 ! x264enc name=enc speed-preset=" + settings().preset +
      " tune=zerolatency sliced-threads=true threads=" + std::to_string(settings().threads) +
      " bitrate=" + std::to_string(kbps()) +
      " vbv-buf-capacity=1000 key-int-max=" + std::to_string(settings().keyint) +
      " ! video/x-h264,stream-format=byte-stream,profile=high ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    state.SkipWithError(error ? error->message : "gst_parse_launch");
    return;
  }
  // Each lookup returns a new reference, released separately from the pipeline at the end.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto& pictures = i420Pictures();
  int i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& p = pictures[i % kPictures];
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, p.size(), nullptr);
    gst_buffer_fill(buffer, 0, p.data(), p.size());
    // Multiplying before dividing keeps rounding from piling up: picture 1 is at 16,666,666 ns and
    // picture 60 at exactly one second.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * GST_SECOND / kFps;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / kFps;
    // The push takes ownership of the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) {
      state.SkipWithError("no sample");
      break;
    }
    GstMapInfo map;
    // The buffer is borrowed from the sample, so it must be unmapped before the sample is
    // released.
    GstBuffer* out = gst_sample_get_buffer(sample);
    if (gst_buffer_map(out, &map, GST_MAP_READ)) {
      if (i == 0) printX264Options("x264enc", map.data, map.size);
      bytes += map.size;
      gst_buffer_unmap(out, &map);
    }
    gst_sample_unref(sample);
    ++i;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  // A pipeline has to reach the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  // If the first pull gives no sample, i is still 0 and the division is skipped.
  if (i > 0) state.counters["kbps"] = static_cast<double>(bytes) * 8 * kFps / 1000 / i;
}
BENCHMARK(BM_GstX264enc_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
