/*
 * Joins the room over a websocket and sorts the server's messages from then on. open starts the
 * connect, onConnected wires the socket or explains the failure, and the server's answer reaches
 * joined by way of onMessage and handle. A 404 on the v1 path leads to one more try on the older
 * path, and other 4xx answers go through askWhy before the join fails. What a message does depends
 * on state_: the same join message starts a session while joining and restores one while
 * reconnecting. The sockets opened by attemptReconnect use the same onMessage and onClosed.
 */
#include <algorithm>

#include "rtc/room_core.hpp"
#include "rtc/signal_client.hpp"

namespace orvel::rtc {

// --- the join and the signal connection ------------------------------------------------------

void RoomCore::open(bool v1) {
  // May run twice for one join, first for v1 and then for the older path, so the session and the
  // cancellable are reused while the message is replaced.
  if (state_ != State::joining || finished_) return;
  // The socket handlers and timers hold plain pointers to the room, so it keeps itself alive while
  // the loop works for it.
  if (!self_) self_ = shared_from_this();
  base_ = websocketBase(url_);
  if (base_.empty())
    return failJoin("the server address is not a ws, wss, http or https URL");
  v1_ = v1;
  signalUrl_ = v1 ? signalUrlV1(base_, token_, options_) : signalUrlLegacy(base_, token_, options_);
  if (!session_) session_ = soup_session_new();
  if (!cancel_) cancel_ = g_cancellable_new();
  // The message stays in msg_ because onConnected reads the HTTP status from it.
  if (msg_) g_object_unref(msg_);
  msg_ = soup_message_new("GET", signalUrl_.c_str());
  if (!msg_)
    return failJoin("the server address does not parse: " + shownUrl(signalUrl_));
  log(LogLevel::debug, "joining room", {{"server", base_}, {"protocol", v1 ? "v1" : "legacy"}});
  soup_session_websocket_connect_async(session_, msg_, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                       cancel_, &RoomCore::onConnected,
                                       new std::shared_ptr<RoomCore>(shared_from_this()));
}

void RoomCore::onConnected(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<RoomCore>> keep(static_cast<std::shared_ptr<RoomCore>*>(data));
  RoomCore& self = **keep;
  GError* error = nullptr;
  SoupWebsocketConnection* ws =
      soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &error);
  // The room ended during the connect: a socket that still opened is closed, and no join failure
  // is reported.
  if (self.finished_) {
    if (ws) {
      soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(ws);
    }
    g_clear_error(&error);
    return;
  }
  if (!ws) {
    const guint status = self.msg_ ? soup_message_get_status(self.msg_) : 0;
    std::string why;
    // A status from 100 up means the server did answer over HTTP. Otherwise, as with a refused
    // connection, the reason is in the error.
    if (status >= 100) {
      const char* phrase = soup_message_get_reason_phrase(self.msg_);
      why = "the server answered " + std::to_string(status) +
            (phrase && *phrase ? std::string(" ") + phrase : "");
    } else {
      why = error ? error->message : "unknown error";
    }
    g_clear_error(&error);
    // This cannot loop: open(false) clears v1_, so a second 404 counts as a refusal.
    if (self.v1_ && status == SOUP_STATUS_NOT_FOUND) {
      self.log(LogLevel::debug, "server has no v1 signalling, trying the older path",
               {{"server", self.base_}});
      return self.open(false);
    }
    const auto text = why + " at " + shownUrl(self.signalUrl_);
    if (status >= 400 && status < 500) return self.askWhy(text);
    return self.failJoin(text);
  }
  self.ws_ = ws;
  soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxMessage);
  // An interval of 0 turns off libsoup's own websocket pings; pingTick watches the connection
  // instead.
  soup_websocket_connection_set_keepalive_interval(ws, 0);
  g_signal_connect(ws, "message", G_CALLBACK(&RoomCore::onMessage), &self);
  g_signal_connect(ws, "closed", G_CALLBACK(&RoomCore::onClosed), &self);
}

void RoomCore::askWhy(std::string text) {
  std::string http =
      base_.starts_with("wss://") ? "https://" + base_.substr(6) : "http://" + base_.substr(5);
  http += std::string(v1_ ? "/rtc/v1/validate" : "/rtc/validate") +
          "?access_token=" + queryEscape(token_);
  SoupMessage* msg = soup_message_new("GET", http.c_str());
  // Whatever goes wrong with the question, the join still fails with the first text, so the caller
  // gets an answer either way.
  if (!msg) return failJoin(text);
  struct Ask {
    std::shared_ptr<RoomCore> self;
    std::string text;
  };
  // The request shares cancel_ with the connect. Ask owns the room and the text until the callback
  // takes both over.
  soup_session_send_and_read_async(
      session_, msg, G_PRIORITY_DEFAULT, cancel_,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, nullptr);
        std::string why;
        if (body) {
          gsize size = 0;
          const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
          // At most 300 bytes are kept. If the cut splits a multibyte character, the UTF-8 check
          // below fails and the text goes out without the reason.
          why.assign(bytes, std::min<gsize>(size, 300));
          g_bytes_unref(body);
        }
        if (ask->self->finished_) return;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
          why.pop_back();
        ask->self->failJoin(
            why.empty() || !g_utf8_validate(why.data(), static_cast<gssize>(why.size()), nullptr)
                ? ask->text
                : ask->text + ": " + why);
      },
      new Ask{shared_from_this(), std::move(text)});
  g_object_unref(msg);
}

void RoomCore::onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto& self = *static_cast<RoomCore*>(data);
  // Signal messages are binary protobuf, so text frames are ignored. A message that does not parse
  // is logged and dropped, and the connection goes on.
  if (type != SOUP_WEBSOCKET_DATA_BINARY || self.finished_) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  livekit::SignalResponse response;
  if (!response.ParseFromArray(bytes, static_cast<int>(size))) {
    self.log(LogLevel::warn, "unreadable signal message", {{"bytes", std::to_string(size)}});
    return;
  }
  self.handle(response);
}

void RoomCore::onClosed(SoupWebsocketConnection* ws, gpointer data) {
  auto& self = *static_cast<RoomCore*>(data);
  if (self.finished_) return;
  // Before the join answer a close is a failed join with its close code; there is no session to
  // reconnect to yet.
  if (self.state_ == State::joining) {
    const int code = soup_websocket_connection_get_close_code(ws);
    return self.failJoin("the server closed the signal connection (" +
                         std::to_string(code) + ") before answering the join");
  }
  // A close of a socket that is no longer the current one must not disturb its successor.
  if (ws != self.ws_) return;
  // During a reconnect the close fails this attempt alone, and the clock of the loss runs on.
  if (self.state_ == State::reconnecting) return self.attemptFailed("the socket closed");
  self.startReconnect("signal connection lost");
}

void RoomCore::handle(const livekit::SignalResponse& r) {
  using M = livekit::SignalResponse;
  if (state_ == State::joining) {
    if (r.message_case() == M::kJoin) return joined(r.join());
    if (r.message_case() == M::kLeave) {
      return failJoin("the server refused the join (reason " +
                      std::to_string(static_cast<int>(r.leave().reason())) + ")");
    }
    return;  // nothing else counts before the join answer
  }
  // The message decides, not the kind of attempt: an attempt to resume that is answered with a
  // join is treated as a fresh one. Other messages go on to the common switch.
  if (state_ == State::reconnecting) {
    if (r.message_case() == M::kReconnect) return resumed();
    if (r.message_case() == M::kJoin) return rejoined(r.join());
  }
  switch (r.message_case()) {
    case M::kUpdate:
      for (const auto& p : r.update().participants()) applyParticipant(p);
      break;
    case M::kLeave:
      log(LogLevel::info, "server ended the room session",
          {{"room", roomName_}, {"reason", std::to_string(r.leave().reason())}});
      finish(static_cast<DisconnectReason>(r.leave().reason()));
      break;
    case M::kPong:
    case M::kPongResp:
      lastPong_ = nowMs();
      if (r.message_case() == M::kPongResp) {
        const auto stamp = r.pong_resp().last_ping_timestamp();
        // When the pong echoes the last ping, the monotonic clock gives microseconds: 400 us is
        // kept in rttUs_, while rttMs_ becomes 0. A pong for an earlier ping is measured by the
        // wall clock, to the millisecond.
        rttUs_ = stamp == pingStampMs_ ? g_get_monotonic_time() - pingSentUs_
                                       : (wallMs() - stamp) * 1000;
        // The wall clock can be set back between ping and pong, which would give a negative time.
        rttUs_ = std::max<std::int64_t>(0, rttUs_);
        rttMs_ = rttUs_ / 1000;
      }
      break;
    case M::kSpeakersChanged: {
      event::SpeakersChanged e;
      for (const auto& s : r.speakers_changed().speakers())
        e.speakers.push_back({s.sid(), s.level(), s.active()});
      push(std::move(e));
      break;
    }
    case M::kTrackSubscribed:
      // Sent to a publisher: one of its tracks has a subscriber now.
      log(LogLevel::debug, "our track has a subscriber",
          {{"track", r.track_subscribed().track_sid()}});
      break;
    case M::kSubscriptionResponse:
      subscriptionFailed(r.subscription_response());
      break;
    case M::kRefreshToken:
      // The token is made known to the redactor before it is used, in its escaped form too,
      // because that is how it stands in a URL.
      redact_.add(r.refresh_token());
      redact_.add(queryEscape(r.refresh_token()));
      token_ = r.refresh_token();  // a later join must not carry an expired one
      break;
    case M::kOffer:
    case M::kAnswer:
    case M::kTrickle:
    case M::kTrackPublished:
    case M::kTrackUnpublished:
    case M::kRequestResponse:
    case M::kMediaSectionsRequirement:
      // These belong to the peer connections, which sort them further; before the first join has
      // made them there is nothing to hand over to.
      if (media_) media_->handle(r);
      break;
    default:
      break;  // quality messages: nothing to do here
  }
}

void RoomCore::joined(const livekit::JoinResponse& join) {
  {
    std::lock_guard lock(mutex_);
    roomName_ = join.room().name();
    roomSid_ = join.room().sid();
    local_ = participantOf(join.participant());
    // Those already present go into the list without ParticipantConnected events.
    for (const auto& o : join.other_participants()) remotes_.push_back(participantOf(o));
    state_ = State::joined;
  }
  // The caller's configuration is the base; the ICE servers are then settled from both lists, and
  // the server can force relay on but not off.
  RtcConfiguration rtc = options_.rtc_config;
  std::vector<IceServer> fromServer;
  for (const auto& server : join.ice_servers()) {
    fromServer.push_back(IceServer{
        {server.urls().begin(), server.urls().end()}, server.username(), server.credential()});
  }
  auto ice = joinIceServers(options_.rtc_config.ice_servers, fromServer);
  rtc.ice_servers = ice.servers;
  if (!ice.unusedStun.empty()) {
    std::string unused;
    for (const auto& url : ice.unusedStun) unused += (unused.empty() ? "" : ", ") + url;
    log(LogLevel::info, "only the first STUN server is used",
        {{"stun", ice.stun}, {"unused", unused}});
  }
  if (join.has_client_configuration() &&
      join.client_configuration().force_relay() == livekit::ENABLED)
    rtc.ice_transport_policy = IceTransportPolicy::relay;
  auto media = makePeers(rtc);
  {
    std::lock_guard lock(mutex_);
    // Kept for rejoined, which builds its new peer connections from the same configuration.
    rtc_ = rtc;
    media_ = std::move(media);
  }
  cv_.notify_all();
  // The count includes ourselves, hence one more than the remote ones.
  log(LogLevel::info, "room joined",
      {{"room", roomName_},
       {"server", base_},
       {"participants", std::to_string(remotes_.size() + 1)}});
  pingInterval_ = join.ping_interval();
  pingTimeout_ = join.ping_timeout();
  lastPong_ = nowMs();
  // Without an interval from the server no pings are sent, and so a missing pong is not noticed
  // either.
  if (pingInterval_ > 0) {
    ping_ = startTimer(static_cast<guint>(pingInterval_) * 1000, &RoomCore::pingTick, true);
  }
}

std::shared_ptr<PeerConnections> RoomCore::makePeers(const RtcConfiguration& rtc) {
  // The callbacks hold the room weakly: the room owns the peer connections through media_, and
  // strong pointers back would keep both alive for good.
  std::weak_ptr<RoomCore> weak = shared_from_this();
  auto media = std::make_shared<PeerConnections>(
      loop_, rtc,
      [weak](const livekit::SignalRequest& req) {
        if (auto self = weak.lock()) self->send(req);
      },
      [weak](LogLevel level, std::string_view message, const LogFields& fields) {
        if (auto self = weak.lock()) self->log(level, message, fields);
      },
      v1_);
  media->onSignalRoundTrip([weak]() -> std::int64_t {
    auto self = weak.lock();
    return self ? self->rttUs_ : 0;
  });
  media->onTrackArrived([weak](const std::string& sid) {
    if (auto self = weak.lock()) self->trackSubscribed(sid);
  });
  media->onHealth([weak](const std::string& why) {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    // A failed media path cannot be resumed here: the room is joined afresh.
    self->fullRejoin_ = true;
    if (self->state_ == State::joined) self->startReconnect(why);
  });
  return media;
}

}  // namespace orvel::rtc
