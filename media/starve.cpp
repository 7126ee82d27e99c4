/*
 * Judges one window of capture, encode and send rates at a time. classifyStarve first updates the
 * captured total and the baseline, then asks causeOf about this window and filters the answer
 * through streak counters. All memory between calls is in the caller's StarveState, so windows
 * must arrive in order.
 */
#include "media/starve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvel::media {
namespace {

constexpr std::size_t kBaselineSamples = 10;
constexpr std::uint32_t kIntervalsToReport = 5;
constexpr std::uint32_t kCleanToForget = 5;
constexpr float kDelayLimitMs = 4;

std::uint32_t rateNumber(float rate) {
  const double rounded = std::round(static_cast<double>(rate));  // halves away from zero
  if (!(rounded > 0)) return 0;                                  // negative and NaN
  // Casting a double beyond the 32-bit range is undefined, so large rates stop at the maximum.
  if (rounded >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::optional<StarveReport> causeOf(const StarveState& s, const RateWindow& w, float target,
                                    bool upload) {
  auto make = [](StarveCause cause, float rate) { return StarveReport{cause, rateNumber(rate)}; };
  // Practically nothing was captured: the picture is still if at least one frame was ever counted,
  // otherwise there has been none.
  if (w.captured < 0.5f) {
    return StarveReport{s.captured_total >= 1 ? StarveCause::still : StarveCause::no_picture, 0};
  }
  if (w.delay_ms >= kDelayLimitMs) {
    if (w.captured < target || w.encoded < target) return make(StarveCause::gpu, w.encoded);
    if (upload && w.sent < target) return make(StarveCause::upload, w.sent);
    return std::nullopt;
  }
  // Encode time counts only from 1 ms and with a known baseline; a baseline of 2 ms makes 6 ms
  // heavy. Otherwise the rates alone decide below.
  if (w.encode_ms >= 1 && s.baseline_known) {
    const bool heavy = w.encode_ms >= 3 * s.baseline_ms;
    if (w.captured < target) {
      return heavy ? make(StarveCause::gpu, w.encoded) : make(StarveCause::steady, w.captured);
    }
    if (w.encoded < target) {
      if (heavy) return make(StarveCause::gpu, w.encoded);
      return std::nullopt;
    }
    if (upload && w.sent < target) return make(StarveCause::upload, w.sent);
    return std::nullopt;
  }
  if (w.captured < target) return make(StarveCause::steady, w.captured);
  if (upload && w.encoded >= target && w.sent < target) return make(StarveCause::upload, w.sent);
  return std::nullopt;
}

}  // namespace

std::string_view starveCauseName(StarveCause cause) {
  switch (cause) {
    case StarveCause::gpu:
      return "gpu";
    case StarveCause::upload:
      return "upload";
    case StarveCause::steady:
      return "steady";
    case StarveCause::still:
      return "still";
    case StarveCause::no_picture:
      return "no-picture";
  }
  return "gpu";
}

std::optional<StarveReport> classifyStarve(StarveState& s, const RateWindow& w, std::uint32_t fps,
                                            bool upload_check) {
  // Four fifths of the nominal rate is enough: 60 fps asks for 48.
  const float target = 0.8f * static_cast<float>(fps);
  if (w.captured > 0) s.captured_total += w.captured;

  if (!s.baseline_known && w.captured >= target && w.encoded >= target &&
      w.delay_ms < kDelayLimitMs) {
    s.samples.push_back(w.encode_ms);
    if (s.samples.size() >= kBaselineSamples) {
      // The strong order also places NaN, which a plain < would not, so the sort stays well
      // defined. Element 5 of the ten is the upper median, which a few outliers hardly move.
      std::sort(s.samples.begin(), s.samples.end(),
                [](float a, float b) { return std::strong_order(a, b) < 0; });
      s.baseline_ms = s.samples[s.samples.size() / 2];
      s.baseline_known = true;
      s.samples.clear();
    }
  }

  const auto cause = causeOf(s, w, target, upload_check);
  if (!cause) {
    s.last.reset();
    s.streak = 0;
    s.clean_count += 1;
    // Five clean windows in a row let the same cause be reported again.
    if (s.clean_count >= kCleanToForget) s.reported.reset();
    return std::nullopt;
  }
  s.clean_count = 0;
  const bool sameAsLast = s.last && s.last->cause == cause->cause;
  s.streak = sameAsLast ? s.streak + 1 : 1;
  s.last = cause;
  // A cause already reported only has its number refreshed. Five gpu windows in a row report once,
  // on the fifth; the sixth returns nothing.
  if (s.reported && s.reported->cause == cause->cause) {
    s.reported->number = cause->number;
    return std::nullopt;
  }
  if (s.streak >= kIntervalsToReport) {
    s.reported = cause;
    return cause;
  }
  return std::nullopt;
}

}  // namespace orvel::media
