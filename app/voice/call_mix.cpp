/*
 * Mixes up to 16 tracks into one stereo buffer on the sound thread while the app takes and
 * releases slots without a lock. The two sides meet in a slot's mixed flag, set by the app, and
 * rendering_, which render() holds true around its mixing loop. take() and release() share the
 * plain taken_ array, so they must not run at the same time.
 */
#include "app/voice/call_mix.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <thread>

namespace orvel::voice {

CallMix::CallMix(webrtc::AudioProcessing* apm, AudioHook hook) : apm_(apm), hook_(hook) {}

std::optional<std::size_t> CallMix::take() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (taken_[i]) continue;
    taken_[i] = true;
    // Reset comes before mixed turns true, so render() does not pull from a playout being reset.
    slots_[i].playout->reset();
    slots_[i].volume.store(1.0f, std::memory_order_relaxed);
    slots_[i].mixed.store(true, std::memory_order_seq_cst);
    return i;
  }
  return std::nullopt;
}

void CallMix::release(std::size_t slot) {
  slots_[slot].mixed.store(false, std::memory_order_seq_cst);
  // Either the sound thread saw the slot let go, or its mix is under way and ends soon.
  while (rendering_.load(std::memory_order_seq_cst)) std::this_thread::yield();
  taken_[slot] = false;
}

void CallMix::render(std::span<float> out) {
  rendering_.store(true, std::memory_order_seq_cst);
  std::fill(out.begin(), out.end(), 0.0f);
  for (auto& slot : slots_) {
    if (!slot.mixed.load(std::memory_order_seq_cst)) continue;
    if (!slot.playout->pull(chunk_)) continue;
    const float volume = slot.volume.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += chunk_[i] * volume;
  }
  rendering_.store(false, std::memory_order_release);
  if (hook_) hook_(out.data(), kFrame, TrackPlayout::kRate, kChannels);
  // Clamping after the hook bounds its changes too: a sum of 1.4 becomes 1.0.
  for (auto& v : out) v = std::clamp(v, -1.0f, 1.0f);
  if (apm_ && echo_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      left_[i] = out[2 * i];
      right_[i] = out[2 * i + 1];
    }
    const float* src[2] = {left_.data(), right_.data()};
    // The output goes back into the scratch arrays, so the speaker's buffer stays untouched.
    float* dst[2] = {left_.data(), right_.data()};
    const webrtc::StreamConfig stereo(TrackPlayout::kRate, kChannels);
    apm_->ProcessReverseStream(src, stereo, stereo, dst);
  }
}

}  // namespace orvel::voice
