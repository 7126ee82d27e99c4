/*
 * Runs one voice call as a state machine. A join asks the server for a token, the token starts the
 * media connection, and the transport's connected event, not the return of the connect call, makes
 * the call connected. A lost room leads to a limited number of resumes, each asking for a new
 * token first. Ending or replacing a call raises generation_; join and connectRoom compare their
 * copy after waiting, and so drop results that belong to an earlier call.
 */
#include "app/voice/call_controller.hpp"

#include <algorithm>
#include <array>

#include "app/log/logging.hpp"

namespace orvel::voice {

namespace {

const log::Logger& callLog() {
  static const log::Logger log("call");
  return log;
}

// The refusals that concern a call; the server's message is the user's text while joining.
bool concernsCall(const std::string& code) {
  // onError ignores other codes, so an unrelated refusal cannot end a call.
  static constexpr std::array<std::string_view, 4> codes = {
      "not_voice_channel", "channel_not_found", "not_in_voice", "wrong_backend"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Gives the log a type name, never the error's text. A timeout is recognised by how the wait
// ended, before `error` is looked at.
std::string failureType(const LimitedWaits::Outcome& outcome) {
  if (outcome.end == LimitedWaits::End::timedOut) return "TimeoutException";
  return log::errorTypeName(outcome.error);
}

// A disconnect nobody waits for; its failure only goes into the log.
QCoro::Task<> disconnectQuietly(SessionTransport& transport) {
  try {
    co_await transport.disconnect();
  } catch (const std::exception& error) {
    callLog().fine("disconnect failed: " + log::errorTypeName(error));
  }
}

// Catches the failure itself, so it can be awaited by leave or started and left alone. The
// transport must outlive it.
QCoro::Task<> disconnectLoudly(SessionTransport& transport) {
  try {
    co_await transport.disconnect();
  } catch (const std::exception& error) {
    callLog().warning("disconnect failed: " + log::errorTypeName(error));
  }
}

QCoro::Task<> ensureSubscribedQuietly(SessionTransport& transport) {
  try {
    co_await transport.ensureSubscribed();
  } catch (const std::exception& error) {
    // Not retried here: the subscription timer calls again at its next tick.
    callLog().fine("ensureSubscribed failed: " + log::errorTypeName(error));
  }
}

}  // namespace

std::string_view phaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::idle:
      return "idle";
    case CallPhase::joining:
      return "joining";
    case CallPhase::connecting:
      return "connecting";
    case CallPhase::connected:
      return "connected";
    case CallPhase::resuming:
      return "resuming";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // phase is not named.
  return "idle";
}

platform::Millis CallController::attemptDelay(int attempt) {
  static constexpr std::array<platform::Millis, kAttempts> delays = {
      platform::Millis(1000), platform::Millis(3000), platform::Millis(8000),
      platform::Millis(20000)};
  // Attempts count from 0, so the first waits 1 s. Numbers out of range take the nearest end: -1
  // gives 1 s, 9 gives the last delay.
  return delays[static_cast<std::size_t>(std::clamp(attempt, 0, kAttempts - 1))];
}

// The transport and the clock are kept by reference and must outlive the controller.
CallController::CallController(Deps deps, SessionTransport& transport, platform::Clock& clock,
                               QObject* parent)
    : QObject(parent), deps_(std::move(deps)), transport_(transport), clock_(clock), waits_(clock) {
  connect(&transport_.media(), &MediaTransport::event, this, &CallController::onEvent);
}

// Coroutines still waiting hold their own share of alive_. It turns false before the waits are
// dropped, so one resumed by that does not touch the dying object.
CallController::~CallController() {
  *alive_ = false;
  waits_.dropAll();
}

// Only records and logs the change; callers notify once the rest of their state fits the new
// phase.
void CallController::setPhase(CallPhase phase) {
  if (phase == phase_) return;
  callLog().info("call phase " + std::string(phaseName(phase_)) + " -> " +
                 std::string(phaseName(phase)));
  phase_ = phase;
}

// levelledTimer_ is not among these; goIdle and dispose cancel it themselves.
void CallController::cancelCallTimers() {
  attemptTimer_.cancel();
  askTimer_.cancel();
  subscriptionTimer_.cancel();
  refusalRetryTimer_.cancel();
  readyAgainWindow_.cancel();
}

void CallController::resetFlags() {
  resumeAsked_ = false;
  resumeConnecting_ = false;
  lossCuePlayed_ = false;
  readyAgainAsked_ = false;
  refusedBeforeConnected_ = false;
  holdReports_ = false;
  reportedAtToken_ = false;
}

// Clears local state only. Raising generation_, telling the server, cues, the message, notifying
// and disconnecting are left to the caller. Whatever needs channel_ or lossCuePlayed_ must read
// them before this call.
void CallController::goIdle() {
  cancelCallTimers();
  dropPendingRelease();
  resetCameras();
  levelledTimer_.cancel();
  lastReportedLevelled_.reset();
  setPhase(CallPhase::idle);
  channel_.reset();
  speakers_.clear();
  remotes_.reset();
  reconnecting_ = false;
  attempt_ = 0;
  resetFlags();
  micApplied_.reset();
  ++micGeneration_;
  micFailed_ = false;
}

bool CallController::listedIn(std::int64_t channel) const {
  return deps_.myVoiceChannel && deps_.myVoiceChannel() == channel;
}

// Being listed nowhere is not elsewhere. With channel_ 5, a listing of 7 gives true, while 5 or
// none gives false.
bool CallController::listedElsewhere() const {
  if (!deps_.myVoiceChannel) return false;
  const auto listed = deps_.myVoiceChannel();
  return listed && listed != channel_;
}

// channel_ must be set. The answer comes later, through onToken or onError.
void CallController::sendJoin(bool resume) {
  deps_.send(proto::ClientVoiceJoin{.channelId = *channel_, .resume = resume});
}

// --- join and leave -------------------------------------------------------------------------

QCoro::Task<> CallController::join(std::int64_t channelId) {
  if (disposed_) co_return;
  const auto alive = alive_;
  message_.reset();
  // Checked before anything is changed, so a running call goes on and only the message appears.
  if (!deps_.livekitUrl()) {
    message_ = kNoLivekit;
    notify();
    co_return;
  }
  // Asking again for the current channel does nothing, except while resuming: then the resume is
  // dropped for a fresh join.
  if (channel_ == channelId && (phase_ == CallPhase::joining || phase_ == CallPhase::connecting ||
                                phase_ == CallPhase::connected))
    co_return;
  // From here on, waits begun for the previous call find their number outdated.
  const std::int64_t generation = ++generation_;
  attemptTimer_.cancel();
  askTimer_.cancel();
  subscriptionTimer_.cancel();
  refusalRetryTimer_.cancel();
  readyAgainWindow_.cancel();
  resetCameras();
  if (phase_ != CallPhase::idle) {
    // A switch sends no leave for the old channel: the server moves us with the new join.
    setPhase(CallPhase::joining);
    channel_ = channelId;
    speakers_.clear();
    remotes_.reset();
    notify();
    try {
      // The old room is closed before the new join is sent. A failure is logged and does not stop
      // the switch.
      co_await transport_.disconnect();
    } catch (const std::exception& error) {
      callLog().warning("disconnect before switching failed: " + log::errorTypeName(error));
    }
    // The user may have left or chosen another channel during the wait. alive is tested first,
    // because generation_ is a member and may be gone.
    if (!*alive || generation != generation_) co_return;
  }
  // Set again for the switch, and for the first time when coming from idle.
  channel_ = channelId;
  setPhase(CallPhase::joining);
  speakers_.clear();
  remotes_.reset();
  reconnecting_ = false;
  attempt_ = 0;
  resetFlags();
  micApplied_.reset();
  levelledTimer_.cancel();
  levelled_.reset();
  lastReportedLevelled_.reset();
  sendJoin(false);
  notify();
}

// The call is over for the user before the disconnect is awaited, so a slow transport does not
// hold up the display. Nothing after the wait touches a member, hence no check of alive_.
QCoro::Task<> CallController::leave() {
  if (phase_ == CallPhase::idle) co_return;
  ++generation_;
  deps_.send(proto::ClientVoiceLeave{});
  goIdle();
  deps_.cue(sound::Cue::left);
  notify();
  co_await disconnectLoudly(transport_);
}

// Final: disposed_ turns later joins, server frames and transport events away. No leave is sent
// and the phase stays as it was.
void CallController::dispose() {
  ++generation_;
  disposed_ = true;
  cancelCallTimers();
  levelledTimer_.cancel();
  dropPendingRelease();
  QObject::disconnect(&transport_.media(), nullptr, this, nullptr);
  waits_.dropAll();
}

// --- server frames --------------------------------------------------------------------------

void CallController::onServer(const proto::ServerMsg& frame) {
  if (disposed_) return;
  if (const auto* token = std::get_if<proto::ServerVoiceToken>(&frame)) {
    onToken(*token);
  } else if (const auto* error = std::get_if<proto::ServerError>(&frame)) {
    onError(*error);
  } else if (const auto* state = std::get_if<proto::ServerVoiceState>(&frame)) {
    onVoiceState(*state);
  } else if (const auto* roster = std::get_if<proto::ServerVoiceRoster>(&frame)) {
    // Set by onRoster, so the transport gets the sender levels only when this roster changed them.
    bool changed = false;
    onRoster(roster->channelId, roster->members, roster->states, changed);
    if (changed) transport_.setSenderLevels(senderLevels_);
  } else if (const auto* ready = std::get_if<proto::ServerReady>(&frame)) {
    onReady(*ready);
  } else if (const auto* mutedBy = std::get_if<proto::ServerMutedBy>(&frame)) {
    onMutedBy(*mutedBy);
  } else if (const auto* removed = std::get_if<proto::ServerRemovedBy>(&frame)) {
    onRemovedBy(*removed);
  }
}

void CallController::onToken(const proto::ServerVoiceToken& token) {
  // Drops a token that arrives late for a channel since left or switched away from.
  if (!channel_ || token.channelId != *channel_) return;
  // A token shows that the server has accepted us, so the repeated asking after a new server link
  // ends here.
  readyAgainWindow_.cancel();
  refusalRetryTimer_.cancel();
  readyAgainAsked_ = false;
  refusedBeforeConnected_ = false;
  // Reports held back since the link returned go out now. reportedAtToken_ then keeps onConnected
  // from sending the same report again.
  if (holdReports_) {
    holdReports_ = false;
    report();
    reportedAtToken_ = true;
  } else {
    reportedAtToken_ = false;
  }
  if (phase_ == CallPhase::joining) {
    setPhase(CallPhase::connecting);
    notify();
    // Not awaited: the coroutine runs on by itself and handles its own outcome.
    connectRoom(token.token, false);
  } else if (phase_ == CallPhase::resuming && resumeAsked_) {
    askTimer_.cancel();
    resumeAsked_ = false;
    resumeConnecting_ = true;
    connectRoom(token.token, true);
  }
  // A token that answers a resume ask while connected keeps the running room.
}

void CallController::onError(const proto::ServerError& error) {
  if (!concernsCall(error.code)) return;
  const bool notInVoice = error.code == "not_in_voice";
  // No room is open for this join yet, so there is nothing to disconnect, and the server needs no
  // leave for a join it refused.
  if (phase_ == CallPhase::joining) {
    ++generation_;
    goIdle();
    message_ = error.message;
    notify();
    return;
  }
  if (phase_ == CallPhase::resuming && resumeAsked_) {
    // Three readings of a refused resume: listed in another channel, the call has moved; within
    // the window, the server may not know our new socket yet, so waiting costs no attempt;
    // otherwise the attempt has failed.
    if (notInVoice && listedElsewhere()) {
      moveAway();
    } else if (notInVoice && readyAgainWindow_.active()) {
      waitForOwnSocket();
    } else {
      failAttempt();
    }
    return;
  }
  if (readyAgainAsked_ && notInVoice) {
    // Before the room is up there is nothing to decide, so the refusal is remembered and
    // onConnected deals with it.
    if (phase_ == CallPhase::connected)
      handleRefusal();
    else
      refusedBeforeConnected_ = true;
  }
}

void CallController::onRemovedBy(const proto::ServerRemovedBy& removed) {
  // A removal from another channel than the current one does not concern this call.
  if (phase_ == CallPhase::idle || removed.channelId != channel_) return;
  ++generation_;
  // Built first, since goIdle clears channel_.
  const std::string text =
      deps_.userName(removed.by) + " removed you from " + deps_.channelName(*channel_) + ".";
  goIdle();
  message_ = text;
  deps_.cue(sound::Cue::left);
  notify();
  disconnectLoudly(transport_);
}

void CallController::onReadyAgain() {
  if (disposed_ || phase_ == CallPhase::idle || !channel_) return;
  if (!deps_.livekitUrl()) {
    unavailable();
    return;
  }
  // Only whether the window still runs matters.
  readyAgainWindow_ = clock_.start(kReadyAgainWindow, [] {});
  holdReports_ = true;
  // Asks at once, unless a resume is between its steps. A call still joining is not marked as
  // asked again, because its refusal already ends it in onError.
  if (phase_ != CallPhase::resuming || resumeConnecting_) {
    sendJoin(true);
    if (phase_ != CallPhase::joining) {
      readyAgainAsked_ = true;
      refusedBeforeConnected_ = false;
    }
  } else {
    // Asks now instead of sitting out the rest of the delay, which may be as long as 20 s.
    attemptTimer_.cancel();
    ask();
  }
}

// A resume refused after the server link came back: while the window runs the ask is repeated
// until the server takes our new socket; afterwards the call stays in its media room.
void CallController::handleRefusal() {
  if (listedElsewhere()) {
    moveAway();
    return;
  }
  refusalRetryTimer_.cancel();
  if (!readyAgainWindow_.active()) return;
  // A refusal of this ask leads back here through onError, which makes the repetition. When the
  // timer fires the phase and the flag are tested again, as a token or a loss may have come in
  // between.
  refusalRetryTimer_ = clock_.start(kRefusalRetry, [this] {
    if (phase_ != CallPhase::connected || !readyAgainAsked_) return;
    if (!deps_.livekitUrl()) {
      unavailable();
      return;
    }
    sendJoin(true);
  });
}

// --- the media room -------------------------------------------------------------------------

QCoro::Task<> CallController::connectRoom(std::string token, bool resume) {
  const auto alive = alive_;
  // Taken without raising it: the connection belongs to the call that received the token.
  const std::int64_t generation = generation_;
  const auto url = deps_.livekitUrl();
  if (!url) {
    giveUp(kNoLivekit, false);
    co_return;
  }
  const auto outcome = co_await waits_.run(kConnectLimit, transport_.connect(*url, std::move(token)));
  // Dropped waits come from dispose or the destructor, so nothing more is done, not even logging.
  if (outcome.end == LimitedWaits::End::dropped || !*alive) co_return;
  if (outcome.end == LimitedWaits::End::done) {
    // The phase moves on the transport's TransportConnected.
    if (generation != generation_) quietDisconnect();
    co_return;
  }
  callLog().warning("connect failed: " + failureType(outcome));
  if (generation != generation_) co_return;
  // A failed resume costs one attempt, while a failed first connect ends the call.
  if (resume) {
    quietDisconnect();
    failAttempt();
  } else {
    giveUp(kNoConnect, true);
  }
}

void CallController::onEvent(const TransportEvent& event) {
  if (disposed_) return;
  if (std::holds_alternative<TransportConnected>(event)) {
    onConnected();
  } else if (const auto* gone = std::get_if<TransportDisconnected>(&event)) {
    onDisconnected(gone->kind);
  } else if (std::holds_alternative<TransportReconnecting>(event)) {
    // The transport is repairing the room by itself: the phase stays connected and only the flag
    // changes. Repeated notices are ignored.
    if (phase_ != CallPhase::connected || reconnecting_) return;
    reconnecting_ = true;
    playLossCue();
    notify();
  } else if (std::holds_alternative<TransportReconnected>(event)) {
    if (!reconnecting_) return;
    reconnecting_ = false;
    lossCuePlayed_ = false;
    deps_.cue(sound::Cue::reconnected);
    notify();
  } else if (phase_ == CallPhase::idle) {
    return;
  } else if (const auto* speakers = std::get_if<SpeakersChanged>(&event)) {
    speakers_ = speakers->users;
    notify();
  } else if (const auto* remotes = std::get_if<RemotesChanged>(&event)) {
    const auto before = std::exchange(remotes_, remotes->users);
    // The first list after a join has nothing to compare with, so friends already present give no
    // cue. From {1, 2} to {2, 3} plays both cues; several arrivals at once play one.
    if (before) {
      const bool joined = std::any_of(remotes->users.begin(), remotes->users.end(),
                                      [&](std::int64_t u) { return !before->contains(u); });
      const bool left = std::any_of(before->begin(), before->end(),
                                    [&](std::int64_t u) { return !remotes->users.contains(u); });
      if (joined) deps_.cue(sound::Cue::friendJoined);
      if (left) deps_.cue(sound::Cue::friendLeft);
    }
    notify();
  } else if (const auto* own = std::get_if<OwnCameraChanged>(&event)) {
    ownCamera_ = own->track;
    notify();
  } else if (const auto* cameras = std::get_if<CamerasChanged>(&event)) {
    cameras_ = cameras->cameras;
    notify();
  } else if (const auto* links = std::get_if<FriendLinksChanged>(&event)) {
    onFriendLinks(links->links);
  }
}

void CallController::onConnected() {
  // Worked out before setPhase and the flag below overwrite what it depends on.
  const bool afterResume = phase_ == CallPhase::resuming && resumeConnecting_;
  // Ignores a connection that comes up when none is awaited, such as after a leave.
  if (phase_ != CallPhase::connecting && !afterResume) return;
  setPhase(CallPhase::connected);
  resumeConnecting_ = false;
  refusalRetryTimer_.cancel();
  attempt_ = 0;
  reconnecting_ = false;
  lossCuePlayed_ = false;
  micApplied_.reset();
  applyGate();
  if (!deafened_) transport_.setPlaybackEnabled(true);
  // A call with none of these set has nothing to tell the server.
  if ((muted_ || deafened_ || cameraOn_ || levelled_) && !reportedAtToken_) report();
  reportedAtToken_ = false;
  // The new room knows nothing of the old one's cameras, so subscriptions, hidden cameras and our
  // own picture are set up again.
  if (afterResume) {
    transport_.setCamerasSubscribed(paneShown_ && !inBackground_);
    for (const std::int64_t user : hiddenCameras_) transport_.setCameraHidden(user, true);
    if (cameraOn_) publishCamera();
  }
  subscriptionTimer_ = clock_.startRepeating(kSubscriptionTick, [this] {
    ensureSubscribedQuietly(transport_);
  });
  deps_.cue(afterResume ? sound::Cue::reconnected : sound::Cue::joined);
  notify();
  // Kept to the end because it may end the call, which must find the connected state complete.
  if (readyAgainAsked_ && refusedBeforeConnected_) {
    refusedBeforeConnected_ = false;
    handleRefusal();
  }
}

void CallController::lost() {
  subscriptionTimer_.cancel();
  reconnecting_ = false;
  // remotes_ is kept, unlike the speakers, so the first list after the resume gives cues only for
  // friends who came or went meanwhile.
  speakers_.clear();
  micApplied_.reset();
  setPhase(CallPhase::resuming);
  // Silent if the transport's own reconnecting already played it.
  playLossCue();
  attempt_ = 0;
  scheduleAttempt();
  notify();
}

void CallController::onDisconnected(DisconnectKind kind) {
  switch (kind) {
    // What a loss means depends on the phase: a running call starts resuming, a resume that was
    // connecting loses an attempt, a first connect gives up. In other phases no room was in use,
    // so nothing happens.
    case DisconnectKind::lost:
      if (phase_ == CallPhase::connected) {
        lost();
      } else if (phase_ == CallPhase::resuming && resumeConnecting_) {
        failAttempt();
      } else if (phase_ == CallPhase::connecting) {
        giveUp(kLost, true);
      }
      return;
    // The same identity has connected from somewhere else. The call ends here without a leave or a
    // cue.
    case DisconnectKind::duplicateIdentity:
      if (phase_ == CallPhase::idle) return;
      ++generation_;
      goIdle();
      message_ = kMovedAway;
      notify();
      return;
    case DisconnectKind::removed:
      if (phase_ == CallPhase::idle) return;
      // If the server still lists us in this channel the removal is treated as a loss and the call
      // resumes; otherwise it has moved away.
      if (channel_ && listedIn(*channel_))
        onDisconnected(DisconnectKind::lost);
      else
        moveAway();
      return;
    // Follows our own disconnect; whoever asked for it has already set the phase.
    case DisconnectKind::left:
      return;
  }
}

void CallController::playLossCue() {
  if (lossCuePlayed_) return;
  lossCuePlayed_ = true;
  deps_.cue(sound::Cue::disconnected);
}

// --- resumes --------------------------------------------------------------------------------

void CallController::scheduleAttempt() {
  // Cleared so that a token arriving between attempts is not taken as an answer.
  resumeAsked_ = false;
  resumeConnecting_ = false;
  attemptTimer_ = clock_.start(attemptDelay(attempt_), [this] { ask(); });
}

void CallController::ask() {
  if (phase_ != CallPhase::resuming || !channel_) return;
  if (!deps_.livekitUrl()) {
    unavailable();
    return;
  }
  sendJoin(true);
  // Lets onToken and onError recognise the answer. If neither comes within the limit, the attempt
  // counts as failed.
  resumeAsked_ = true;
  askTimer_ = clock_.start(kAskLimit, [this] { failAttempt(); });
}

void CallController::failAttempt() {
  // The call may have ended or connected since the failure began.
  if (phase_ != CallPhase::resuming) return;
  askTimer_.cancel();
  resumeAsked_ = false;
  resumeConnecting_ = false;
  // With four attempts, failures one to three are followed by waits of 3, 8 and 20 s, and the
  // fourth gives up.
  if (++attempt_ < kAttempts) {
    scheduleAttempt();
  } else {
    giveUp(kLost, true);
  }
}

// attempt_ is left alone, so these waits do not use up the resumes; the window tested in onError
// is what bounds them.
void CallController::waitForOwnSocket() {
  askTimer_.cancel();
  resumeAsked_ = false;
  attemptTimer_ = clock_.start(kOwnSocketWait, [this] { ask(); });
}

// --- endings --------------------------------------------------------------------------------

void CallController::giveUp(const std::string& text, bool cue) {
  ++generation_;
  // The server may still count us in the channel, so it is told, unlike in endSilently.
  deps_.send(proto::ClientVoiceLeave{});
  // Read before goIdle clears the flag: a loss already heard is not sounded twice.
  const bool playCue = cue && !lossCuePlayed_;
  goIdle();
  message_ = text;
  if (playCue) deps_.cue(sound::Cue::disconnected);
  notify();
  quietDisconnect();
}

void CallController::unavailable() {
  endSilently(kNoLivekit);
}

void CallController::moveAway() {
  endSilently(kMovedAway);
}

// For endings where the user is no longer ours to remove or voice is not available: no leave is
// sent and no cue played, only the message is shown.
void CallController::endSilently(const std::string& text) {
  ++generation_;
  goIdle();
  message_ = text;
  notify();
  quietDisconnect();
}

void CallController::quietDisconnect() {
  // Runs on unawaited; the state is already settled and a failure only reaches the log.
  disconnectQuietly(transport_);
}

}  // namespace orvel::voice
