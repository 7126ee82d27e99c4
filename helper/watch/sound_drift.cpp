#include "helper/watch/sound_drift.hpp"

#include <samplerate.h>

#include <algorithm>

namespace orvel::helper::watch {
namespace {

// A step of the smoothed level per block: about ten blocks, so that the output callback's
// chunk-sized swings average out.
constexpr double kSmoothing = 0.1;

}  // namespace

struct SoundDrift::State {
  SRC_STATE* src = nullptr;
  ~State() {
    if (src) src_delete(src);
  }
};

SoundDrift::SoundDrift(std::size_t targetFrames)
    : state_(std::make_unique<State>()),
      target_(std::max<std::size_t>(targetFrames, 1)),
      smoothed_(static_cast<double>(target_)) {
  int error = 0;
  state_->src = src_new(SRC_SINC_FASTEST, 2, &error);
}

SoundDrift::~SoundDrift() = default;

void SoundDrift::reset() {
  smoothed_ = static_cast<double>(target_);
  ratio_ = 1.0;
}

const std::vector<float>& SoundDrift::process(const std::vector<float>& stereo, std::size_t queuedFrames) {
  smoothed_ += kSmoothing * (static_cast<double>(queuedFrames) - smoothed_);
  // Proportional: a queue one target too long plays 1 % faster, an empty one 1 % slower.
  const double error = (smoothed_ - static_cast<double>(target_)) / static_cast<double>(target_);
  ratio_ = 1.0 - std::clamp(error * kMaxAdjust, -kMaxAdjust, kMaxAdjust);
  if (!state_->src) {
    out_ = stereo;
    return out_;
  }
  const std::size_t frames = stereo.size() / 2;
  out_.resize((static_cast<std::size_t>(static_cast<double>(frames) * (1.0 + kMaxAdjust)) + 16) * 2);
  SRC_DATA data{};
  data.data_in = stereo.data();
  data.input_frames = static_cast<long>(frames);
  data.data_out = out_.data();
  data.output_frames = static_cast<long>(out_.size() / 2);
  data.src_ratio = ratio_;
  data.end_of_input = 0;
  if (src_process(state_->src, &data) != 0) {
    out_ = stereo;
    return out_;
  }
  // The resampler holds a few frames between calls; they come out with the next block.
  out_.resize(static_cast<std::size_t>(data.output_frames_gen) * 2);
  return out_;
}

}  // namespace orvel::helper::watch
