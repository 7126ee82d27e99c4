/*
 * Measures how far the sound lags behind the picture by pairing a flash time with a click time,
 * whichever comes first. The first mark waits in its field; the second takes it out, makes the
 * report and has it logged. After either call at most one of `audio_` and `video_` is set. Two
 * free functions reduce a picture and a sound block to the single figures by which a mark can be
 * recognised.
 */
#include "helper/watch/sync_mark_matcher.hpp"

#include <cstring>

#include "base/log.hpp"

namespace orvel::helper::watch {
namespace {

constexpr auto kPairWithin = std::chrono::seconds(1);

std::int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The smaller time is taken from the larger, so the order does not matter; exactly one second
// still pairs.
bool pairs(Instant a, Instant b) {
  return (a > b ? a - b : b - a) <= kPairWithin;
}

}  // namespace

bool syncMarksWanted(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::optional<SyncMarkReport> SyncMarkMatcher::videoMark(Instant at) {
  std::optional<SyncMarkReport> out;
  {
    std::lock_guard lock(marksMutex_);
    // Taken out even if it proves too old, so a stale click cannot pair with a later flash.
    auto audio = std::exchange(audio_, std::nullopt);
    if (audio && pairs(audio->first, at)) {
      // Negative when the click came first: a click at 100 ms and a flash at 140 ms give -40.
      out = SyncMarkReport{wholeMs(audio->first - at), audio->second};
      video_.reset();
    } else {
      video_ = at;
    }
  }
  report(out);
  return out;
}

std::optional<SyncMarkReport> SyncMarkMatcher::audioMark(Instant at, std::uint32_t ringMs) {
  std::optional<SyncMarkReport> out;
  {
    std::lock_guard lock(marksMutex_);
    auto video = std::exchange(video_, std::nullopt);
    if (video && pairs(*video, at)) {
      out = SyncMarkReport{wholeMs(at - *video), ringMs};
    } else {
      audio_ = std::make_pair(at, ringMs);
    }
  }
  report(out);
  return out;
}

std::uint64_t SyncMarkMatcher::marks() const {
  std::lock_guard lock(countMutex_);
  return count_;
}

void SyncMarkMatcher::report(const std::optional<SyncMarkReport>& report) {
  if (!report) return;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(countMutex_);
    // Copied under the lock so that the logging can run without it.
    mark = ++count_;
  }
  // A lag of 30 ms with 25 ms still queued in the ring is logged as 55 ms at the ring's exit.
  base::logEvent(base::LogLevel::info, kMarksTarget, "watch: sync mark",
                 {{"mark", mark},
                  {"audio_after_video_ms", static_cast<long long>(report->audioAfterVideoMs)},
                  {"ring_ms", report->ringMs},
                  {"at_ring_exit_ms", static_cast<long long>(report->audioAfterVideoMs + report->ringMs)}});
}

std::uint32_t pictureBrightness(const media::DecodedFrame& picture) {
  const std::uint64_t w = picture.width;
  const std::uint64_t h = picture.height;
  if (w == 0 || h == 0) return 0;
  std::uint64_t sum = 0;
  std::uint64_t points = 0;
  for (std::uint64_t j = 0; j < 8; ++j) {
    // The middle of each eighth: a height of 720 gives rows 45, 135 and so on to 675.
    const std::uint64_t y = h * (2 * j + 1) / 16;
    for (std::uint64_t k = 0; k < 8; ++k) {
      const std::uint64_t x = w * (2 * k + 1) / 16;
      if (const auto* nv12 = std::get_if<media::Nv12Pixels>(&picture.pixels)) {
        const std::uint64_t at = y * w + x;
        // Points outside a short or missing plane are left out of the mean rather than counted as
        // black.
        if (!nv12->y || at >= nv12->y->size()) continue;
        sum += (*nv12->y)[at];
      } else {
        const auto& rgba = std::get<media::RgbaPixels>(picture.pixels).rgba;
        const std::uint64_t at = 4 * (y * w + x);
        if (!rgba || at + 2 >= rgba->size()) continue;
        // The weights add up to 256, so white stays 255 after the shift.
        sum += (77u * (*rgba)[at] + 150u * (*rgba)[at + 1] + 29u * (*rgba)[at + 2]) >> 8;
      }
      ++points;
    }
  }
  return points == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(255, sum / points));
}

std::int32_t blockPeak(const std::int16_t* samples, std::size_t count) {
  std::int32_t peak = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t s = samples[i] == -32768 ? 32767 : std::abs(static_cast<std::int32_t>(samples[i]));
    peak = std::max(peak, s);
  }
  return peak;
}

}  // namespace orvel::helper::watch
