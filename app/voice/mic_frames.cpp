/*
 * Cuts captured sound into frames of 480 samples, passes each through voice processing, the hook
 * and the level meter, and, while sending is on, queues it as 16-bit samples. `frame` writes the
 * ring on the sound thread and `next` empties it on the sender's thread; `queued_` goes up after
 * each write, so a waiting reader wakes.
 */
#include "app/voice/mic_frames.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

namespace orvel::voice {

MicFrames::MicFrames(webrtc::AudioProcessing* apm, AudioHook hook) : apm_(apm), hook_(hook) {}

void MicFrames::add(std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size();) {
    // With 300 samples pending and 500 arriving, the first pass takes 180 and completes a frame;
    // the second keeps the other 320 for the next call.
    const std::size_t n = std::min(kFrame - pendingCount_, samples.size() - i);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i), n, pending_ + pendingCount_);
    pendingCount_ += n;
    i += n;
    if (pendingCount_ == kFrame) {
      frame(pending_);
      pendingCount_ = 0;
    }
  }
}

void MicFrames::frame(float* samples) {
  if (apm_ && processing_.load(std::memory_order_relaxed)) {
    if (echo_.load(std::memory_order_relaxed))
      apm_->set_stream_delay_ms(delayMs_.load(std::memory_order_relaxed));
    const float* src[1] = {samples};
    float* dst[1] = {samples};
    const webrtc::StreamConfig mono(kRate, 1);
    apm_->ProcessStream(src, mono, mono, dst);
  }
  if (hook_) hook_(samples, kFrame, kRate, 1);
  frames_.fetch_add(1, std::memory_order_relaxed);
  meter_.note(local_, LevelMeter::peakOf(samples, kFrame));
  totals_.store(local_);
  if (!sending_.load(std::memory_order_relaxed)) return;

  // Read once per frame, so the count written at the head always matches the samples behind it,
  // even if `setChannels` runs meanwhile.
  const auto channels = static_cast<std::size_t>(channels_.load(std::memory_order_relaxed));
  std::int16_t pcm[kFrame * 2 + 1];
  pcm[0] = static_cast<std::int16_t>(channels);
  for (std::size_t i = 0; i < kFrame; ++i) {
    // Clamping first keeps loud samples from overflowing 16 bits: 1.5 becomes 32767.
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    for (std::size_t c = 0; c < channels; ++c) pcm[1 + i * channels + c] = v;
  }
  const std::size_t n = 1 + kFrame * channels;
  // A sender that fell behind loses this frame rather than hold the sound thread.
  if (queue_.capacity() - queue_.size() < n) return;
  queue_.write({pcm, n});
  queued_.fetch_add(1, std::memory_order_release);
  queued_.notify_one();
}

std::size_t MicFrames::next(std::span<std::int16_t> out) {
  // The count is taken before looking at the queue: a frame written in between changes it, and the
  // wait returns at once.
  const auto seen = queued_.load(std::memory_order_acquire);
  if (queue_.size() == 0) {
    // A wake before the wait is not lost: it was marked before the count moved.
    if (woken_.exchange(false)) return 0;
    queued_.wait(seen, std::memory_order_acquire);
    woken_.store(false);
    if (queue_.size() == 0) return 0;
  }
  std::int16_t channels = 1;
  queue_.read({&channels, 1});
  const std::size_t n = kFrame * (channels == 2 ? 2 : 1);
  queue_.read(out.first(n));
  return n;
}

void MicFrames::wake() {
  woken_.store(true);
  queued_.fetch_add(1, std::memory_order_release);
  queued_.notify_all();
}

}  // namespace orvel::voice
