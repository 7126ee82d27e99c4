#pragma once

// The game sound of the publisher: everything the sound server plays except this process's own
// tree, fed into an audio source for the room (media's sound feed).

#include <memory>

#include "base/result.hpp"
#include "media/game_audio.hpp"
#include "media/live_thread.hpp"
#include "rtc/media.hpp"

namespace orvel::publish {

class GameSound {
 public:
  // Blocks while the sound server answers (about 5 s at most).
  static base::Result<std::unique_ptr<GameSound>> open();
  ~GameSound();  // stops

  std::shared_ptr<rtc::NativeAudioSource> source() const { return source_; }
  // The capture, then the feed (at most a second each).
  void stop();

 private:
  GameSound() = default;

  std::shared_ptr<rtc::NativeAudioSource> source_;
  std::unique_ptr<media::GameAudioCapture> capture_;
  media::LiveThread feed_;
};

}  // namespace orvel::publish
