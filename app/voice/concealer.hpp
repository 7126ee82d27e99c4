#pragma once

// What fills in where sound is missing: the last pitch period of the sound before, repeated at
// full strength for 10 ms and then fading to nothing over 50 ms; and the blend of the sound that
// comes after it, from the filling into the real thing over 2.5 ms (from nothing, when the
// filling had faded). 48 kHz stereo, interleaved; no allocation.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel::voice {

class Concealer {
 public:
  static constexpr std::size_t kChannels = 2;
  static constexpr std::size_t kFull = 480;   // 10 ms at full strength
  static constexpr std::size_t kFade = 2400;  // then 50 ms of fading
  static constexpr std::size_t kAll = kFull + kFade;
  static constexpr std::size_t kJoin = 120;   // the blend into what comes after

  // The sound as it went on: what the next filling repeats.
  void remember(const float* frames, std::size_t count);
  // Fills `count` frames, going on with the run under way or starting one.
  void fill(float* out, std::size_t count);
  // Sound came: its first frames (up to kJoin of `count`) are blended in, and the run ends.
  void soundCame(float* frames, std::size_t count);
  // The next sound starts from silence: it fades in.
  void fromSilence();

  // Frames filled in the run under way; 0: none runs.
  std::size_t filled() const { return filled_; }
  // The run has faded to nothing.
  bool faded() const { return filled_ >= kAll; }
  // Forgets the sound before; no run, nothing to blend.
  void reset();

 private:
  void findPeriod();
  float gain() const;
  float filling(std::size_t channel) const;

  static constexpr std::size_t kHistory = 960;
  std::array<float, kHistory * kChannels> history_{};
  std::array<float, kHistory * kChannels> period_{};
  std::size_t periodFrames_ = 0;
  std::size_t filled_ = 0;
  bool blend_ = false;
};

}  // namespace orvel::voice
