/*
 * Brings a joined room back after its connection is lost and watches for that loss with pings.
 * startReconnect stops the pings, drops the socket and starts a chain in which scheduleAttempt
 * leads to attemptReconnect, and a failure goes through attemptFailed to the next scheduleAttempt.
 * The chain ends in resumed or rejoined, picked by the server's answer, or in finish when the time
 * is up. lostAt_ is set once per loss, and the limits are measured from it. Apart from the publish
 * callback, which locks for the shared list, the steps rely on running on the loop thread.
 */
#include <algorithm>

#include "rtc/room_core.hpp"
#include "rtc/signal_client.hpp"

namespace orvel::rtc {

// --- keeping the session: pings, and a lost connection resumed or joined afresh --------------

namespace {

// A lost connection: the same session is resumed for this long, then the room is joined afresh
// (new peer connections, our tracks published again, subscriptions restored) with a growing
// pause between attempts, until this long has passed in all; then the room is gone.
constexpr std::int64_t kResumeForMs = 10'000;
constexpr std::int64_t kReconnectForMs = 30'000;
constexpr guint kResumeEveryMs = 1'000;
constexpr guint kMaxBackoffMs = 8'000;
// An attempt whose socket opened but brought no answer is given up after this long.
constexpr guint kAttemptAnswerMs = 5'000;

}  // namespace

void RoomCore::startReconnect(const std::string& why) {
  // Acts only on a joined room, so a second sign of the same loss, such as a ping timeout after a
  // closed socket, neither restarts the clock nor repeats the event.
  if (finished_ || state_ != State::joined) return;
  log(LogLevel::warn, "room connection lost; reconnecting", {{"room", roomName_}, {"why", why}});
  state_ = State::reconnecting;
  push(event::Reconnecting{});
  lostAt_ = nowMs();
  backoffMs_ = kFirstBackoffMs;
  stopTimer(ping_);
  dropSocket();
  // A socket lost is tried again at once; a failed media path right away too.
  scheduleAttempt(100);
}

void RoomCore::dropSocket() {
  stopTimer(answerWait_);
  if (!ws_) return;
  // The handlers go before the close, otherwise our own close would come back through onClosed and
  // count as another failure.
  g_signal_handlers_disconnect_by_data(ws_, this);
  if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  g_object_unref(ws_);
  ws_ = nullptr;
}

void RoomCore::scheduleAttempt(guint ms) {
  // At most one attempt is pending: a new one replaces the one waiting.
  stopTimer(retry_);
  retry_ = startTimer(ms, &RoomCore::attemptReconnect, false);
}

void RoomCore::attemptReconnect() {
  stopTimer(retry_);
  if (finished_ || state_ != State::reconnecting) return;
  // The time limit is checked here, before each attempt, so attemptFailed can simply schedule
  // another one and leave the ending to this place.
  const auto elapsed = nowMs() - lostAt_;
  if (elapsed >= kReconnectForMs) {
    log(LogLevel::warn, "room connection could not be restored", {{"room", roomName_}});
    return finish(DisconnectReason::signal_close);
  }
  // At 9,500 ms the session is still resumed, at 10,200 ms the room is joined afresh. After a
  // failed media path it is joined afresh from the first attempt.
  const bool resume = !fullRejoin_ && elapsed < kResumeForMs;
  resuming_ = resume;
  // Only a resume passes our participant sid on. The URL is built anew each time, so it carries
  // the token as last refreshed.
  const auto sid = local().sid;
  const auto url = v1_ ? signalUrlV1(base_, token_, options_, resume ? sid : "")
                       : signalUrlLegacy(base_, token_, options_, resume ? sid : "");
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) return attemptFailed("the address does not parse");
  log(LogLevel::debug, resume ? "resuming the room session" : "joining the room again",
      {{"room", roomName_}, {"after_ms", std::to_string(elapsed)}});
  soup_session_websocket_connect_async(
      session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes back the heap-held pointer made for this call; it keeps the room alive until the
        // callback returns.
        std::unique_ptr<std::shared_ptr<RoomCore>> keep(
            static_cast<std::shared_ptr<RoomCore>*>(data));
        RoomCore& self = **keep;
        GError* error = nullptr;
        SoupWebsocketConnection* ws =
            soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &error);
        const std::string why = error ? error->message : "no socket";
        g_clear_error(&error);
        // The room may have ended while the connect was under way; a socket that opened too late
        // is closed and released, as nobody else owns it.
        if (self.finished_ || self.state_ != State::reconnecting) {
          if (ws) {
            soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(ws);
          }
          return;
        }
        if (!ws) return self.attemptFailed(why);
        self.ws_ = ws;
        soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxMessage);
        soup_websocket_connection_set_keepalive_interval(ws, 0);
        g_signal_connect(ws, "message", G_CALLBACK(&RoomCore::onMessage), &self);
        g_signal_connect(ws, "closed", G_CALLBACK(&RoomCore::onClosed), &self);
        // An open socket is not success yet. The state stays reconnecting until the server's
        // message arrives, and this timer ends a silent attempt.
        self.answerWait_ = self.startTimer(kAttemptAnswerMs, &RoomCore::answerLate, false);
      },
      new std::shared_ptr<RoomCore>(shared_from_this()));
  g_object_unref(msg);
}

void RoomCore::answerLate() {
  stopTimer(answerWait_);
  attemptFailed("no answer");
}

void RoomCore::attemptFailed(const std::string& why) {
  if (finished_ || state_ != State::reconnecting) return;
  dropSocket();
  const auto elapsed = nowMs() - lostAt_;
  log(LogLevel::debug, "reconnect attempt failed",
      {{"room", roomName_}, {"why", why}, {"after_ms", std::to_string(elapsed)}});
  // While a resume is possible the pause stays at 1,000 ms. After that it grows from 1,000 to
  // 2,000, 4,000 and 8,000 ms and stays there.
  guint wait = kResumeEveryMs;
  if (fullRejoin_ || elapsed >= kResumeForMs) {
    wait = backoffMs_;
    backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
  }
  // The pause never runs past the limit: at 27,000 ms with a wait of 8,000 only 3,000 remain, so
  // the next attempt falls on the limit and ends the room. Past the limit the pause is 0.
  const auto left = kReconnectForMs - elapsed;
  scheduleAttempt(static_cast<guint>(std::clamp<std::int64_t>(left, 0, wait)));
}

void RoomCore::resumed() {
  stopTimer(answerWait_);
  state_ = State::joined;
  // The silence during the loss must not count, or the first ping tick could declare the
  // connection lost again.
  lastPong_ = nowMs();
  if (pingInterval_ > 0)
    ping_ = startTimer(static_cast<guint>(pingInterval_) * 1000, &RoomCore::pingTick, true);
  log(LogLevel::info, "room session resumed",
      {{"room", roomName_}, {"after_ms", std::to_string(nowMs() - lostAt_)}});
  push(event::Reconnected{});
}

void RoomCore::rejoined(const livekit::JoinResponse& join) {
  stopTimer(answerWait_);
  std::shared_ptr<PeerConnections> old;
  {
    std::lock_guard lock(mutex_);
    // The old peer connections are kept aside until the new ones have taken over their remote
    // tracks.
    old = media_;
    // Set before the participants are applied, because applyParticipant recognizes our own entry
    // by this identity.
    local_ = participantOf(join.participant());
  }
  // Who is there now: those gone meanwhile leave, the others update.
  std::set<std::string> present;
  for (const auto& o : join.other_participants()) {
    present.insert(o.identity());
    applyParticipant(o);
  }
  {
    std::lock_guard lock(mutex_);
    for (auto it = remotes_.begin(); it != remotes_.end();) {
      if (present.contains(it->identity)) {
        ++it;
        continue;
      }
      for (const auto& pub : it->publications) {
        if (pub.subscribed) pushLocked(event::TrackUnsubscribed{it->identity, pub.sid});
        pushLocked(event::TrackUnpublished{it->identity, pub.sid});
      }
      pushLocked(event::ParticipantDisconnected{it->identity, it->sid, DisconnectReason::unknown});
      it = remotes_.erase(it);
    }
  }
  auto media = makePeers(rtc_);
  if (old) {
    // The tracks are adopted before the old connections close, so the caller's handles carry on
    // with the new ones.
    media->adoptRemoteTracks(*old);
    old->close();
  }
  {
    std::lock_guard lock(mutex_);
    media_ = media;
  }
  // A copy is published from, as the publish callback takes mutex_ itself and must not find it
  // held here.
  std::vector<Publication> again;
  {
    std::lock_guard lock(mutex_);
    again = publications_;
  }
  for (const auto& pub : again) {
    // The callback finds the entry by its first sid, which stays the same through rejoins, and
    // stores the new one as current. It holds the room weakly, so a late answer does nothing once
    // the room is gone.
    media->publish(pub.track, pub.options,
                   [weak = weak_from_this(), first = pub.firstSid](const PublishResult& r) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (auto* p = std::get_if<LocalTrackPublication>(&r)) {
                       std::lock_guard lock(self->mutex_);
                       for (auto& x : self->publications_)
                         if (x.firstSid == first) x.sid = p->sid;
                     } else {
                       self->log(LogLevel::warn, "a track could not be published again",
                                 {{"error", std::get<std::string>(r)}});
                     }
                   });
  }
  for (const auto& sid : wanted_) {
    livekit::SignalRequest req;
    req.mutable_subscription()->add_track_sids(sid);
    req.mutable_subscription()->set_subscribe(true);
    send(req);
  }
  // The new media path starts clean, so a later loss may be resumed again.
  fullRejoin_ = false;
  state_ = State::joined;
  lastPong_ = nowMs();
  if (pingInterval_ > 0)
    ping_ = startTimer(static_cast<guint>(pingInterval_) * 1000, &RoomCore::pingTick, true);
  log(LogLevel::info, "room joined again",
      {{"room", roomName_}, {"after_ms", std::to_string(nowMs() - lostAt_)}});
  push(event::Reconnected{});
}

void RoomCore::pingTick() {
  if (finished_) return;
  // The timeout comes in seconds: with 15, a gap of more than 15,000 ms since the last pong counts
  // as a loss. A timeout of 0 turns the check off.
  if (pingTimeout_ > 0 && nowMs() - lastPong_ > static_cast<std::int64_t>(pingTimeout_) * 1000) {
    log(LogLevel::warn, "room server stopped answering pings", {{"room", roomName_}});
    startReconnect("the server stopped answering pings");
    return;
  }
  livekit::SignalRequest req;
  // Both stamps belong to this ping; handle compares the echoed wall stamp and then measures on
  // the monotonic one.
  pingStampMs_ = wallMs();
  pingSentUs_ = g_get_monotonic_time();
  req.mutable_ping_req()->set_timestamp(pingStampMs_);
  req.mutable_ping_req()->set_rtt(rttMs_);
  send(req);
  // The ping also goes out in its plain form. An answer to either form renews lastPong_.
  livekit::SignalRequest legacy;
  legacy.set_ping(wallMs());
  send(legacy);
}

}  // namespace orvel::rtc
