/*
 * Starts and stops the sound of a stream as a producer and a consumer joined by a channel of audio
 * chunks. The producer is either a process capture or the tone thread of the sync marks; the
 * consumer is the feed thread that passes the chunks on to the audio source. Once
 * startGameAudioFeed is through, the senders belong to the producer alone, so ending the producer
 * is what ends the feed, and stopGameAudioFeed has to work in that order.
 */
#include "helper/live/game_audio_feed.hpp"

#include "base/log.hpp"
#include "helper/live/sync_marks.hpp"
#include "media/sound_feed.hpp"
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
  auto thread = media::startSoundFeed(std::move(chunksRx), std::move(source));
  if (!thread) {
    // The producer may already be running at this point, so it has to be stopped before the error
    // is returned.
    stopGameAudioFeed(parts);
    return base::Error{"game audio thread: " + thread.error()};
  }
  parts.feed = thread.take();
  return parts;
}

// Moving parts leaves toneStop null in the old object, so destroying that one does not silence the
// tone now owned by the new one.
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
