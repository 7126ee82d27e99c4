#include "room.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "livekit_room.pb.h"
#include "log.hpp"
#include "network_loop.hpp"
#include "peer_connection.hpp"
#include "redactor.hpp"
#include "signal_client.hpp"

namespace orvel::rtc {
namespace {

constexpr std::string_view kTarget = "orvel_rtc";
// After our close frame the server has this long to close its side before we drop the socket.
constexpr guint kCloseGraceMs = 2000;
constexpr gssize kMaxMessage = 16 * 1024 * 1024;

std::atomic<int> gLiveRooms{0};

std::int64_t nowMs() {
  return g_get_monotonic_time() / 1000;
}
std::int64_t wallMs() {
  return g_get_real_time() / 1000;
}

TrackPublicationInfo publicationOf(const livekit::TrackInfo& t) {
  TrackPublicationInfo p;
  p.sid = t.sid();
  p.name = t.name();
  p.kind = static_cast<TrackKind>(t.type());
  p.source = static_cast<TrackSource>(t.source());
  p.muted = t.muted();
  p.mime_type = t.mime_type();
  p.width = t.width();
  p.height = t.height();
  return p;
}

ParticipantPermission permissionOf(const livekit::ParticipantInfo& info) {
  ParticipantPermission p;
  if (!info.has_permission()) return p;
  p.can_subscribe = info.permission().can_subscribe();
  p.can_publish = info.permission().can_publish();
  p.can_publish_data = info.permission().can_publish_data();
  for (int s : info.permission().can_publish_sources())
    p.can_publish_sources.push_back(static_cast<TrackSource>(s));
  return p;
}

ParticipantInfo participantOf(const livekit::ParticipantInfo& info) {
  ParticipantInfo p;
  p.sid = info.sid();
  p.identity = info.identity();
  p.name = info.name();
  p.metadata = info.metadata();
  p.permission = permissionOf(info);
  for (const auto& t : info.tracks()) p.publications.push_back(publicationOf(t));
  return p;
}

std::string subscriptionErrorText(livekit::SubscriptionError e) {
  switch (e) {
    case livekit::SE_CODEC_UNSUPPORTED:
      return "codec unsupported";
    case livekit::SE_TRACK_NOTFOUND:
      return "track not found";
    default:
      return "subscription failed";
  }
}

}  // namespace

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  RoomCore(std::string url, std::string token, ConnectOptions options)
      : loop_(NetworkLoop::shared()),
        url_(std::move(url)),
        token_(std::move(token)),
        options_(std::move(options)) {
    redact_.add(token_);
    redact_.add(query_escape(token_));
    ++gLiveRooms;
  }
  ~RoomCore() { --gLiveRooms; }

  // --- from any thread ---

  void start() {
    loop_->post([self = shared_from_this()] { self->open(true); });
  }

  std::optional<ConnectResult> waitResult(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return state_ != State::joining || error_; }))
      return std::nullopt;
    if (handedOut_) return std::nullopt;
    handedOut_ = true;
    if (error_) return ConnectResult(*error_);
    lock.unlock();
    auto self = shared_from_this();
    return ConnectResult(Joined{std::make_unique<Room>(self), std::make_unique<RoomEvents>(self)});
  }

  void abandon() {
    {
      std::lock_guard lock(mutex_);
      if (handedOut_) return;
      handedOut_ = true;
    }
    loop_->post([self = shared_from_this()] { self->finish(std::nullopt); });
  }

  std::optional<RoomEvent> nextEvent(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !events_.empty() || eventsEnded_; });
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  bool eventsEnded() {
    std::lock_guard lock(mutex_);
    return events_.empty() && eventsEnded_;
  }

  void close() {
    loop_->post([self = shared_from_this()] {
      if (self->state_ != State::joined) return;
      livekit::SignalRequest leave;
      leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
      leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
      self->send(leave);
      self->finish(DisconnectReason::client_initiated);
    });
  }

  void setSubscribed(const std::string& trackSid, bool on) {
    loop_->post([self = shared_from_this(), trackSid, on] {
      if (self->state_ != State::joined) return;
      livekit::SignalRequest req;
      req.mutable_subscription()->add_track_sids(trackSid);
      req.mutable_subscription()->set_subscribe(on);
      self->send(req);
      if (!on) {
        std::lock_guard lock(self->mutex_);
        for (auto& p : self->remotes_) {
          for (auto& pub : p.publications) {
            if (pub.sid == trackSid && pub.subscribed) {
              pub.subscribed = false;
              self->pushLocked(event::TrackUnsubscribed{p.identity, trackSid});
            }
          }
        }
      }
    });
  }

  bool connected() const { return state_ == State::joined; }
  std::shared_ptr<MediaSession> mediaSession() const {
    std::lock_guard lock(mutex_);
    return media_;
  }
  std::string name() const {
    std::lock_guard lock(mutex_);
    return roomName_;
  }
  std::string sid() const {
    std::lock_guard lock(mutex_);
    return roomSid_;
  }
  ParticipantInfo local() const {
    std::lock_guard lock(mutex_);
    return local_;
  }
  std::vector<ParticipantInfo> remotes() const {
    std::lock_guard lock(mutex_);
    return remotes_;
  }

 private:
  enum class State { joining, joined, ended };

  // --- on the loop thread ---

  void open(bool v1) {
    if (state_ != State::joining || finished_) return;
    if (!self_) self_ = shared_from_this();
    base_ = websocket_base(url_);
    if (base_.empty())
      return failJoin(
          "could not join the room: the server address is not a ws, wss, http or https URL");
    v1_ = v1;
    signalUrl_ =
        v1 ? signal_url_v1(base_, token_, options_) : signal_url_legacy(base_, token_, options_);
    if (!session_) session_ = soup_session_new();
    if (!cancel_) cancel_ = g_cancellable_new();
    if (msg_) g_object_unref(msg_);
    msg_ = soup_message_new("GET", signalUrl_.c_str());
    if (!msg_)
      return failJoin("could not join the room: the server address does not parse: " +
                      shown_url(signalUrl_));
    log(LogLevel::debug, "joining room", {{"server", base_}, {"protocol", v1 ? "v1" : "legacy"}});
    soup_session_websocket_connect_async(session_, msg_, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         cancel_, &RoomCore::onConnected,
                                         new std::shared_ptr<RoomCore>(shared_from_this()));
  }

  static void onConnected(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::shared_ptr<RoomCore>> keep(static_cast<std::shared_ptr<RoomCore>*>(data));
    RoomCore& self = **keep;
    GError* error = nullptr;
    SoupWebsocketConnection* ws =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &error);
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
      if (status >= 100) {
        const char* phrase = soup_message_get_reason_phrase(self.msg_);
        why = "the server answered " + std::to_string(status) +
              (phrase && *phrase ? std::string(" ") + phrase : "");
      } else {
        why = error ? error->message : "unknown error";
      }
      g_clear_error(&error);
      if (self.v1_ && status == SOUP_STATUS_NOT_FOUND) {
        self.log(LogLevel::debug, "server has no v1 signalling, trying the older path",
                 {{"server", self.base_}});
        return self.open(false);
      }
      const auto text = "could not join the room: " + why + " at " + shown_url(self.signalUrl_);
      if (status >= 400 && status < 500) return self.askWhy(text);
      return self.failJoin(text);
    }
    self.ws_ = ws;
    soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxMessage);
    soup_websocket_connection_set_keepalive_interval(ws, 0);
    g_signal_connect(ws, "message", G_CALLBACK(&RoomCore::onMessage), &self);
    g_signal_connect(ws, "closed", G_CALLBACK(&RoomCore::onClosed), &self);
  }

  // A refused join: the server's validation endpoint tells why, in a few words.
  void askWhy(std::string text) {
    std::string http =
        base_.starts_with("wss://") ? "https://" + base_.substr(6) : "http://" + base_.substr(5);
    http += std::string(v1_ ? "/rtc/v1/validate" : "/rtc/validate") +
            "?access_token=" + query_escape(token_);
    SoupMessage* msg = soup_message_new("GET", http.c_str());
    if (!msg) return failJoin(text);
    struct Ask {
      std::shared_ptr<RoomCore> self;
      std::string text;
    };
    soup_session_send_and_read_async(
        session_, msg, G_PRIORITY_DEFAULT, cancel_,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
          GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, nullptr);
          std::string why;
          if (body) {
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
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

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto& self = *static_cast<RoomCore*>(data);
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

  static void onClosed(SoupWebsocketConnection* ws, gpointer data) {
    auto& self = *static_cast<RoomCore*>(data);
    if (self.finished_) return;
    if (self.state_ == State::joining) {
      const int code = soup_websocket_connection_get_close_code(ws);
      return self.failJoin("could not join the room: the server closed the signal connection (" +
                           std::to_string(code) + ") before answering the join");
    }
    self.log(LogLevel::warn, "signal connection lost", {{"room", self.roomName_}});
    self.finish(DisconnectReason::signal_close);
  }

  void handle(const livekit::SignalResponse& r) {
    using M = livekit::SignalResponse;
    if (state_ == State::joining) {
      if (r.message_case() == M::kJoin) return joined(r.join());
      if (r.message_case() == M::kLeave) {
        return failJoin("could not join the room: the server refused the join (reason " +
                        std::to_string(static_cast<int>(r.leave().reason())) + ")");
      }
      return;  // nothing else counts before the join answer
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
        if (r.message_case() == M::kPongResp)
          rttMs_ = std::max<std::int64_t>(0, wallMs() - r.pong_resp().last_ping_timestamp());
        break;
      case M::kSpeakersChanged: {
        event::SpeakersChanged e;
        for (const auto& s : r.speakers_changed().speakers())
          e.speakers.push_back({s.sid(), s.level(), s.active()});
        push(std::move(e));
        break;
      }
      case M::kTrackSubscribed:
        trackSubscribed(r.track_subscribed().track_sid());
        break;
      case M::kSubscriptionResponse:
        subscriptionFailed(r.subscription_response());
        break;
      case M::kRefreshToken:
        redact_.add(r.refresh_token());
        redact_.add(query_escape(r.refresh_token()));
        break;
      case M::kOffer:
      case M::kAnswer:
      case M::kTrickle:
      case M::kTrackPublished:
        if (media_) media_->handle(r);
        break;
      default:
        break;  // quality messages: nothing to do here
    }
  }

  void joined(const livekit::JoinResponse& join) {
    {
      std::lock_guard lock(mutex_);
      roomName_ = join.room().name();
      roomSid_ = join.room().sid();
      local_ = participantOf(join.participant());
      for (const auto& o : join.other_participants()) remotes_.push_back(participantOf(o));
      state_ = State::joined;
    }
    RtcConfiguration rtc = options_.rtc_config;
    for (const auto& server : join.ice_servers()) {
      IceServer s{
          {server.urls().begin(), server.urls().end()}, server.username(), server.credential()};
      rtc.ice_servers.push_back(std::move(s));
    }
    if (join.has_client_configuration() &&
        join.client_configuration().force_relay() == livekit::ENABLED)
      rtc.ice_transport_policy = IceTransportPolicy::relay;
    std::weak_ptr<RoomCore> weak = shared_from_this();
    auto media = std::make_shared<MediaSession>(
        loop_, rtc,
        [weak](const livekit::SignalRequest& req) {
          if (auto self = weak.lock()) self->send(req);
        },
        [weak](LogLevel level, std::string_view message, const LogFields& fields) {
          if (auto self = weak.lock()) self->log(level, message, fields);
        });
    {
      std::lock_guard lock(mutex_);
      media_ = std::move(media);
    }
    cv_.notify_all();
    log(LogLevel::info, "room joined",
        {{"room", roomName_},
         {"server", base_},
         {"participants", std::to_string(remotes_.size() + 1)}});
    pingInterval_ = join.ping_interval();
    pingTimeout_ = join.ping_timeout();
    lastPong_ = nowMs();
    if (pingInterval_ > 0) {
      ping_ = startTimer(static_cast<guint>(pingInterval_) * 1000, &RoomCore::pingTick, true);
    }
  }

  void pingTick() {
    if (finished_) return;
    if (pingTimeout_ > 0 && nowMs() - lastPong_ > static_cast<std::int64_t>(pingTimeout_) * 1000) {
      log(LogLevel::warn, "room server stopped answering pings", {{"room", roomName_}});
      return finish(DisconnectReason::signal_close);
    }
    livekit::SignalRequest req;
    req.mutable_ping_req()->set_timestamp(wallMs());
    req.mutable_ping_req()->set_rtt(rttMs_);
    send(req);
    livekit::SignalRequest legacy;
    legacy.set_ping(wallMs());
    send(legacy);
  }

  // An update of one participant: joins, leaves, new, gone and (un)muted publications.
  void applyParticipant(const livekit::ParticipantInfo& info) {
    std::lock_guard lock(mutex_);
    if (info.identity() == local_.identity) {
      auto permission = permissionOf(info);
      if (permission != local_.permission) {
        local_.permission = permission;
        pushLocked(event::LocalPermissionChanged{permission});
      }
      return;
    }
    auto it = std::find_if(remotes_.begin(), remotes_.end(),
                           [&](const auto& p) { return p.identity == info.identity(); });
    if (info.state() == livekit::ParticipantInfo::DISCONNECTED) {
      if (it == remotes_.end() || it->sid != info.sid()) return;
      for (const auto& pub : it->publications) {
        if (pub.subscribed) pushLocked(event::TrackUnsubscribed{it->identity, pub.sid});
        pushLocked(event::TrackUnpublished{it->identity, pub.sid});
      }
      pushLocked(event::ParticipantDisconnected{
          it->identity, it->sid, static_cast<DisconnectReason>(info.disconnect_reason())});
      remotes_.erase(it);
      return;
    }
    auto fresh = participantOf(info);
    if (it == remotes_.end() || it->sid != info.sid()) {
      if (it != remotes_.end()) remotes_.erase(it);  // the same identity joined again
      remotes_.push_back(fresh);
      auto announced = fresh;
      announced.publications.clear();
      pushLocked(event::ParticipantConnected{announced});
      for (const auto& pub : fresh.publications)
        pushLocked(event::TrackPublished{fresh.identity, pub});
      return;
    }
    auto& known = *it;
    for (const auto& pub : known.publications) {
      const bool stays = std::any_of(fresh.publications.begin(), fresh.publications.end(),
                                     [&](const auto& f) { return f.sid == pub.sid; });
      if (stays) continue;
      if (pub.subscribed) pushLocked(event::TrackUnsubscribed{known.identity, pub.sid});
      pushLocked(event::TrackUnpublished{known.identity, pub.sid});
    }
    for (auto& pub : fresh.publications) {
      auto old = std::find_if(known.publications.begin(), known.publications.end(),
                              [&](const auto& k) { return k.sid == pub.sid; });
      if (old == known.publications.end()) {
        pushLocked(event::TrackPublished{known.identity, pub});
        continue;
      }
      pub.subscribed = old->subscribed;
      if (pub.muted != old->muted) {
        if (pub.muted) {
          pushLocked(event::TrackMuted{known.identity, pub.sid});
        } else {
          pushLocked(event::TrackUnmuted{known.identity, pub.sid});
        }
      }
    }
    known = std::move(fresh);
  }

  void trackSubscribed(const std::string& trackSid) {
    std::lock_guard lock(mutex_);
    for (auto& p : remotes_) {
      for (auto& pub : p.publications) {
        if (pub.sid == trackSid && !pub.subscribed) {
          pub.subscribed = true;
          pushLocked(event::TrackSubscribed{p.identity, pub});
        }
      }
    }
  }

  void subscriptionFailed(const livekit::SubscriptionResponse& r) {
    std::lock_guard lock(mutex_);
    std::string owner;
    for (const auto& p : remotes_) {
      for (const auto& pub : p.publications) {
        if (pub.sid == r.track_sid()) owner = p.identity;
      }
    }
    pushLocked(event::TrackSubscriptionFailed{owner, r.track_sid(),
                                              redact_(subscriptionErrorText(r.err()))});
  }

  void send(const livekit::SignalRequest& req) {
    if (!ws_ || soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    const auto bytes = req.SerializeAsString();
    soup_websocket_connection_send_binary(ws_, bytes.data(), bytes.size());
  }

  void push(RoomEvent e) {
    std::lock_guard lock(mutex_);
    pushLocked(std::move(e));
  }
  void pushLocked(RoomEvent e) {
    if (eventsEnded_) return;
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  void failJoin(const std::string& text) {
    const auto shown = redact_(text);
    log(LogLevel::warn, shown);
    {
      std::lock_guard lock(mutex_);
      error_ = shown;
    }
    cv_.notify_all();
    finish(std::nullopt);
  }

  // The end of this room: Disconnected with `reason` (when there is one) and the end of the
  // events, then the socket, the timers and the keep-alive go.
  void finish(std::optional<DisconnectReason> reason) {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::joined && reason) pushLocked(event::Disconnected{*reason});
      if (state_ == State::joining && !error_)
        error_ = "could not join the room: the join was abandoned";
      state_ = State::ended;
      eventsEnded_ = true;
    }
    cv_.notify_all();
    stopTimer(ping_);
    if (auto media = mediaSession()) media->close();
    if (cancel_) g_cancellable_cancel(cancel_);
    if (ws_) {
      g_signal_handlers_disconnect_by_data(ws_, this);
      if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      if (soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_CLOSED) {
        // Wait for the server's side of the close, a bounded time.
        g_signal_connect_swapped(ws_, "closed",
                                 G_CALLBACK(+[](RoomCore* self) { self->release(); }), this);
        grace_ = startTimer(kCloseGraceMs, &RoomCore::release, false);
        return;
      }
    }
    release();
  }

  void release() {
    if (released_) return;
    released_ = true;
    stopTimer(grace_);
    if (ws_) {
      g_signal_handlers_disconnect_by_data(ws_, this);
      g_object_unref(ws_);
      ws_ = nullptr;
    }
    g_clear_object(&msg_);
    g_clear_object(&cancel_);
    if (session_) {
      soup_session_abort(session_);
      g_clear_object(&session_);
    }
    // The last reference may go here; drop it from a later turn of the loop, outside this call.
    loop_->post([keep = std::move(self_)] {});
  }

  // A timer on the loop calling `fn` once or every `ms`; it lives until stopTimer.
  struct Tick {
    RoomCore* self;
    void (RoomCore::*fn)();
    bool repeat;
  };
  GSource* startTimer(guint ms, void (RoomCore::*fn)(), bool repeat) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          const auto tick = *static_cast<Tick*>(data);
          (tick.self->*tick.fn)();
          return tick.repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Tick{this, fn, repeat}, [](gpointer data) { delete static_cast<Tick*>(data); });
    g_source_attach(source, loop_->context());
    return source;
  }
  static void stopTimer(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  void log(LogLevel level, std::string_view message, const LogFields& fields = {}) {
    LogFields shown;
    for (const auto& [k, v] : fields) shown.emplace_back(k, redact_(v));
    rtc::log(level, kTarget, redact_(message), shown);
  }

  std::shared_ptr<NetworkLoop> loop_;
  Redactor redact_;
  const std::string url_;
  const std::string token_;
  const ConnectOptions options_;

  // loop thread only
  std::string base_;
  std::string signalUrl_;
  bool v1_ = true;
  SoupSession* session_ = nullptr;
  SoupMessage* msg_ = nullptr;
  GCancellable* cancel_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  GSource* ping_ = nullptr;
  GSource* grace_ = nullptr;
  std::int32_t pingInterval_ = 0;
  std::int32_t pingTimeout_ = 0;
  std::int64_t lastPong_ = 0;
  std::int64_t rttMs_ = 0;
  bool finished_ = false;
  bool released_ = false;
  std::shared_ptr<RoomCore> self_;  // keeps this alive while the loop works for it

  // shared
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<State> state_{State::joining};
  std::optional<std::string> error_;
  bool handedOut_ = false;
  std::deque<RoomEvent> events_;
  bool eventsEnded_ = false;
  std::string roomName_;
  std::string roomSid_;
  ParticipantInfo local_;
  std::vector<ParticipantInfo> remotes_;
  std::shared_ptr<MediaSession> media_;
};

// --- handles -------------------------------------------------------------------------------

RoomEvents::RoomEvents(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
RoomEvents::~RoomEvents() = default;
std::optional<RoomEvent> RoomEvents::next(std::chrono::milliseconds limit) {
  return core_->nextEvent(limit);
}
bool RoomEvents::ended() const {
  return core_->eventsEnded();
}

Room::Room(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
Room::~Room() {
  core_->close();
}
std::string Room::name() const {
  return core_->name();
}
std::string Room::sid() const {
  return core_->sid();
}
ParticipantInfo Room::local_participant() const {
  return core_->local();
}
std::vector<ParticipantInfo> Room::remote_participants() const {
  return core_->remotes();
}
bool Room::connected() const {
  return core_->connected();
}
std::optional<ParticipantInfo> Room::remote_participant(const std::string& identity) const {
  for (auto& p : core_->remotes()) {
    if (p.identity == identity) return p;
  }
  return std::nullopt;
}
void Room::set_subscribed(const std::string& track_sid, bool subscribed) {
  core_->setSubscribed(track_sid, subscribed);
}
void Room::close() {
  core_->close();
}

PublishResult Room::publish_track(const LocalTrack& track, const TrackPublishOptions& options,
                                  std::chrono::milliseconds limit) {
  auto media = core_->mediaSession();
  if (!media || !core_->connected()) return std::string("could not publish: the room is closed");
  auto result = media->publish(track, options);
  if (result.wait_for(limit) != std::future_status::ready)
    return std::string("could not publish: the server did not take the track in time");
  return result.get();
}

void Room::unpublish_track(const std::string& track_sid) {
  if (auto media = core_->mediaSession()) media->unpublish(track_sid);
}

std::shared_ptr<RemoteVideoTrack> Room::remote_video_track(const std::string& track_sid) {
  auto media = core_->mediaSession();
  return media ? media->remote_video(track_sid) : nullptr;
}

std::shared_ptr<RemoteAudioTrack> Room::remote_audio_track(const std::string& track_sid) {
  auto media = core_->mediaSession();
  return media ? media->remote_audio(track_sid) : nullptr;
}

namespace {
std::vector<RtcStat> statsOf(const std::shared_ptr<MediaSession>& media, bool publisher,
                             std::chrono::milliseconds limit) {
  if (!media) return {};
  auto f = media->stats(publisher);
  if (f.wait_for(limit) != std::future_status::ready) return {};
  return f.get();
}
}  // namespace

std::vector<RtcStat> Room::subscriber_stats(std::chrono::milliseconds limit) {
  return statsOf(core_->mediaSession(), false, limit);
}
std::vector<RtcStat> Room::publisher_stats(std::chrono::milliseconds limit) {
  return statsOf(core_->mediaSession(), true, limit);
}

PendingConnect::PendingConnect(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
PendingConnect::PendingConnect(PendingConnect&& other) noexcept : core_(std::move(other.core_)) {}
PendingConnect::~PendingConnect() {
  if (core_) core_->abandon();
}
std::optional<ConnectResult> PendingConnect::wait_for(std::chrono::milliseconds limit) {
  return core_->waitResult(limit);
}

PendingConnect connect(std::string url, std::string token, ConnectOptions options) {
  auto core = std::make_shared<RoomCore>(std::move(url), std::move(token), std::move(options));
  core->start();
  return PendingConnect(core);
}

int live_room_count() {
  return gLiveRooms.load();
}

}  // namespace orvel::rtc
