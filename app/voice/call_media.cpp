// The call's microphone gate, push-to-talk, mute and deafen, its voice_state reports, the
// senders' levels and the cameras: the second half of CallController.

#include <cstdlib>

#include "app/log/logging.hpp"
#include "app/voice/call_controller.hpp"

namespace orvel::voice {

namespace {

const log::Logger& callLog() {
  static const log::Logger log("call");
  return log;
}

std::string cameraMessage(CameraProblem problem) {
  switch (problem) {
    case CameraProblem::notFound:
      return "No camera found";
    case CameraProblem::refused:
      return "Camera permission refused";
    case CameraProblem::busy:
      return "Camera already in use";
    case CameraProblem::failed:
      return "Could not start the camera";
    case CameraProblem::notAllowed:
      return "This server does not allow cameras yet";
  }
  return "Could not start the camera";
}

// Keeps the part after the first dot, so "a.b" gives "b". Without a dot, find returns npos, and
// npos + 1 wraps to 0, so the whole text is kept.
std::string problemName(CameraProblem problem) {
  const std::string text = cameraProblemText(problem);
  return text.substr(text.find('.') + 1);
}

}  // namespace

// --- the microphone gate --------------------------------------------------------------------

bool CallController::transmitting() const {
  if (phase_ != CallPhase::connected || muted_ || deafened_) return false;
  switch (mode_) {
    case settings::PttMode::open:
    case settings::PttMode::voiceActivity:
      return true;
    case settings::PttMode::pushToTalk:
      return pttHeld_;
    case settings::PttMode::pushToMute:
      return !pttHeld_;
  }
  return true;
}

// Brings the microphone track in line with transmitting(). Every change of mode, key, mute or
// deafen here ends in this call, and it is cheap to repeat because an unchanged gate returns
// early.
void CallController::applyGate() {
  if (phase_ != CallPhase::connected) return;
  const bool gate = transmitting();
  if (micApplied_ == gate) return;
  // Recorded before the transport answers, so a second call with the same gate does not send the
  // request again while the first is under way.
  micApplied_ = gate;
  const std::int64_t generation = ++micGeneration_;
  // The lambda captures nothing and takes its values as parameters: those are copied into the
  // coroutine's frame, while captures would die with the lambda object at the end of this
  // statement.
  [](CallController* self, std::shared_ptr<bool> alive, bool gate,
     std::int64_t generation) -> QCoro::Task<> {
    bool failed = false;
    try {
      co_await self->transport_.setMicEnabled(gate);
    } catch (const std::exception& error) {
      callLog().warning("setMicEnabled failed: " + log::errorTypeName(error));
      failed = true;
    }
    // The shared flag is read before self is touched, since the controller may be gone after the
    // wait. An older request's result is dropped too: with requests 4 and 5 under way, only 5 may
    // set micFailed_.
    if (!*alive || generation != self->micGeneration_) co_return;
    if (failed) {
      // Forgetting the applied value lets the next applyGate() try again even when the gate is the
      // same as before.
      self->micApplied_.reset();
      if (!self->micFailed_) {
        self->micFailed_ = true;
        self->notify();
      }
    } else if (self->micFailed_) {
      self->micFailed_ = false;
      self->notify();
    }
  }(this, alive_, gate, generation);
}

void CallController::setMode(settings::PttMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  applyGate();
  notify();
}

// With a delay of 200 ms, a release at 0 leaves pttHeld_ true and the gate open until 200. A press
// at 150 cancels that release, with no cue and no gap in the sound.
void CallController::setPttHeld(bool held, bool now) {
  if (held && releaseTimer_.active()) {
    // Pressed again within the tail: the key never counted as released.
    releaseTimer_.cancel();
    return;
  }
  // Only push-to-talk has a tail. In other modes, with a zero delay or with `now`, the release
  // falls through and takes effect at once, ending a tail already running.
  if (!held && !now && pttHeld_ && mode_ == settings::PttMode::pushToTalk &&
      pttReleaseDelay_ > platform::Millis(0)) {
    // A repeated release does not restart the tail, so it still ends at the time set by the first
    // one.
    if (!releaseTimer_.active())
      releaseTimer_ = clock_.start(pttReleaseDelay_, [this] { setKeyState(false); });
    return;
  }
  releaseTimer_.cancel();
  setKeyState(held);
}

// The one step behind presses, immediate releases and the tail's timer. The key is tracked in
// every phase and mode, but the cue sounds only for push-to-talk in a connected call.
void CallController::setKeyState(bool held) {
  if (held == pttHeld_) return;
  pttHeld_ = held;
  if (mode_ == settings::PttMode::pushToTalk && phase_ == CallPhase::connected)
    deps_.cue(held ? sound::Cue::pttOn : sound::Cue::pttOff);
  applyGate();
  notify();
}

// Ends a running tail as a release without cue, gate update or notify, so the caller has to see to
// those. A key still held down has no timer and stays held.
void CallController::dropPendingRelease() {
  if (!releaseTimer_.active()) return;
  releaseTimer_.cancel();
  pttHeld_ = false;
}

// --- mute and deafen ------------------------------------------------------------------------

void CallController::setMuted(bool muted) {
  // Taken before the change, because the cue follows the effective mute: muting while already
  // deafened is reported but makes no sound.
  const bool was = effectiveMute();
  muted_ = muted;
  stateChange(was, true);
}

void CallController::setDeafened(bool deafened) {
  if (deafened == deafened_) return;
  const bool was = effectiveMute();
  deafened_ = deafened;
  transport_.setPlaybackEnabled(!deafened);
  // Deafening an unmuted user also changes the effective mute, so the mute cue is held back here
  // and only the deafen cue below is heard.
  stateChange(was, false);
  if (phase_ != CallPhase::idle) deps_.cue(deafened ? sound::Cue::deafened : sound::Cue::undeafened);
}

void CallController::stateChange(bool wasMuted, bool withCue) {
  if (phase_ != CallPhase::idle) {
    report();
    if (withCue && effectiveMute() != wasMuted)
      deps_.cue(effectiveMute() ? sound::Cue::muted : sound::Cue::unmuted);
  }
  applyGate();
  notify();
}

// Clears both flags before reporting, so the server gets one voice_state instead of two. From
// muted and deafened, both changes are true and only the undeafened cue plays.
void CallController::setMuteDeafen() {
  const bool wasMuted = effectiveMute();
  const bool wasDeafened = deafened_;
  muted_ = false;
  if (deafened_) {
    deafened_ = false;
    transport_.setPlaybackEnabled(true);
  }
  if (phase_ != CallPhase::idle) {
    const bool muteChanged = effectiveMute() != wasMuted;
    const bool deafenChanged = deafened_ != wasDeafened;
    if (muteChanged || deafenChanged) report();
    if (deafenChanged)
      deps_.cue(sound::Cue::undeafened);
    else if (muteChanged)
      deps_.cue(sound::Cue::unmuted);
  }
  applyGate();
  notify();
}

void CallController::onMutedBy(const proto::ServerMutedBy& mutedBy) {
  if (phase_ == CallPhase::idle) return;
  message_ = deps_.userName(mutedBy.by) + " muted your microphone.";
  if (!muted_ && !deafened_) {
    setMuted(true);
    return;
  }
  // The user is already deafened, so the effective mute, the report and the gate stay as they are.
  // The flag matters later: undeafening then leaves the microphone muted.
  if (!muted_) muted_ = true;
  notify();
}

// --- reports and levels ---------------------------------------------------------------------

void CallController::report() {
  // Returning before lastReportedLevelled_ is updated keeps a held value counted as not yet sent.
  if (holdReports_) return;
  if (levelled_ != lastReportedLevelled_)
    callLog().info("levelled report: " + (levelled_ ? std::to_string(*levelled_) : "none"));
  lastReportedLevelled_ = levelled_;
  proto::ClientVoiceState state;
  state.muted = effectiveMute();
  state.deafened = deafened_;
  state.camera = cameraOn_;
  if (levelled_) state.levelled = *levelled_;
  deps_.send(state);
}

void CallController::setLevelled(std::optional<int> value) {
  levelled_ = value;
  levelledRule();
}

// At most one report of the levelled value each 10 s, and only for a move of 2 dB or more.
void CallController::levelledRule() {
  // A value that arrives during the gap is not lost: the timer calls this again, and it compares
  // whatever levelled_ holds by then.
  if (phase_ != CallPhase::connected || holdReports_ || levelledTimer_.active()) return;
  if (levelled_ == lastReportedLevelled_) return;
  // The comparison is with the last value sent, so small steps add up: after a report of -20, -21
  // waits and -22 goes out. Gaining or losing a value altogether is reported whatever its size.
  if (levelled_ && lastReportedLevelled_ && std::abs(*levelled_ - *lastReportedLevelled_) < 2) return;
  report();
  levelledTimer_ = clock_.start(kLevelledGap, [this] { levelledRule(); });
}

void CallController::onVoiceState(const proto::ServerVoiceState& state) {
  const auto before = senderLevels_;
  if (state.levelled)
    senderLevels_[state.user] = static_cast<int>(*state.levelled);
  else
    senderLevels_.erase(state.user);
  if (senderLevels_ != before) transport_.setSenderLevels(senderLevels_);
}

// Updates senderLevels_ from one channel's full member list without telling the transport.
// `changed` is only ever set to true, so one flag can collect the outcome of several calls.
void CallController::onRoster(std::int64_t channel, const std::vector<std::int64_t>& members,
                              const std::vector<proto::VoiceMemberState>& states, bool& changed) {
  const auto set = [&](std::int64_t user, std::optional<int> level) {
    const auto found = senderLevels_.find(user);
    const std::optional<int> old =
        found == senderLevels_.end() ? std::nullopt : std::optional<int>(found->second);
    if (old == level) return;
    changed = true;
    if (level)
      senderLevels_[user] = *level;
    else
      senderLevels_.erase(user);
  };
  for (auto it = rosterPlaces_.begin(); it != rosterPlaces_.end();) {
    // Only users last placed in this channel are dropped. If user 7 was since listed in channel 2,
    // a later list for channel 1 without 7 leaves the level alone.
    if (it->second == channel && std::find(members.begin(), members.end(), it->first) == members.end()) {
      set(it->first, std::nullopt);
      it = rosterPlaces_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::int64_t member : members) {
    rosterPlaces_[member] = channel;
    std::optional<int> level;
    for (const auto& s : states)
      if (s.user == member && s.levelled) level = static_cast<int>(*s.levelled);
    set(member, level);
  }
}

void CallController::onReady(const proto::ServerReady& ready) {
  // The ready frame replaces all earlier knowledge, so both maps start empty and levels of users
  // it does not list vanish. The transport is told even when nothing changed.
  rosterPlaces_.clear();
  senderLevels_.clear();
  bool changed = false;
  for (const auto& room : ready.voice) onRoster(room.channelId, room.members, room.states, changed);
  transport_.setSenderLevels(senderLevels_);
}

// --- cameras --------------------------------------------------------------------------------

void CallController::resetCameras() {
  cameraOn_ = false;
  cameraDevice_.reset();
  cameras_.clear();
  friendLinks_.clear();
  linkTrouble_ = LinkTrouble{};
  troubled_.clear();
  ownCamera_.reset();
  hiddenCameras_.clear();
  paneShown_ = false;
  inBackground_ = false;
}

// Asking for the state already held does nothing, so another device takes effect only after the
// camera was turned off.
QCoro::Task<> CallController::setCamera(bool on, std::optional<std::string> deviceId) {
  if (phase_ == CallPhase::idle) co_return;
  const auto alive = alive_;
  if (on && !cameraOn_) {
    if (!transport_.cameraAllowed()) {
      message_ = cameraMessage(CameraProblem::notAllowed);
      notify();
      co_return;
    }
    cameraDevice_ = std::move(deviceId);
    // Marks a new attempt, so a late failure of an earlier start cannot turn this one off.
    // Switching off below counts up for the same reason.
    ++cameraGeneration_;
    cameraOn_ = true;
    message_.reset();
    report();
    notify();
    co_await publishCamera();
  } else if (!on && cameraOn_) {
    ++cameraGeneration_;
    cameraOn_ = false;
    report();
    notify();
    // The camera already counts as off and was reported so; a failure here is only logged.
    try {
      co_await transport_.setCameraEnabled(false, std::nullopt);
    } catch (const std::exception& error) {
      callLog().warning("camera off: " + log::errorTypeName(error));
    }
  }
}

QCoro::Task<> CallController::publishCamera() {
  const auto alive = alive_;
  // Both counters are copied before the wait, so cameraFailed() can tell whether the call or the
  // camera has moved on meanwhile.
  const std::int64_t callGeneration = generation_;
  const std::int64_t cameraGeneration = cameraGeneration_;
  std::optional<CameraProblem> problem;
  try {
    co_await transport_.setCameraEnabled(true, cameraDevice_);
  } catch (const CameraUnavailable& error) {
    problem = error.problem;
  } catch (const std::exception& error) {
    callLog().warning("camera start: " + log::errorTypeName(error));
    problem = CameraProblem::failed;
  }
  if (!*alive || !problem) co_return;
  cameraFailed(callGeneration, cameraGeneration, *problem);
}

void CallController::cameraFailed(std::int64_t callGeneration, std::int64_t cameraGeneration,
                                  CameraProblem problem) {
  if (callGeneration != generation_ || cameraGeneration != cameraGeneration_ || !cameraOn_) return;
  callLog().info("camera failed: " + problemName(problem));
  cameraOn_ = false;
  message_ = cameraMessage(problem);
  if (phase_ != CallPhase::idle) report();
  notify();
}

void CallController::reportCameraProblem() {
  message_ = cameraMessage(CameraProblem::refused);
  notify();
}

// The set remembers the choice even for a user without a camera entry. An existing entry loses its
// track when hidden.
void CallController::hideCamera(std::int64_t userId, bool hidden) {
  if (hidden)
    hiddenCameras_.insert(userId);
  else
    hiddenCameras_.erase(userId);
  if (const auto found = cameras_.find(userId); found != cameras_.end()) {
    auto cameras = cameras_;
    cameras[userId] = hidden ? RemoteCamera{nullptr, true} : RemoteCamera{found->second.track, false};
    cameras_ = std::move(cameras);
  }
  transport_.setCameraHidden(userId, hidden);
  notify();
}

void CallController::setPaneShown(bool shown) {
  if (shown == paneShown_) return;
  paneShown_ = shown;
  // Cameras are subscribed only while the pane is shown and the app is not in the background. A
  // pane opened in the background is just noted, and setBackground(false) subscribes it.
  transport_.setCamerasSubscribed(shown && !inBackground_);
}

void CallController::setBackground(bool background) {
  if (background == inBackground_) return;
  inBackground_ = background;
  // The exception is caught here so that a failed pause does not keep the subscription below from
  // being updated.
  try {
    transport_.setCameraPaused(background);
  } catch (const std::exception& error) {
    callLog().warning("camera pause: " + log::errorTypeName(error));
  }
  if (background)
    transport_.setCamerasSubscribed(false);
  else if (paneShown_)
    transport_.setCamerasSubscribed(true);
}

void CallController::setCameraQuality(std::int64_t userId, CameraQuality quality) {
  transport_.setCameraQuality(userId, quality);
}

void CallController::onFriendLinks(const std::map<std::int64_t, FriendLink>& links) {
  // Runs on every call, even for equal links, because its result is compared separately: a changed
  // troubled set alone is enough to notify.
  auto troubled = linkTrouble_.update(links);
  const bool troubledChanged = troubled != troubled_;
  if (troubledChanged) troubled_ = std::move(troubled);
  if (!troubledChanged && links == friendLinks_) return;
  friendLinks_ = links;
  notify();
}

}  // namespace orvel::voice
