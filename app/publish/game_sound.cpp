/*
 * Captures the sound of everything but this process's tree and feeds it into an audio source that
 * can be published to a room. The capture writes chunks into a channel, and the feed thread reads
 * them and fills the source. The two are tied by that channel alone, so stopping goes from the
 * capture to the feed.
 */
#include "app/publish/game_sound.hpp"

#include <unistd.h>

#include "media/sound_feed.hpp"

namespace orvel::publish {

// Each part is stored in `sound` as soon as it exists, so a failure further on returns through the
// destructor, and stop() ends whatever was already running.
base::Result<std::unique_ptr<GameSound>> GameSound::open() {
  std::unique_ptr<GameSound> sound(new GameSound());
  sound->source_ = std::make_shared<rtc::NativeAudioSource>();
  auto [chunksTx, chunksRx] = base::makeChannel<media::GameAudioFrame>();
  auto capture = media::captureProcessAudio(media::kLoopbackAllButTree, static_cast<std::uint32_t>(::getpid()),
                                            std::move(chunksTx), std::make_shared<media::GameAudioStats>());
  if (!capture) return base::Error{capture.error()};
  sound->capture_ = capture.take();
  auto feed = media::startSoundFeed(std::move(chunksRx), sound->source_);
  if (!feed) return base::Error{"game sound thread: " + feed.error()};
  sound->feed_ = feed.take();
  return sound;
}

GameSound::~GameSound() { stop(); }

// May be called again, and on a half-opened object: a missing capture and a feed that is not
// running are skipped.
void GameSound::stop() {
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
  // With the capture gone the chunks have no sender left and the feed ends.
  if (feed_.running()) feed_.joinUntil(std::chrono::seconds(1));
}

}  // namespace orvel::publish
