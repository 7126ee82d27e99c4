/*
 * Produces the picture and the sound of the sync marks. Both place themselves on a shared time
 * line that starts at the mark epoch: the painter is given the time since then, and the tone
 * thread numbers its 20 ms blocks from it. Flash and click therefore fall together without the two
 * threads talking to each other.
 */
#include "helper/live/sync_marks.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.hpp"

namespace orvel::helper::live {

namespace {
constexpr std::int64_t kPeriodNs = 2'000'000'000;
constexpr std::int64_t kFlashNs = 50'000'000;
// An inclusive bound, so the click covers exactly 10 ms.
constexpr std::int64_t kClickLastNs = 9'999'999;
constexpr std::int64_t kBlockNs = 20'000'000;
constexpr float kClickFactor = 12566.371f;  // 2π × 2000 Hz
constexpr float kClickAmplitude = 0.8f;
}  // namespace

// The first caller fixes the epoch; initialisation of a local static is thread-safe, so racing
// callers get the same value.
std::chrono::steady_clock::time_point markEpoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

void drawSyncMark(std::uint32_t* pixels, std::size_t length, std::uint32_t width,
                  std::uint32_t frame, std::chrono::nanoseconds since) {
  if (pixels == nullptr || length == 0 || width == 0) return;
  const std::int64_t t = std::max<std::int64_t>(since.count(), 0);
  if (t % kPeriodNs < kFlashNs) {
    std::fill(pixels, pixels + length, kMarkWhite);
    return;
  }
  std::fill(pixels, pixels + length, kMarkBackground);
  // The band is up to 16 rows high and moves down 2 rows a frame. With 1080 rows, frame 539 starts
  // at row 1078 and shows 2 rows, and frame 540 starts at 0 again. At least one row is assumed, as
  // the modulo needs a divisor above 0.
  std::size_t rows = length / width;
  if (rows == 0) rows = 1;
  const std::size_t start = (2 * static_cast<std::size_t>(frame)) % rows;
  const std::size_t end = std::min(rows, start + 16);
  for (std::size_t row = start; row < end; ++row) {
    const std::size_t from = row * width;
    if (from >= length) break;
    std::fill(pixels + from, pixels + std::min(length, from + width), kMarkBand);
  }
}

std::vector<float> syncToneBlock(std::uint64_t k) {
  std::vector<float> samples(media::kGameAudioFrameSamples);
  for (std::uint32_t j = 0; j < media::kGameAudioFrameLength; ++j) {
    // For k = 100 and j = 6 at 48000 Hz this is 2 s + 125000 ns, so v is 125000, a quarter of a 2
    // kHz cycle, and the sample is 0.8.
    const std::int64_t t = static_cast<std::int64_t>(k) * kBlockNs +
                           static_cast<std::int64_t>(j) * 1'000'000'000 / media::kGameAudioRate;
    const std::int64_t v = t % kPeriodNs;
    float sample = 0.0f;
    if (v <= kClickLastNs) {
      sample = kClickAmplitude * std::sin(static_cast<float>(v) * kClickFactor / 1e9f);
    }
    samples[2 * j] = sample;
    samples[2 * j + 1] = sample;
  }
  return samples;
}

void syncMarksToneThread(base::Sender<media::GameAudioFrame> chunks,
                         std::shared_ptr<std::atomic<bool>> stop) {
  const auto epoch = markEpoch();
  const auto elapsed = std::chrono::steady_clock::now() - epoch;
  // Skips the block already under way: 50 ms after the epoch gives 2 + 1 = 3, which starts at 60
  // ms and is sent at 80 ms.
  std::uint64_t k =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / kBlockNs) + 1;
  while (!stop->load()) {
    // Each block goes out right after its own 20 ms have passed.
    const auto due = epoch + std::chrono::nanoseconds(static_cast<std::int64_t>(k + 1) * kBlockNs);
    // The due time counts from the epoch, not from the last wake-up, so delays do not add up and a
    // late thread catches up.
    std::this_thread::sleep_until(due);
    const auto start = epoch + std::chrono::nanoseconds(static_cast<std::int64_t>(k) * kBlockNs);
    media::GameAudioFrame chunk{
        syncToneBlock(k), static_cast<std::uint32_t>(k * media::kGameAudioFrameLength),
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()};
    if (!chunks.send(std::move(chunk))) break;
    ++k;
  }
  base::logEvent(base::LogLevel::info, kMarksTarget, "live: sync marks tone ended",
                 {{"frames", static_cast<std::uint64_t>(k)}});
}

}  // namespace orvel::helper::live
