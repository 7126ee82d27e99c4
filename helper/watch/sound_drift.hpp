#pragma once

// The streamer's sound clock and the output device's never run at quite the same rate, so a
// queue between them slowly fills or drains. This keeps the output's queue near its target by
// resampling each block a little (at most 1 % faster or slower, which no one hears), steered by
// the queue's smoothed level.

#include <cstddef>
#include <memory>
#include <vector>

namespace orvel::helper::watch {

class SoundDrift {
 public:
  static constexpr double kMaxAdjust = 0.01;

  // `targetFrames`: the queue to hold, in 48 kHz frames.
  explicit SoundDrift(std::size_t targetFrames);
  ~SoundDrift();
  SoundDrift(const SoundDrift&) = delete;
  SoundDrift& operator=(const SoundDrift&) = delete;

  // The stereo block played at the rate the queue asks for; `queuedFrames` is the queue ahead
  // of it. Without the resampler (it could not be made) the block is given back unchanged.
  const std::vector<float>& process(const std::vector<float>& stereo, std::size_t queuedFrames);
  // Output frames per input frame for the last block (1 is the streamer's own rate).
  double ratio() const { return ratio_; }
  // Starts again from the target: after the queue was refilled or cleared at once.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t target_;
  double smoothed_;
  double ratio_ = 1.0;
  std::vector<float> out_;
};

}  // namespace orvel::helper::watch
