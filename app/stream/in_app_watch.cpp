/*
 * Runs the viewer of one stream inside the app and keeps the single current viewer for the shell.
 * A hello message makes `join` connect the room; from then on a repeating tick reads the figures,
 * and a growing frame count is what proves that a picture arrives. When none does, a timer first
 * resubscribes and then reports the stream as not reaching. Answers to the controller leave
 * through `deliver`, which posts them to the event loop. Every end passes through `stop`, which
 * can't be undone, and the room is released once, after any connect in flight. A watch must be
 * owned by a `shared_ptr`.
 */
#include "app/stream/in_app_watch.hpp"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/log/logging.hpp"

namespace orvel::stream {

namespace {

const log::Logger& inappLog() {
  static const log::Logger log("stream.inapp");
  return log;
}

// NaN passes through `std::clamp` unchanged, so callers have to sort it out first.
double clampedVolume(double volume) {
  return std::clamp(volume, 0.0, 1.0);
}

}  // namespace

InAppWatch::InAppWatch(std::shared_ptr<StreamRoom> room, Hooks hooks, platform::Clock& clock)
    : room_(std::move(room)), hooks_(std::move(hooks)), clock_(clock) {}

InAppWatch::~InAppWatch() = default;

void InAppWatch::notify() {
  emit changed();
}

// Messages reach the controller after the current event, never inside its own call.
void InAppWatch::deliver(proto::FromWatch message) {
  // Checked here and again when the posted call runs, since `close` may come between the two.
  // `stopped_` is not checked, so the last lines from `finish` still go out after the watch has
  // stopped.
  if (closedByApp_) return;
  QTimer::singleShot(0, this, [this, message = std::move(message)] {
    if (!closedByApp_ && hooks_.message) hooks_.message(message);
  });
}

// --- the controller's side -----------------------------------------------------------------------

void InAppWatch::send(const proto::ToWatch& message) {
  if (stopped_) return;
  if (const auto* hello = std::get_if<proto::ToWatchHello>(&message)) {
    // Only the first hello joins; a second would connect the same room again.
    if (helloSeen_) return;
    helloSeen_ = true;
    join(*hello);
  } else if (const auto* prefs = std::get_if<proto::ToWatchPrefs>(&message)) {
    showStats_ = prefs->showStats;
    // A NaN volume means no change here, while in a hello it means full volume.
    if (!std::isnan(prefs->volume)) volume_ = clampedVolume(prefs->volume);
    applyVolume();
    notify();
  } else if (std::holds_alternative<proto::ToWatchEnded>(message)) {
    streamEnded();
  } else if (std::holds_alternative<proto::ToWatchStop>(message)) {
    finish("stop");
  }
}

QCoro::Task<> InAppWatch::show() {
  if (stopped_ || !hidden_) co_return;
  // Cleared before `repause`, which works out the pause from the flags.
  hidden_ = false;
  repause("the viewer hidden");
  if (hooks_.shown) hooks_.shown(this);
  notify();
}

QCoro::Task<> InAppWatch::close() {
  // Set first, so messages already posted are dropped too. A volume still waiting to be saved is
  // lost with them, unlike in `finish`.
  closedByApp_ = true;
  stop();
  co_return;
}

// Holds the watch alive until the connect returns, even if everyone else has let go of it.
// `stopped_` and the phase are read again afterwards, because a stop or the stream's end may have
// come meanwhile.
QCoro::Task<> InAppWatch::join(proto::ToWatchHello hello) {
  auto self = shared_from_this();
  streamer_ = hello.streamer;
  title_ = hello.title;
  showStats_ = hello.showStats;
  volume_ = std::isnan(hello.volume) ? 1.0 : clampedVolume(hello.volume);
  applyVolume();
  notify();
  // While this is set `releaseRoom` does nothing, so a stop can't dispose of a room that is still
  // connecting.
  connecting_ = true;
  inappLog().info("stream room: joining");
  // Listening starts before the connect, so events raised during it are not missed.
  room_->listen([weak = weak_from_this()](const StreamRoomEvent& event) {
    if (auto watch = weak.lock()) watch->onRoomEvent(event);
  });
  try {
    auto connecting = room_->connect(hello.url, hello.token);
    co_await std::move(connecting);
  } catch (const std::exception& error) {
    // Cleared before `finish`, or the release inside `stop` would be skipped.
    connecting_ = false;
    inappLog().warning("stream room did not connect: " + log::errorTypeName(error));
    finish("failed");
    // Needed when the watch had already stopped during the connect: `finish` then returns early
    // and releases nothing.
    releaseRoom();
    co_return;
  }
  connecting_ = false;
  if (stopped_) {
    releaseRoom();
    co_return;
  }
  joined_ = true;
  inappLog().info("stream room joined");
  // The stream ended during the connect: no ticks are needed, and the end timer closes the watch.
  if (phase_ == InAppPhase::ended) co_return;
  tick_ = clock_.startRepeating(kTick, [this] { tick(); });
  // Has to follow `joined_`, without which the timer is not armed.
  armNoPicture();
}

// --- figures -------------------------------------------------------------------------------------

void InAppWatch::tick() {
  // A reading slower than the tick makes later ticks skip, so two readings never overlap.
  if (tickRunning_ || stopped_) return;
  runTick();
}

QCoro::Task<> InAppWatch::runTick() {
  auto self = shared_from_this();
  tickRunning_ = true;
  std::optional<proto::FromWatchStatus> figures;
  try {
    auto reading = room_->stats();
    figures = co_await std::move(reading);
  } catch (const std::exception& error) {
    inappLog().fine("stream stats failed: " + log::errorTypeName(error));
  }
  // Cleared before any return below, otherwise no later tick would run.
  tickRunning_ = false;
  if (stopped_ || phase_ == InAppPhase::ended) co_return;
  // Once frames have been counted, a failed or empty reading sends nothing rather than a status
  // without size or rate. Before the first frame such a status does go out.
  if (!figures && framesBefore_ + framesNow_ > 0) co_return;
  if (figures) {
    // Example: with 300 frames counted, a reading of 20 moves 300 to `framesBefore_`; `framesNow_`
    // becomes 20 and the total 320.
    if (figures->frames < framesNow_) {
      // The counter started again: what it had counted is kept.
      framesBefore_ += framesNow_;
      framesNow_ = 0;
    }
    if (figures->frames > framesNow_) {
      framesNow_ = figures->frames;
      newPicture();
    }
  }
  proto::FromWatchStatus status;
  if (figures) {
    status.width = figures->width;
    status.height = figures->height;
    status.fps = figures->fps;
    status.kbps = figures->kbps;
    status.codec = figures->codec;
  }
  status.freezes = 0;
  status.frames = framesBefore_ + framesNow_;
  deliver(status);
  lastStatus_ = status;
  notify();
}

// A growing frame count allows one new resubscribe and brings a watch back from not reaching. The
// phase has to change before the timer is armed, because `armNoPicture` refuses in `notReaching`.
void InAppWatch::newPicture() {
  resubscribedOnce_ = false;
  if (phase_ == InAppPhase::connecting) inappLog().info("stream: first picture");
  if (phase_ == InAppPhase::connecting || phase_ == InAppPhase::notReaching)
    phase_ = InAppPhase::showing;
  armNoPicture();
}

// Cancels first, so a call that ends in an early return leaves no timer running. Nothing is timed
// while the video is paused, as no picture is expected then.
void InAppWatch::armNoPicture() {
  noPicture_.cancel();
  if (!joined_ || stopped_ || background_ || hidden_) return;
  if (phase_ != InAppPhase::connecting && phase_ != InAppPhase::showing) return;
  noPicture_ = clock_.start(kNoPicture, [this] { noPicture(); });
}

// Works in two steps. If frames stop at 0 s, it resubscribes at 8 s and gives up at 16 s; a
// subscription event at 9 s moves the second step to 17 s. Only a new frame resets the steps.
void InAppWatch::noPicture() {
  if (stopped_ || background_ || hidden_) return;
  if (phase_ != InAppPhase::connecting && phase_ != InAppPhase::showing) return;
  if (!resubscribedOnce_) {
    resubscribedOnce_ = true;
    inappLog().warning("stream: no picture for 8 s; resubscribing once");
    // Armed before the resubscribe starts, so the second step comes even if that call fails or
    // hangs.
    armNoPicture();
    [](std::shared_ptr<InAppWatch> self) -> QCoro::Task<> {
      try {
        auto again = self->room_->resubscribeVideo();
        co_await std::move(again);
      } catch (const std::exception& error) {
        inappLog().fine("resubscribe failed: " + log::errorTypeName(error));
      }
    }(shared_from_this());
    return;
  }
  inappLog().warning("stream: still no picture; not reaching this device");
  phase_ = InAppPhase::notReaching;
  notify();
}

// --- the room ------------------------------------------------------------------------------------

void InAppWatch::onRoomEvent(const StreamRoomEvent& event) {
  if (stopped_) return;
  if (const auto* video = std::get_if<StreamVideoSubscribed>(&event)) {
    // The count so far is set aside, so the reported total does not drop when the new subscription
    // starts from 0.
    framesBefore_ += framesNow_;
    framesNow_ = 0;
    video_ = video->video;
    inappLog().fine("screen share subscribed");
    armNoPicture();
    notify();
  } else if (std::holds_alternative<StreamVideoUnsubscribed>(event)) {
    video_.reset();
    inappLog().fine("screen share unsubscribed");
    notify();
  } else if (std::holds_alternative<StreamAudioSubscribed>(event)) {
    // Sets the volume again for audio that has just arrived, so an earlier choice or mute applies
    // to it.
    applyVolume();
  } else if (const auto* end = std::get_if<StreamRoomDisconnected>(&event)) {
    // A disconnect after the end is no failure: the end timer still closes the watch with "ended".
    if (phase_ == InAppPhase::ended) return;
    if (end->roomDeleted) {
      inappLog().info("stream room deleted: the stream ended");
      streamEnded();
    } else {
      inappLog().warning("stream room lost");
      finish("failed");
    }
  }
}

// Reached from the controller's message and from the room's deletion, often both; `ended_` keeps
// the second from restarting the 4000 ms for which the viewer still shows the end.
void InAppWatch::streamEnded() {
  if (ended_) return;
  ended_ = true;
  phase_ = InAppPhase::ended;
  noPicture_.cancel();
  tick_.cancel();
  end_ = clock_.start(kEndDelay, [this] { finish("ended"); });
  notify();
}

// --- the viewer's side ---------------------------------------------------------------------------

void InAppWatch::userClose() {
  if (phase_ == InAppPhase::notReaching)
    finish("no_picture");
  else if (phase_ == InAppPhase::ended)
    finish("ended");
  else
    finish("user");
}

void InAppWatch::hide() {
  if (stopped_ || hidden_) return;
  hidden_ = true;
  repause("the viewer hidden");
  if (hooks_.shown) hooks_.shown(this);
  notify();
}

void InAppWatch::setBackground(bool background) {
  if (stopped_ || background == background_) return;
  background_ = background;
  repause("in the background");
  notify();
}

void InAppWatch::setVolume(double volume) {
  if (stopped_ || std::isnan(volume)) return;
  volume_ = clampedVolume(volume);
  // Raising the volume unmutes; setting it to 0 leaves the mute as it is.
  if (volume_ > 0) muted_ = false;
  applyVolume();
  // The report waits 400 ms and reads `volume_` when the timer fires, so it carries the value at
  // that moment. `finish` sends it early if the watch closes first.
  volumeSave_ = clock_.start(
      kVolumeSave, [this] { deliver(proto::FromWatchVolume{static_cast<float>(volume_)}); });
  notify();
}

// `volume_` stays untouched, so unmuting returns to the old level; the controller is not told of a
// mute.
void InAppWatch::setMuted(bool muted) {
  if (stopped_ || muted == muted_) return;
  muted_ = muted;
  applyVolume();
  notify();
}

void InAppWatch::setShowStats(bool on) {
  if (stopped_ || on == showStats_) return;
  showStats_ = on;
  // Only a change made in the viewer is reported; one that came through `send` is not echoed.
  deliver(proto::FromWatchStats{on});
  notify();
}

void InAppWatch::applyVolume() {
  if (stopped_) return;
  room_->setAudioVolume(muted_ ? 0.0 : volume_);
}

// Background and hidden are two reasons for one pause, and the room is switched only when the
// combined state changes. A viewer shown again while the app is in the background stays paused.
void InAppWatch::repause(const char* cause) {
  const bool paused = background_ || hidden_;
  if (paused == videoPaused_) return;
  videoPaused_ = paused;
  if (paused) {
    inappLog().info(std::string("stream video paused: ") + cause);
    noPicture_.cancel();
  } else {
    inappLog().info("stream video back");
    // Gives the returning video a full 8 s to deliver a frame.
    armNoPicture();
  }
  [](std::shared_ptr<InAppWatch> self, bool on) -> QCoro::Task<> {
    try {
      auto switching = self->room_->setVideoEnabled(on);
      co_await std::move(switching);
    } catch (const std::exception& error) {
      inappLog().fine("video pause: " + log::errorTypeName(error));
    }
  }(shared_from_this(), !paused);
}

// --- the end -------------------------------------------------------------------------------------

void InAppWatch::finish(const std::string& reason) {
  if (stopped_) return;
  // A volume not yet reported goes out before the closed line. This must come before `stop`, which
  // cancels the timer.
  if (volumeSave_.active()) {
    volumeSave_.cancel();
    deliver(proto::FromWatchVolume{static_cast<float>(volume_)});
  }
  inappLog().info("in-app viewer closed: " + reason);
  deliver(proto::FromWatchClosed{reason});
  stop();
}

void InAppWatch::stop() {
  if (stopped_) return;
  // Set before the hooks run, so calls they make back into the watch do nothing.
  stopped_ = true;
  tick_.cancel();
  noPicture_.cancel();
  end_.cancel();
  volumeSave_.cancel();
  video_.reset();
  room_->stopListening();
  // Called directly because `applyVolume` does nothing once `stopped_` is set.
  room_->setAudioVolume(0);
  releaseRoom();
  if (hooks_.closed) hooks_.closed(this);
  notify();
}

void InAppWatch::releaseRoom() {
  // A connect in flight keeps the room: the join releases it when the connect returns.
  if (roomReleased_ || connecting_) return;
  roomReleased_ = true;
  // Takes only the room, so a slow disposal does not keep the watch alive.
  [](std::shared_ptr<StreamRoom> room) -> QCoro::Task<> {
    try {
      auto disposing = room->dispose();
      co_await std::move(disposing);
    } catch (const std::exception& error) {
      inappLog().fine("stream room dispose failed: " + log::errorTypeName(error));
    }
  }(room_);
}

// --- the host ------------------------------------------------------------------------------------

InAppWatchHost::InAppWatchHost(RoomFactory rooms, platform::Clock& clock)
    : rooms_(std::move(rooms)), clock_(clock) {}

WatchOpener InAppWatchHost::opener() {
  // The opener refers to the host directly, so the host must outlive it.
  return [this](std::int64_t streamer, std::function<void(const proto::FromWatch&)> onMessage,
                std::function<void()>) -> QCoro::Task<std::shared_ptr<WatchView>> {
    // The in-app watch ends only through its closed line: the gone callback is not used.
    std::shared_ptr<WatchView> view = make(streamer, std::move(onMessage));
    co_return view;
  };
}

std::shared_ptr<InAppWatch> InAppWatchHost::make(
    std::int64_t streamer, std::function<void(const proto::FromWatch&)> onMessage) {
  InAppWatch::Hooks hooks;
  hooks.message = std::move(onMessage);
  // The caller holds a reference to the watch too, so the watch may outlive the host; the hooks
  // then do nothing.
  QPointer<InAppWatchHost> self(this);
  hooks.closed = [self](InAppWatch* watch) {
    if (self) self->closed(watch);
  };
  hooks.shown = [self](InAppWatch* watch) {
    if (self && watch == self->current_.get()) emit self->changed();
  };
  auto watch = std::make_shared<InAppWatch>(rooms_(streamer), std::move(hooks), clock_);
  // The earlier watch is let go here, not stopped. Its later hooks are ignored because it is no
  // longer current.
  current_ = watch;
  emit changed();
  return watch;
}

InAppWatch* InAppWatchHost::current() const {
  return current_ && !current_->hidden() ? current_.get() : nullptr;
}

void InAppWatchHost::closed(InAppWatch* watch) {
  if (watch != current_.get()) return;
  // Kept until the turn ends: the watch may be in its own call.
  auto old = std::move(current_);
  QTimer::singleShot(0, this, [old] {});
  // `current_` is already empty here, so receivers of the signal find no watch.
  emit changed();
}

}  // namespace orvel::stream
