/*
 * Plays WAV files through a `PulseSound` made anew for each start, after the old one is stopped.
 * Both players wait for the start in `started`, watching a throwaway `starting_` object: a change
 * of its name means that an answer came, its destruction that the start no longer matters. The
 * clip player keeps the decoded clip, so a seek is a new sound from another frame, and it reports
 * positions from a repeating timer while not paused.
 */
#include "app/sound/pulse_players.hpp"

#include "app/sound/pulse_sound.hpp"
#include "app/sound/signal_wait.hpp"

namespace orvel::sound {

namespace {

// Starts the sound and waits until it plays; throws PlaybackError when it does not. Answers
// false, touching nothing, when `starting` goes first (a newer play, a stop, the player's end).
QCoro::Task<bool> started(std::shared_ptr<PulseSound> sound, QObject* starting, platform::Clock& clock,
                          platform::Millis limit) {
  auto error = std::make_shared<std::optional<std::string>>();
  auto done = std::make_shared<bool>(false);
  sound->onStarted = [starting, error, done](std::optional<std::string> why) {
    *error = std::move(why);
    *done = true;
    // The result is stored before the name changes, as that change wakes the wait, which reads it.
    starting->setObjectName(QStringLiteral("started"));
  };
  sound->start();
  // Named, not a temporary of the co_await: g++ 12 destroys those twice, and these lambdas hold
  // shared state.
  SignalWait wait(
      starting, [done] { return *done; },
      [starting](std::function<void()> poke) {
        return std::vector{QObject::connect(starting, &QObject::objectNameChanged, starting,
                                            [poke](const QString&) { poke(); })};
      },
      clock, limit);
  const WaitEnd end = co_await std::move(wait);
  if (end == WaitEnd::gone) co_return false;
  if (end == WaitEnd::late) throw PlaybackError("the sound did not start in time");
  if (*error) throw PlaybackError(**error);
  co_return true;
}

}  // namespace

// --- cues ------------------------------------------------------------------------------------

PulseAudioFilePlayer::PulseAudioFilePlayer(platform::Clock& clock) : clock_(clock) {}

PulseAudioFilePlayer::~PulseAudioFilePlayer() {
  stop();
}

QCoro::Task<> PulseAudioFilePlayer::play(QString path, double volume) {
  // Read before the stop: a file that cannot be read leaves the current sound playing.
  auto sound = std::make_shared<const PcmSound>(readWav(path));
  stop();
  PulseSound::Options options;
  options.sink = sink_;
  options.volume = volume;
  options.whole = lowLatency_;
  sound_ = std::make_shared<PulseSound>(std::move(sound), std::move(options), &lifetime_);
  starting_ = std::make_unique<QObject>();
  auto starting = started(sound_, starting_.get(), clock_, kStartLimit);
  // The answer false is dropped: being replaced or stopped is no failure of this play.
  co_await std::move(starting);
}

void PulseAudioFilePlayer::stop() {
  // The sound stops before `starting_` goes: its `onStarted` holds a bare pointer to that object,
  // and a stopped sound no longer calls it.
  if (sound_) sound_->stop();
  sound_.reset();
  starting_.reset();
}

// --- voice messages --------------------------------------------------------------------------

PulseClipPlayer::PulseClipPlayer(platform::Clock& clock) : clock_(clock) {}

PulseClipPlayer::~PulseClipPlayer() {
  stopSound();
}

void PulseClipPlayer::stopSound() {
  positions_.cancel();
  if (sound_) sound_->stop();
  sound_.reset();
  starting_.reset();
}

QCoro::Task<> PulseClipPlayer::startAt(platform::Millis position, bool corked) {
  stopSound();
  if (!clip_) co_return;
  PulseSound::Options options;
  options.volume = volume_;
  // At 48000 Hz a position of 1500 ms is frame 72000.
  options.fromFrame = static_cast<std::size_t>(position.count()) * clip_->rate / 1000;
  options.corked = corked;
  sound_ = std::make_shared<PulseSound>(clip_, std::move(options), &lifetime_);
  sound_->onEnded = [this] {
    positions_.cancel();
    if (onComplete) onComplete();
  };
  starting_ = std::make_unique<QObject>();
  auto starting = started(sound_, starting_.get(), clock_, kStartLimit);
  // False may mean that the player is gone, so no member is touched after it.
  if (!co_await std::move(starting)) co_return;
  // A pause may have come during the wait; `resume` then starts the ticks.
  if (!paused_) tellPositions();
}

void PulseClipPlayer::tellPositions() {
  positions_ = clock_.startRepeating(kPositionTick, [this, sound = sound_] {
    if (onPosition) onPosition(platform::Millis(sound->positionMs()));
  });
}

QCoro::Task<> PulseClipPlayer::play(QString path, platform::Millis position) {
  stopSound();
  clip_ = std::make_shared<const PcmSound>(readWav(path));
  paused_ = false;
  auto starting = startAt(position, false);
  co_await std::move(starting);
}

QCoro::Task<> PulseClipPlayer::pause() {
  paused_ = true;
  positions_.cancel();
  if (sound_) sound_->setCorked(true);
  co_return;
}

QCoro::Task<> PulseClipPlayer::resume() {
  if (!sound_) co_return;
  paused_ = false;
  sound_->setCorked(false);
  tellPositions();
  co_return;
}

QCoro::Task<> PulseClipPlayer::seek(platform::Millis position) {
  // A paused clip is started corked, so that it stays silent at the new position until `resume`.
  auto starting = startAt(position, paused_);
  co_await std::move(starting);
}

QCoro::Task<> PulseClipPlayer::stop() {
  // `clip_` stays, so a later seek can start it again.
  stopSound();
  co_return;
}

QCoro::Task<> PulseClipPlayer::setVolume(double volume) {
  // Kept for the sounds that later starts make.
  volume_ = volume;
  if (sound_) sound_->setVolume(volume);
  co_return;
}

}  // namespace orvel::sound
