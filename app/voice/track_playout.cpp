#include "app/voice/track_playout.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvel::voice {

namespace {

constexpr std::size_t kChannels = TrackPlayout::kChannels;
constexpr std::size_t kFrame = TrackPlayout::kFrame;
constexpr double kFramesPerMs = TrackPlayout::kRate / 1000.0;

// Half a second of sound in the queue at most; the control keeps it near its target, so only a
// stalled sound thread fills it.
constexpr std::size_t kCapacityFrames = TrackPlayout::kRate / 2;

// The queue's control: a smoothed level steering the rate, proportional and integral parts; the
// integral learns the two clocks' difference and keeps it between talk spurts. Up to 2 % faster
// or slower (hardly heard on speech), 5 % while the queue is far over its target.
constexpr double kSmoothing = 0.02;  // per 10 ms: about half a second
constexpr double kProportional = 1.0 / 96000.0;
constexpr double kIntegral = kProportional / 400.0;
constexpr double kSteer = 0.02;
constexpr double kSteerFast = 0.05;
constexpr std::size_t kFastOver = 30 * 48;
// Far over the target, a silent 10 ms is skipped outright.
constexpr std::size_t kSkipOver = 40 * 48;
constexpr float kSilentPeak = 0.003f;  // about -50 dBFS
// The target follows the network's jitter: it covers 95 % of the dips of the queue below its
// mean before sound came again (a running estimate that moves by up to 1 ms a dip), plus the
// 10 ms a pull takes and 2 ms to spare, never below the base and never over 80 ms. The deeper
// dips are rare enough to be filled in; one that ends in the sender falling silent is no jitter
// and counts for nothing.
constexpr double kCovered = 0.95;
constexpr double kDipStep = 48;
constexpr double kPullNeed = 480 + 16;  // a pull's frames and the resampler's look-ahead
constexpr double kSpare = 2 * 48;
constexpr double kTargetLimit = 80 * 48;
}  // namespace

TrackPlayout::TrackPlayout(int targetMs)
    : base_(double(targetMs) * kFramesPerMs),
      ring_(kCapacityFrames * kChannels),
      target_(base_) {
  int error = 0;
  src_ = src_new(SRC_SINC_FASTEST, kChannels, &error);
  if (!src_) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
  reset();
}

TrackPlayout::~TrackPlayout() {
  src_delete(src_);
}

void TrackPlayout::reset() {
  ring_.clear();
  src_reset(src_);
  state_ = State::quiet;
  waited_ = 0;
  smoothed_ = 0;
  integral_ = 0;
  ratio_ = 1;
  target_ = base_;
  dips_ = 0;
  dip_ = 0;
  afterPull_ = 0;
  minMs_ = maxMs_ = 0;
  dry_.reset();
  meter_.reset();
  local_ = {};
  local_.targetMs = local_.baseTargetMs = base_ / kFramesPerMs;
  overflowFrames_.store(0, std::memory_order_relaxed);
  figures_.store(local_);
}

std::size_t TrackPlayout::push(std::span<const std::int16_t> interleaved) {
  const std::size_t frames = interleaved.size() / kChannels;
  std::size_t taken = 0;
  const std::size_t chunk = pushed_.size() / kChannels;
  for (std::size_t at = 0; at < frames; at += chunk) {
    const std::size_t n = std::min(chunk, frames - at);
    for (std::size_t i = 0; i < n * kChannels; ++i)
      pushed_[i] = static_cast<float>(interleaved[at * kChannels + i]) / 32768.0f;
    const std::size_t written = write(pushed_.data(), n);
    taken += written;
    if (written < n) break;
  }
  return taken;
}

std::size_t TrackPlayout::write(const float* samples, std::size_t frames) {
  const std::size_t written = ring_.write({samples, frames * kChannels}) / kChannels;
  if (written < frames) overflowFrames_.fetch_add(frames - written, std::memory_order_relaxed);
  return written;
}

bool TrackPlayout::pull(std::span<float> out) {
  std::size_t level = queued();
  if (state_ == State::quiet) {
    if (level == 0) {
      waited_ = 0;
      return false;
    }
    // Gathers up to the target before playing, unless the sender sends less than that.
    if (double(level) < target_ && ++waited_ < 3) return false;
    start(level);
  }
  if (const auto w = window_.load(std::memory_order_relaxed); w != windowSeen_) {
    windowSeen_ = w;
    minMs_ = maxMs_ = (smoothed_ - target_) / kFramesPerMs;
  }
  skipSilence(level);
  level = queued();
  const double srcRatio = steer(level);

  float* samples = out.data();
  const std::size_t produced = resample(samples, srcRatio);
  if (produced > 0) dry_.soundCame(samples, produced);
  dry_.remember(samples, produced);
  if (produced < kFrame) {
    if (dry_.filled() == 0) ++local_.underruns;
    dry_.fill(samples + produced * kChannels, kFrame - produced);
    dry_.remember(samples + produced * kChannels, kFrame - produced);
    // What was missing: the queue should have been that much deeper.
    dip_ += double(kFrame - produced);
  }
  afterPull_ = queued();

  local_.totals.totalSamplesReceived += double(kFrame);
  local_.totals.concealedSamples += double(kFrame - produced);
  publish(LevelMeter::peakOf(samples, kFrame * kChannels));
  if (dry_.faded() && queued() == 0) {
    state_ = State::quiet;
    waited_ = 0;
    dip_ = 0;
  }
  return true;
}

void TrackPlayout::start(std::size_t level) {
  state_ = State::playing;
  waited_ = 0;
  src_reset(src_);
  smoothed_ = double(level);
  afterPull_ = level;
  dip_ = 0;
  // From silence: what comes fades in.
  dry_.fromSilence();
}

void TrackPlayout::skipSilence(std::size_t level) {
  if (double(level) <= target_ + double(kSkipOver)) return;
  const std::size_t n = ring_.peek({input_.data(), kFrame * kChannels});
  if (n < kFrame * kChannels || LevelMeter::peakOf(input_.data(), n) >= kSilentPeak) return;
  ring_.drop(n);
  local_.skippedMs += 10;
}

double TrackPlayout::steer(std::size_t level) {
  const double dip = smoothed_ - double(level);
  if (level > afterPull_) {
    // Sound came: the dip before it was the network's.
    dips_ = std::max(0.0, dips_ + (dip_ > dips_ ? kCovered : kCovered - 1) * kDipStep);
    dip_ = dip;
  } else {
    dip_ = std::max(dip_, dip);
  }
  target_ = std::clamp(dips_ + kPullNeed + kSpare, base_, kTargetLimit);
  smoothed_ += (double(level) - smoothed_) * kSmoothing;
  const double error = smoothed_ - target_;
  integral_ = std::clamp(integral_ + kIntegral * error, -kSteer, kSteer);
  const double limit = error > double(kFastOver) ? kSteerFast : kSteer;
  ratio_ = 1 + std::clamp(kProportional * error + integral_, -limit, limit);
  const double ms = error / kFramesPerMs;
  minMs_ = std::min(minMs_, ms);
  maxMs_ = std::max(maxMs_, ms);
  // The resampler's ratio is frames out per frame in.
  return 1.0 / ratio_;
}

std::size_t TrackPlayout::resample(float* out, double srcRatio) {
  std::size_t produced = 0;
  // A few rounds at most: the resampler may keep a few frames back for its filter.
  for (int round = 0; round < 4 && produced < kFrame; ++round) {
    const std::size_t have = queued();
    if (have == 0) break;
    const std::size_t need = kFrame - produced;
    // No more than the output needs, so that the queue stays where it can be measured.
    const std::size_t want = std::min({have, static_cast<std::size_t>(double(need) * ratio_) + 8,
                                       input_.size() / kChannels});
    ring_.peek({input_.data(), want * kChannels});
    SRC_DATA data{};
    data.data_in = input_.data();
    data.data_out = out + produced * kChannels;
    data.input_frames = static_cast<long>(want);
    data.output_frames = static_cast<long>(need);
    data.src_ratio = srcRatio;
    if (src_process(src_, &data) != 0) break;
    ring_.drop(static_cast<std::size_t>(data.input_frames_used) * kChannels);
    produced += static_cast<std::size_t>(data.output_frames_gen);
    if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
  }
  return produced;
}

void TrackPlayout::publish(float peak) {
  meter_.note(local_.totals, peak);
  local_.queueMs = smoothed_ / kFramesPerMs;
  local_.targetMs = target_ / kFramesPerMs;
  local_.offMinMs = minMs_;
  local_.offMaxMs = maxMs_;
  local_.ratio = ratio_;
  local_.overflowMs = double(overflowFrames_.load(std::memory_order_relaxed)) / kFramesPerMs;
  figures_.store(local_);
}

}  // namespace orvel::voice
