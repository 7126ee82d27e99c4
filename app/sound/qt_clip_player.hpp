#pragma once

// Plays local audio files (the decoded voice messages) through the platform's media player,
// with position and completion events for the voice player.

#include <QAudioOutput>
#include <QMediaPlayer>
#include <memory>
#include <optional>

#include "app/platform/clock.hpp"
#include "app/sound/voice_player.hpp"

namespace orvel::sound {

class QtClipPlayer final : public sound::ClipPlayer {
 public:
  // How long a file may take to open before `play` gives up.
  static constexpr platform::Millis kOpenLimit{10000};

  explicit QtClipPlayer(platform::Clock& clock);

  // Completes once the file plays from `position`; fails with a PlaybackError when the file
  // cannot be opened or played.
  QCoro::Task<> play(QString path, platform::Millis position) override;
  QCoro::Task<> pause() override;
  QCoro::Task<> resume() override;
  QCoro::Task<> seek(platform::Millis position) override;
  QCoro::Task<> stop() override;
  QCoro::Task<> setVolume(double volume) override;

 private:
  // Waits for the player to reach a state or to fail; throws on failure or time-out, answers
  // false when the player went away or another play, a stop or a pause came meanwhile.
  QCoro::Task<bool> reach(std::uint64_t start, std::function<bool()> reached);

  // Each file gets a media player of its own: errors and states of the last file reach the
  // platform's player late, and would otherwise fail or end the next file's play.
  void renewPlayer();

  platform::Clock& clock_;
  std::optional<QString> error_;
  std::uint64_t start_ = 0;  // counts plays, stops and pauses: a newer one ends a pending play
  bool starting_ = false;    // no positions are told while a file is loading
  QAudioOutput output_;
  // The current file's player lives inside a scope of its own, after the output so that it goes
  // first. The scope's end tells a pending play that the player is gone (the media player itself
  // drops every connection before it goes).
  std::unique_ptr<QObject> playerScope_;
  QMediaPlayer* player_ = nullptr;
};

}  // namespace orvel::sound
