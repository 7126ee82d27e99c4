#pragma once

// The platform's file player: short sounds in low-latency mode through a sound effect that
// plays from memory, anything else through the media player.

#include <QObject>
#include <QSoundEffect>
#include <memory>

#include "app/platform/clock.hpp"
#include "app/sound/audio_file_player.hpp"
#include "app/sound/qt_clip_player.hpp"

namespace orvel::sound {

class QtAudioFilePlayer final : public AudioFilePlayer {
 public:
  explicit QtAudioFilePlayer(platform::Clock& clock);
  ~QtAudioFilePlayer() override;

  // Fails with a PlaybackError when there is no audio output or the file cannot be played.
  QCoro::Task<> play(QString path, double volume) override;
  void stop() override;
  void dispose() override;
  void setLowLatency(bool on) override { lowLatency_ = on; }

 private:
  QCoro::Task<> playEffect(QString path, double volume);

  QObject lifetime_;  // goes last: its end tells a pending play that the player is gone
  platform::Clock& clock_;
  bool lowLatency_ = false;
  std::unique_ptr<QSoundEffect> effect_;
  std::unique_ptr<QtClipPlayer> media_;
};

}  // namespace orvel::sound
