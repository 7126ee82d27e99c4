#include "app/sound/qt_audio_file_player.hpp"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QUrl>

#include "app/sound/signal_wait.hpp"

namespace orvel::sound {

QtAudioFilePlayer::QtAudioFilePlayer(platform::Clock& clock) : clock_(clock) {}

QtAudioFilePlayer::~QtAudioFilePlayer() {
  dispose();
}

QCoro::Task<> QtAudioFilePlayer::play(QString path, double volume) {
  // Without an output the platform plays into nothing and says so only on its console.
  if (QMediaDevices::audioOutputs().isEmpty()) throw PlaybackError("no audio output");
  if (lowLatency_) {
    co_await playEffect(std::move(path), volume);
    co_return;
  }
  if (!media_) media_ = std::make_unique<QtClipPlayer>(clock_);
  co_await media_->setVolume(volume);
  co_await media_->play(std::move(path), platform::Millis::zero());
}

QCoro::Task<> QtAudioFilePlayer::playEffect(QString path, double volume) {
  if (!effect_) effect_ = std::make_unique<QSoundEffect>();
  QSoundEffect* effect = effect_.get();
  effect->setVolume(static_cast<float>(volume));
  const QUrl source = QUrl::fromLocalFile(path);
  if (effect->source() != source) effect->setSource(source);
  // Queued until the samples are loaded, then played.
  effect->play();
  const WaitEnd end = co_await SignalWait(
      &lifetime_, [effect] { return effect->status() != QSoundEffect::Loading; },
      [effect](std::function<void()> poke) {
        return std::vector{
            QObject::connect(effect, &QSoundEffect::statusChanged, effect, std::move(poke))};
      },
      clock_, QtClipPlayer::kOpenLimit);
  if (end == WaitEnd::gone) co_return;
  // Disposed meanwhile, the effect is gone and the wait ran out: nothing of it is touched.
  if (end == WaitEnd::late) throw PlaybackError("the sound did not load in time");
  if (effect->status() == QSoundEffect::Error) throw PlaybackError("the sound did not load");
}

void QtAudioFilePlayer::stop() {
  if (effect_) effect_->stop();
  if (media_) media_->stop();
}

void QtAudioFilePlayer::dispose() {
  effect_.reset();
  media_.reset();
}

}  // namespace orvel::sound
