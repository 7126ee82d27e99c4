#pragma once

// The microphone's 10 ms frames on the sound thread: the capture's own voice processing, the
// native capture hook, the figures, and, while sending, the frame handed to a queue that the
// sender's thread empties into the published track (whose engine allocates and locks, which the
// sound thread must not). Sent as mono unless the track takes stereo.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "app/voice/audio_meter.hpp"
#include "app/voice/audio_ring.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace orvel::voice {

// A native hook that processes interleaved float frames in place.
using AudioHook = std::int32_t (*)(float* samples, std::size_t frames, std::uint32_t rate,
                                   std::uint32_t channels);

class MicFrames {
 public:
  static constexpr int kRate = 48000;
  static constexpr std::size_t kFrame = kRate / 100;

  // `apm` (may be none) and `hook` (may be none) outlive this.
  MicFrames(webrtc::AudioProcessing* apm, AudioHook hook);
  MicFrames(const MicFrames&) = delete;
  MicFrames& operator=(const MicFrames&) = delete;

  // --- the sound thread ---
  // Captured mono samples of any count; each whole frame goes through `frame`.
  void add(std::span<const float> samples);
  void frame(float* samples);
  // Forgets a frame not yet whole (a new capture begins).
  void restart() { pendingCount_ = 0; }

  // --- any thread ---
  void setProcessing(bool any, bool echo) {
    processing_.store(any, std::memory_order_relaxed);
    echo_.store(echo, std::memory_order_relaxed);
  }
  void setDelayHint(int ms) { delayMs_.store(ms, std::memory_order_relaxed); }
  void setSending(bool on) { sending_.store(on, std::memory_order_relaxed); }
  bool sending() const { return sending_.load(std::memory_order_relaxed); }
  // 1 or 2: what the track takes.
  void setChannels(int channels) { channels_.store(channels == 2 ? 2 : 1, std::memory_order_relaxed); }
  AudioTotals totals() const { return totals_.load(); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  bool hooked() const { return hook_ != nullptr; }

  // --- the sender's thread ---
  // The next frame to send into `out` (room for kFrame × 2); waits until one is there or `wake`
  // is called. Answers the samples taken (kFrame × channels), 0 when woken with none.
  std::size_t next(std::span<std::int16_t> out);
  void wake();

 private:
  webrtc::AudioProcessing* apm_;
  AudioHook hook_;
  std::atomic<bool> processing_{false};
  std::atomic<bool> echo_{false};
  std::atomic<int> delayMs_{0};
  std::atomic<bool> sending_{false};
  std::atomic<int> channels_{1};

  float pending_[kFrame] = {};
  std::size_t pendingCount_ = 0;
  LevelMeter meter_;
  AudioTotals local_;
  Snapshot<AudioTotals> totals_;
  std::atomic<std::uint64_t> frames_{0};

  // Each queued frame starts with its channel count.
  AudioRing<std::int16_t> queue_{32 * (kFrame * 2 + 1)};
  std::atomic<std::uint32_t> queued_{0};
  std::atomic<bool> woken_{false};
};

}  // namespace orvel::voice
