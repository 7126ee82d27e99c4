#pragma once

// One received track on its way from the network to the mix. Its queue is kept near a target
// by playing it a little faster or slower (resampling at a ratio that moves with the queue), so
// that two sound cards' clocks apart in rate never make the queue grow or run dry; a queue far
// over its target after a stall skips silence. Where the queue runs dry, the last pitch period
// is repeated and faded instead of a gap; the sound that follows is blended in. The target
// follows the network's jitter: a queue that dips deep before sound comes needs to be deeper.
//
// `push` is for the network's thread, `pull` for the sound thread; neither waits nor allocates.

#include <samplerate.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "app/voice/audio_meter.hpp"
#include "app/voice/audio_ring.hpp"

namespace orvel::voice {

struct PlayoutFigures {
  AudioTotals totals;
  double targetMs = 0;
  double queueMs = 0;  // the queue, smoothed over half a second
  // How far the smoothed queue went below and above its target since the window began.
  double offMinMs = 0;
  double offMaxMs = 0;
  double ratio = 1;       // input frames taken per frame played
  double skippedMs = 0;   // silence skipped to bring a long queue back
  double overflowMs = 0;  // sound dropped because the queue was full
  double cutMs = 0;       // sound dropped from a queue otherwise: none
  double baseTargetMs = 0;
  std::uint64_t underruns = 0;  // times the queue ran dry while the track played
};

class TrackPlayout {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr std::size_t kFrame = kRate / 100;  // frames per pull
  static constexpr int kDefaultTargetMs = 12;

  explicit TrackPlayout(int targetMs = kDefaultTargetMs);
  ~TrackPlayout();
  TrackPlayout(const TrackPlayout&) = delete;
  TrackPlayout& operator=(const TrackPlayout&) = delete;

  // The network's side: interleaved stereo samples. Answers the frames taken (all, unless the
  // queue is full).
  std::size_t push(std::span<const std::int16_t> interleaved);

  // The sound thread's side: the next 10 ms into `out` (kFrame × 2 samples). False while the
  // track is quiet (its sender sends nothing): `out` is left as it was.
  bool pull(std::span<float> out);

  // Any thread.
  PlayoutFigures figures() const { return figures_.load(); }
  double baseTargetMs() const { return base_ * 1000.0 / kRate; }
  // Starts the least and most of the queue afresh from the next pull.
  void newWindow() const { window_.fetch_add(1, std::memory_order_relaxed); }

  // Both sides idle: forgets the queue and the figures, for another track.
  void reset();

 private:
  enum class State { quiet, playing };

  std::size_t queued() const { return ring_.size() / kChannels; }
  void start(std::size_t level);
  void skipSilence(std::size_t level);
  double steer(std::size_t level);
  std::size_t resample(float* out, double ratio);
  void blendIn(float* out, std::size_t frames);
  void conceal(float* out, std::size_t frames);
  void beginConcealment();
  float concealGain() const;
  void remember(const float* out, std::size_t frames);
  void publish(float peak);

  const double base_;  // frames
  double target_;      // frames, base_ or more on a jittery network
  double deepestDip_ = 0;  // how far the queue dipped below its mean lately, frames
  double dip_ = 0;         // the dip under way, until sound comes
  std::size_t afterPull_ = 0;  // the queue after the last pull: more now means sound came
  AudioRing<float> ring_;
  SRC_STATE* src_ = nullptr;
  State state_ = State::quiet;
  std::size_t waited_ = 0;  // pulls since sound came to a quiet track

  // The queue's control.
  double smoothed_ = 0;
  double integral_ = 0;
  double ratio_ = 1;
  double minMs_ = 0;
  double maxMs_ = 0;
  std::uint64_t windowSeen_ = 0;
  mutable std::atomic<std::uint64_t> window_{0};

  // What was last played, for concealment.
  static constexpr std::size_t kHistory = 960;
  std::array<float, kHistory * kChannels> history_{};
  std::array<float, kHistory * kChannels> period_{};
  std::size_t periodFrames_ = 0;
  std::size_t concealed_ = 0;  // frames concealed in the current run; 0: none running
  bool blend_ = false;         // the next sound played blends in from the concealment

  std::array<float, 4096 * kChannels> input_{};
  LevelMeter meter_;
  PlayoutFigures local_;
  Snapshot<PlayoutFigures> figures_;
  std::atomic<std::uint64_t> overflowFrames_{0};
};

}  // namespace orvel::voice
