/*
 * Covers gaps in stereo sound by repeating the last pitch period. remember() keeps the latest
 * frames, fill() picks the period when a gap begins and repeats it with falling gain, and
 * soundCame() crossfades from the repetition into the returning sound. filled_ counts the frames
 * filled so far and sets both the place in the period and the gain.
 */
#include "app/voice/concealer.hpp"

#include <algorithm>
#include <cmath>

namespace orvel::voice {

namespace {

// The pitch periods looked for, 2 to 15 ms, compared over the last 5 ms.
constexpr std::size_t kMinLag = 96;
constexpr std::size_t kMaxLag = 720;
constexpr std::size_t kCompare = 240;

}  // namespace

void Concealer::reset() {
  history_.fill(0);
  // period_ keeps its old samples, but a length of 0 makes filling() give silence.
  periodFrames_ = 0;
  filled_ = 0;
  blend_ = false;
}

void Concealer::fromSilence() {
  // The gain is zero from here, so the next sound fades in from silence.
  filled_ = kAll;
  blend_ = true;
}

void Concealer::remember(const float* frames, std::size_t count) {
  if (count == 0) return;
  const std::size_t take = std::min(count, kHistory);
  const std::size_t keep = (kHistory - take) * kChannels;
  std::copy(history_.end() - static_cast<std::ptrdiff_t>(keep), history_.end(), history_.begin());
  std::copy(frames + (count - take) * kChannels, frames + count * kChannels,
            history_.begin() + static_cast<std::ptrdiff_t>(keep));
}

float Concealer::gain() const {
  if (filled_ < kFull) return 1.0f;
  if (filled_ >= kAll) return 0.0f;
  return 1.0f - float(filled_ - kFull) / float(kFade);
}

float Concealer::filling(std::size_t channel) const {
  if (!periodFrames_) return 0.0f;
  return period_[(filled_ % periodFrames_) * kChannels + channel] * gain();
}

void Concealer::fill(float* out, std::size_t count) {
  // Searched once per gap; later calls carry on from filled_.
  if (filled_ == 0) findPeriod();
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t c = 0; c < kChannels; ++c) out[k * kChannels + c] = filling(c);
    ++filled_;
  }
  blend_ = true;
}

void Concealer::soundCame(float* frames, std::size_t count) {
  if (blend_) {
    const std::size_t n = std::min(count, kJoin);
    for (std::size_t k = 0; k < n; ++k) {
      // Stays between 0 and 1: a kJoin of 3 would give 0.25, 0.5 and 0.75.
      const float w = float(k + 1) / float(kJoin + 1);
      for (std::size_t c = 0; c < kChannels; ++c) {
        float& v = frames[k * kChannels + c];
        v = filling(c) * (1 - w) + v * w;
      }
      ++filled_;
    }
    blend_ = false;
  }
  filled_ = 0;
}

void Concealer::findPeriod() {
  // The lag at which the last 5 ms looks most like what came before it.
  std::array<float, kHistory> mono;
  double energy = 0;
  for (std::size_t i = 0; i < kHistory; ++i) {
    mono[i] = 0.5f * (history_[i * kChannels] + history_[i * kChannels + 1]);
    energy += double(mono[i]) * mono[i];
  }
  std::size_t lag = kFull;
  if (energy > 1e-9) {
    // Needs a kHistory of at least 960 frames (240 + 720), or the longest lag would read before
    // the array.
    const float* recent = mono.data() + kHistory - kCompare;
    double best = -1;
    for (std::size_t l = kMinLag; l <= kMaxLag; ++l) {
      const float* before = recent - l;
      double cross = 0;
      double power = 0;
      for (std::size_t i = 0; i < kCompare; ++i) {
        cross += double(recent[i]) * before[i];
        power += double(before[i]) * before[i];
      }
      // Dividing by the root of the power keeps a loud stretch from winning by loudness alone. On
      // a tie the shorter lag stays.
      const double score = power > 0 ? cross / std::sqrt(power) : -1;
      if (score > best) {
        best = score;
        lag = l;
      }
    }
  }
  periodFrames_ = lag;
  std::copy(history_.end() - static_cast<std::ptrdiff_t>(lag * kChannels), history_.end(), period_.begin());
}

}  // namespace orvel::voice
