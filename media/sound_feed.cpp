/*
 * Runs a thread that takes captured sound chunks from a channel, converts them and offers them
 * block by block to the room's audio source. soundFeedThread owns the conversion buffer and a
 * running timestamp, which its sink advances as feedGameAudioFrame calls it in block order. A
 * refused block does not end the feed; an empty recv does.
 */
#include "media/sound_feed.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "rtc/room.hpp"

namespace orvel::media {

std::int16_t pcm16(float sample) {
  // A NaN passes any clamp; casting it is undefined.
  if (std::isnan(sample)) return 0;
  // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767, while 0.5 gives 16383.
  const float clamped = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(clamped, -32768.0f, 32767.0f));
}

void feedGameAudioFrame(const AudioFrameSink& sink, std::span<const float> chunk,
                        std::vector<std::int16_t>& buffer) {
  buffer.clear();
  for (const float sample : chunk) buffer.push_back(pcm16(sample));
  for (std::size_t at = 0; at + kFeedBlockSamples <= buffer.size(); at += kFeedBlockSamples) {
    if (!sink(std::span<const std::int16_t>(buffer.data() + at, kFeedBlockSamples))) {
      base::logEvent(base::LogLevel::debug, kAudioTarget, "game audio frame refused",
                     {{"error", "the audio source took no frame"}});
    }
  }
}

namespace {

void soundFeedThread(base::Receiver<GameAudioFrame> chunks,
                     std::shared_ptr<rtc::NativeAudioSource> source) {
  std::vector<std::int16_t> buffer;
  buffer.reserve(kGameAudioFrameSamples);
  // Each block keeps its capture time, so sound and picture are timed on one clock.
  std::int64_t captured_us = 0;
  const AudioFrameSink sink = [&](std::span<const std::int16_t> block) {
    const bool took = source->captureFrame(block, captured_us);
    // Zero stands for no capture time and must stay zero. Otherwise the time moves on even after a
    // refusal, so the next block keeps its own place: a chunk at 5000000 gives blocks at 5000000
    // and 5010000.
    if (captured_us != 0) captured_us += 10'000;
    return took;
  };
  while (auto chunk = chunks.recv()) {
    captured_us = chunk->capture_us;
    feedGameAudioFrame(sink, chunk->samples, buffer);
  }
}

}  // namespace

base::Result<LiveThread> startSoundFeed(base::Receiver<GameAudioFrame> chunks,
                                        std::shared_ptr<rtc::NativeAudioSource> source) {
  // The callable moves the receiver and the source out of itself, so it is good for one run.
  return LiveThread::start(
      "orvel-stream-audio",
      [rx = std::make_shared<base::Receiver<GameAudioFrame>>(std::move(chunks)),
       source = std::move(source)]() mutable { soundFeedThread(std::move(*rx), std::move(source)); });
}

rtc::TrackPublishOptions gameSoundPublishOptions() {
  return {.audio_encoding = rtc::AudioEncoding{128000},
          .source = static_cast<int>(rtc::TrackSource::screen_share_audio),
          .dtx = false,
          .red = false};
}

}  // namespace orvel::media
