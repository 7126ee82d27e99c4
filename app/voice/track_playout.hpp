#pragma once

// One received track on its way from the network to the mix. Its queue is kept near a target
// by playing it a little faster or slower (resampling at a ratio that moves with the queue), so
// that two sound cards' clocks apart in rate never make the queue grow or run dry; a queue far
// over its target after a stall skips silence. Where the queue runs dry (a loss the decoder did
// not fill in, or sound late), the last pitch period is repeated and faded instead of a gap
// (concealer.hpp). The target follows the network's jitter: a queue that dips deep before sound
// comes needs to be deeper.
//
// `push` is for the network's thread, `pull` for the sound thread; neither waits nor allocates.

#include <samplerate.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/voice/audio_meter.hpp"
#include "app/voice/audio_ring.hpp"
#include "app/voice/concealer.hpp"

namespace orvel::voice {

struct PlayoutFigures {
  AudioTotals totals;
  double baseTargetMs = 0;
  double targetMs = 0;
  double queueMs = 0;  // the queue, smoothed over half a second
  // How far the smoothed queue went below and above its target since the window began.
  double offMinMs = 0;
  double offMaxMs = 0;
  double ratio = 1;             // input frames taken per frame played
  double skippedMs = 0;         // silence skipped to bring a long queue back
  double overflowMs = 0;        // sound dropped because the queue was full
  double cutMs = 0;             // sound dropped from a queue otherwise: none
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
  // Starts the least and most of the queue afresh from the next pull.
  void newWindow() const { window_.fetch_add(1, std::memory_order_relaxed); }

  // Both sides idle: forgets the queue and the figures, for another track.
  void reset();

 private:
  enum class State { quiet, playing };

  std::size_t queued() const { return ring_.size() / kChannels; }
  std::size_t write(const float* samples, std::size_t frames);
  void start(std::size_t level);
  void skipSilence(std::size_t level);
  double steer(std::size_t level);
  std::size_t resample(float* out, double ratio);
  void publish(float peak);

  const double base_;  // frames
  AudioRing<float> ring_;
  SRC_STATE* src_ = nullptr;
  State state_ = State::quiet;
  std::size_t waited_ = 0;  // pulls since sound came to a quiet track

  // The queue's control.
  double target_;           // frames, base_ or more on a jittery network
  double dips_ = 0;         // how far the queue dips below its mean, 95 % of the time, frames
  double dip_ = 0;          // the dip under way, until sound comes
  std::size_t afterPull_ = 0;  // the queue after the last pull: more now means sound came
  double smoothed_ = 0;
  double integral_ = 0;
  double ratio_ = 1;
  double minMs_ = 0;
  double maxMs_ = 0;
  std::uint64_t windowSeen_ = 0;
  mutable std::atomic<std::uint64_t> window_{0};

  // The network's side.
  std::array<float, 4096 * kChannels> pushed_{};
  std::atomic<std::uint64_t> overflowFrames_{0};

  // The sound thread's side: what fills in where the queue ran dry.
  Concealer dry_;
  std::array<float, 4096 * kChannels> input_{};
  LevelMeter meter_;
  PlayoutFigures local_;
  Snapshot<PlayoutFigures> figures_;
};

}  // namespace orvel::voice
