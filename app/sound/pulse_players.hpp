#pragma once

// The platform's players over the sound server directly: the cues' file player, which starts a
// short sound at once and plays it whole on the chosen output, and the voice messages' clip
// player with its position, pause, seek and end.

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/sound/audio_file_player.hpp"
#include "app/sound/voice_player.hpp"

namespace orvel::sound {

class PulseSound;
struct PcmSound;

class PulseAudioFilePlayer final : public AudioFilePlayer {
 public:
  // How long the sound server may take to start a sound.
  static constexpr platform::Millis kStartLimit{5000};

  explicit PulseAudioFilePlayer(platform::Clock& clock);
  ~PulseAudioFilePlayer() override;

  // Fails with a PlaybackError when the file cannot be read or the server does not play it.
  QCoro::Task<> play(QString path, double volume) override;
  void stop() override;
  void dispose() override { stop(); }
  void setLowLatency(bool on) override { lowLatency_ = on; }
  void setOutput(const std::optional<std::string>& sink) override { sink_ = sink; }

 private:
  QObject lifetime_;  // goes last: its end tells a pending play that the player is gone
  platform::Clock& clock_;
  bool lowLatency_ = false;
  std::optional<std::string> sink_;
  std::shared_ptr<PulseSound> sound_;
  std::unique_ptr<QObject> starting_;
};

class PulseClipPlayer final : public ClipPlayer {
 public:
  static constexpr platform::Millis kStartLimit{5000};
  static constexpr platform::Millis kPositionTick{100};

  explicit PulseClipPlayer(platform::Clock& clock);
  ~PulseClipPlayer() override;

  QCoro::Task<> play(QString path, platform::Millis position) override;
  QCoro::Task<> pause() override;
  QCoro::Task<> resume() override;
  QCoro::Task<> seek(platform::Millis position) override;
  QCoro::Task<> stop() override;
  QCoro::Task<> setVolume(double volume) override;

 private:
  QCoro::Task<> startAt(platform::Millis position, bool corked);
  void tellPositions();
  void stopSound();

  QObject lifetime_;
  platform::Clock& clock_;
  double volume_ = 1;
  bool paused_ = false;
  std::shared_ptr<const PcmSound> clip_;
  std::shared_ptr<PulseSound> sound_;
  std::unique_ptr<QObject> starting_;
  platform::Timer positions_;
};

}  // namespace orvel::sound
