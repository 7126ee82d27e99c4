#include "qt_clip_player.hpp"

#include <QUrl>
#include <algorithm>

#include "sound/audio_file_player.hpp"
#include "sound/signal_wait.hpp"

namespace orvel::sound {

QtClipPlayer::QtClipPlayer(Clock& clock) : clock_(clock) {
  player_.setAudioOutput(&output_);
  QObject::connect(&player_, &QMediaPlayer::positionChanged, &player_, [this](qint64 position) {
    if (!starting_ && onPosition) onPosition(Millis(position));
  });
  QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &player_,
                   [this](QMediaPlayer::MediaStatus status) {
                     if (status == QMediaPlayer::EndOfMedia && onComplete) onComplete();
                   });
  QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_,
                   [this](QMediaPlayer::Error, const QString& text) { error_ = text; });
}

QCoro::Task<bool> QtClipPlayer::reach(std::uint64_t start, std::function<bool()> reached) {
  const WaitEnd end = co_await SignalWait(
      &lifetime_, [this, reached] { return error_.has_value() || reached(); },
      [this](std::function<void()> poke) {
        return std::vector{
            QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &player_, poke),
            QObject::connect(&player_, &QMediaPlayer::seekableChanged, &player_, poke),
            QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_, poke)};
      },
      clock_, kOpenLimit);
  if (end == WaitEnd::gone) co_return false;
  if (start != start_) co_return false;
  if (end == WaitEnd::late) throw PlaybackError("the file did not open in time");
  if (error_) throw PlaybackError(error_->toStdString());
  co_return true;
}

QCoro::Task<> QtClipPlayer::play(QString path, Millis position) {
  const std::uint64_t start = ++start_;
  starting_ = true;
  player_.stop();
  error_.reset();
  // A fresh load every time, so that the seek below lands on a player that is ready for it.
  player_.setSource(QUrl());
  player_.setSource(QUrl::fromLocalFile(path));
  if (!co_await reach(start, [this] { return player_.mediaStatus() == QMediaPlayer::LoadedMedia; }))
    co_return;
  if (position > Millis::zero()) {
    // The media player drops seeks until the paused pipeline says it can seek.
    player_.pause();
    if (!co_await reach(start, [this] { return player_.isSeekable(); })) co_return;
    starting_ = false;
    player_.setPosition(position.count());
  }
  starting_ = false;
  player_.play();
}

QCoro::Task<> QtClipPlayer::pause() {
  ++start_;
  starting_ = false;
  player_.pause();
  co_return;
}

QCoro::Task<> QtClipPlayer::resume() {
  player_.play();
  co_return;
}

QCoro::Task<> QtClipPlayer::seek(Millis position) {
  player_.setPosition(position.count());
  co_return;
}

QCoro::Task<> QtClipPlayer::stop() {
  ++start_;
  starting_ = false;
  player_.stop();
  co_return;
}

QCoro::Task<> QtClipPlayer::setVolume(double volume) {
  output_.setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
  co_return;
}

}  // namespace orvel::sound
