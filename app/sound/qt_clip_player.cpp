#include "app/sound/qt_clip_player.hpp"

#include <QUrl>
#include <algorithm>

#include "app/sound/audio_file_player.hpp"
#include "app/sound/signal_wait.hpp"

namespace orvel::sound {

QtClipPlayer::QtClipPlayer(platform::Clock& clock) : clock_(clock) {
  renewPlayer();
}

void QtClipPlayer::renewPlayer() {
  // The old player goes first: its end tells a play still waiting on it that it is over.
  player_ = nullptr;
  playerScope_.reset();
  error_.reset();
  playerScope_ = std::make_unique<QObject>();
  auto* player = new QMediaPlayer(playerScope_.get());
  player_ = player;
  player->setAudioOutput(&output_);
  QObject::connect(player, &QMediaPlayer::positionChanged, player, [this](qint64 position) {
    if (!starting_ && onPosition) onPosition(platform::Millis(position));
  });
  QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player,
                   [this](QMediaPlayer::MediaStatus status) {
                     if (status == QMediaPlayer::EndOfMedia && onComplete) onComplete();
                   });
  QObject::connect(player, &QMediaPlayer::errorOccurred, player,
                   [this](QMediaPlayer::Error, const QString& text) { error_ = text; });
}

QCoro::Task<bool> QtClipPlayer::reach(std::uint64_t start, std::function<bool()> reached) {
  // Waits on this file's player: a newer play replaces it, which ends the wait as gone.
  QMediaPlayer* player = player_;
  const WaitEnd end = co_await SignalWait(
      playerScope_.get(), [this, reached] { return error_.has_value() || (player_ && reached()); },
      [player](std::function<void()> poke) {
        return std::vector{
            QObject::connect(player, &QMediaPlayer::mediaStatusChanged, player, poke),
            QObject::connect(player, &QMediaPlayer::seekableChanged, player, poke),
            QObject::connect(player, &QMediaPlayer::errorOccurred, player, poke)};
      },
      clock_, kOpenLimit);
  if (end == WaitEnd::gone) co_return false;
  if (start != start_) co_return false;
  if (end == WaitEnd::late) throw PlaybackError("the file did not open in time");
  if (error_) throw PlaybackError(error_->toStdString());
  co_return true;
}

QCoro::Task<> QtClipPlayer::play(QString path, platform::Millis position) {
  const std::uint64_t start = ++start_;
  starting_ = true;
  // A fresh player every time, so that the seek below lands on a player that is ready for it.
  renewPlayer();
  player_->setSource(QUrl::fromLocalFile(path));
  if (!co_await reach(start, [this] { return player_->mediaStatus() == QMediaPlayer::LoadedMedia; }))
    co_return;
  if (position > platform::Millis::zero()) {
    // The media player drops seeks until the paused pipeline says it can seek.
    player_->pause();
    if (!co_await reach(start, [this] { return player_->isSeekable(); })) co_return;
    starting_ = false;
    player_->setPosition(position.count());
  }
  starting_ = false;
  player_->play();
}

QCoro::Task<> QtClipPlayer::pause() {
  ++start_;
  starting_ = false;
  player_->pause();
  co_return;
}

QCoro::Task<> QtClipPlayer::resume() {
  player_->play();
  co_return;
}

QCoro::Task<> QtClipPlayer::seek(platform::Millis position) {
  player_->setPosition(position.count());
  co_return;
}

QCoro::Task<> QtClipPlayer::stop() {
  ++start_;
  starting_ = false;
  player_->stop();
  co_return;
}

QCoro::Task<> QtClipPlayer::setVolume(double volume) {
  output_.setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
  co_return;
}

}  // namespace orvel::sound
