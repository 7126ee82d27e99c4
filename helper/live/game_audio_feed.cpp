#include "helper/live/game_audio_feed.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "helper/live/sync_marks.hpp"
#include "rtc/media.hpp"

namespace orvel::helper::live {

std::string LoopbackTarget::debugText() const {
  return std::string(kind == Kind::process ? "Process(" : "AllBut(") + std::to_string(pid) + ")";
}

media::LoopbackMode LoopbackTarget::mode() const {
  return kind == Kind::process ? media::kLoopbackProcessTree : media::kLoopbackAllButTree;
}

std::string GameAudioFeed::debugText() const {
  return capture ? "Capture(" + capture->debugText() + ")" : "Marks";
}

std::int16_t pcm16(float sample) {
  // A NaN passes any clamp; casting it is undefined.
  if (std::isnan(sample)) return 0;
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

void gameAudioFeedThread(base::Receiver<media::GameAudioFrame> chunks,
                         std::shared_ptr<rtc::NativeAudioSource> source) {
  std::vector<std::int16_t> buffer;
  buffer.reserve(media::kGameAudioFrameSamples);
  // Each block keeps its capture time, so sound and picture are timed on one clock.
  std::int64_t captured_us = 0;
  const AudioFrameSink sink = [&](std::span<const std::int16_t> block) {
    const bool took = source->captureFrame(block, captured_us);
    if (captured_us != 0) captured_us += 10'000;
    return took;
  };
  while (auto chunk = chunks.recv()) {
    captured_us = chunk->capture_us;
    feedGameAudioFrame(sink, chunk->samples, buffer);
  }
}

}  // namespace

base::Result<GameAudioFeedParts> startGameAudioFeed(const GameAudioFeed& feed,
                                                    std::shared_ptr<rtc::NativeAudioSource> source) {
  auto [chunksTx, chunksRx] = base::makeChannel<media::GameAudioFrame>();
  GameAudioFeedParts parts;
  if (!feed.capture) {
    parts.toneStop = std::make_shared<std::atomic<bool>>(false);
    auto tone = LiveThread::start("orvel-stream-marks-tone",
                                  [tx = chunksTx, stop = parts.toneStop]() mutable {
                                    syncMarksToneThread(std::move(tx), std::move(stop));
                                  });
    // Without its thread the track runs silent.
    if (tone) parts.tone = tone.take();
    base::logEvent(base::LogLevel::info, kMarksTarget, "live: sync marks tone started",
                   {{"period_ms", 2000}, {"flash_ms", 50}, {"click_ms", 10}});
  } else {
    auto capture = media::captureProcessAudio(feed.capture->mode(), feed.capture->pid, chunksTx,
                                              std::make_shared<media::GameAudioStats>());
    if (!capture) return base::Error{capture.error()};
    parts.capture = capture.take();
  }
  chunksTx.reset();  // the producer holds the only senders now
  auto thread = LiveThread::start(
      "orvel-stream-audio",
      [rx = std::make_shared<base::Receiver<media::GameAudioFrame>>(std::move(chunksRx)),
       source = std::move(source)]() mutable { gameAudioFeedThread(std::move(*rx), std::move(source)); });
  if (!thread) {
    stopGameAudioFeed(parts);
    return base::Error{"game audio thread: " + thread.error()};
  }
  parts.feed = thread.take();
  return parts;
}

GameAudioFeedParts::~GameAudioFeedParts() {
  if (toneStop) toneStop->store(true);
}

void stopGameAudioFeed(GameAudioFeedParts& parts) {
  if (parts.toneStop) {
    parts.toneStop->store(true);
    parts.tone.joinUntil(std::chrono::hours(1));
  }
  if (parts.capture) {
    parts.capture->stop();
    parts.capture.reset();
  }
  // With the producer gone the chunk channel has no sender left and the feed ends.
  if (!parts.feed.joinUntil(std::chrono::seconds(1))) {
    base::logEvent(base::LogLevel::warn, kAudioTarget, "the game audio feed did not end in time");
  }
}

}  // namespace orvel::helper::live
