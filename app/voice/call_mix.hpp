#pragma once

// The speaker's side on the sound thread: every friend's track pulled from its playout, at its
// own volume, mixed, through the native render hook, and handed to the echo canceller as what
// the speaker plays. Tracks sit in a fixed set of slots: taking one up and letting it go are the
// app's, done without a lock; a slot let go is free once the sound thread no longer mixes it.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "app/voice/mic_frames.hpp"
#include "app/voice/track_playout.hpp"

namespace orvel::voice {

class CallMix {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kFrame = TrackPlayout::kFrame;
  static constexpr int kChannels = TrackPlayout::kChannels;

  // `apm` (may be none) and `hook` (may be none) outlive this.
  CallMix(webrtc::AudioProcessing* apm, AudioHook hook);
  CallMix(const CallMix&) = delete;
  CallMix& operator=(const CallMix&) = delete;

  // --- the app's side ---
  // A free slot, its playout started afresh and mixed from now on; none when all are taken.
  std::optional<std::size_t> take();
  // The slot is no longer mixed once this returns (it waits for a mix under way).
  void release(std::size_t slot);
  TrackPlayout& playout(std::size_t slot) { return *slots_[slot].playout; }
  const TrackPlayout& playout(std::size_t slot) const { return *slots_[slot].playout; }
  void setVolume(std::size_t slot, float volume) {
    slots_[slot].volume.store(volume, std::memory_order_relaxed);
  }
  float volume(std::size_t slot) const { return slots_[slot].volume.load(std::memory_order_relaxed); }
  void setEcho(bool on) { echo_.store(on, std::memory_order_relaxed); }

  // --- the sound thread ---
  // The next 10 ms of the mix, interleaved stereo, each sample within -1..1.
  void render(std::span<float> out);

 private:
  struct Slot {
    std::unique_ptr<TrackPlayout> playout = std::make_unique<TrackPlayout>();
    std::atomic<bool> mixed{false};
    std::atomic<float> volume{1.0f};
  };

  webrtc::AudioProcessing* apm_;
  AudioHook hook_;
  std::atomic<bool> echo_{false};
  std::atomic<bool> rendering_{false};
  std::array<Slot, kSlots> slots_;
  bool taken_[kSlots] = {};  // the app's own mark
  std::array<float, kFrame * kChannels> chunk_{};
  std::array<float, kFrame> left_{};
  std::array<float, kFrame> right_{};
};

}  // namespace orvel::voice
