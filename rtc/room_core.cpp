/*
 * Holds the state of one room from join to teardown. Public calls arrive on other threads and post
 * their work to the network loop, where the socket and timers are handled; a mutex guards what
 * those threads read directly, such as the room's names, participants and join result. Closing,
 * abandoning and a failed join all lead to finish, which ends the events and starts closing the
 * socket. release then frees the network objects, at once or after the server had its time to
 * close. Both run their work only once, guarded by their own flags.
 */
#include "rtc/room_core.hpp"

#include "rtc/signal_client.hpp"

namespace orvel::rtc {

namespace {

constexpr std::string_view kTarget = "orvel_rtc";
// After our close frame the server has this long to close its side before we drop the socket.
constexpr guint kCloseGraceMs = 2000;

std::atomic<int> gLiveRooms{0};

}  // namespace

RoomCore::RoomCore(std::string url, std::string token, ConnectOptions options)
    : loop_(NetworkLoop::shared()),
      url_(std::move(url)),
      token_(std::move(token)),
      options_(std::move(options)) {
  redact_.add(token_);
  // A token placed in a URL query appears in its escaped form, which the plain entry would not
  // match.
  redact_.add(queryEscape(token_));
  std::tie(events_, eventsOut_) = base::makeChannel<RoomEvent>();
  ++gLiveRooms;
}

RoomCore::~RoomCore() {
  --gLiveRooms;
}

void RoomCore::remember(const LocalTrack& track, const TrackPublishOptions& options,
                        const std::string& sid) {
  std::lock_guard lock(mutex_);
  // The sid is stored twice: one copy stays as the name the caller knows, the other is the sid
  // currently in use.
  publications_.push_back({track, options, sid, sid});
}

std::string RoomCore::currentSid(const std::string& sid) {
  std::lock_guard lock(mutex_);
  for (const auto& p : publications_)
    if (p.firstSid == sid) return p.sid;
  return sid;
}

std::string RoomCore::takePublication(const std::string& firstSid) {
  std::lock_guard lock(mutex_);
  for (auto it = publications_.begin(); it != publications_.end(); ++it) {
    // Either sid finds the entry, so it can be taken by the name the caller was given or by the
    // current one.
    if (it->firstSid != firstSid && it->sid != firstSid) continue;
    auto sid = it->sid;
    publications_.erase(it);
    return sid;
  }
  return firstSid;
}

void RoomCore::start() {
  // Without the engine no media can flow: the join fails at once rather than half-working.
  if (auto missing = PeerConnections::engineMissing()) {
    // Even this early failure goes through the loop, because finish touches timers and the socket
    // and must run there.
    loop_->post([self = shared_from_this(), why = *missing] { self->failJoin(why); });
    return;
  }
  loop_->post([self = shared_from_this()] { self->open(true); });
}

std::optional<ConnectResult> RoomCore::waitResult(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Wakes on any end of joining, success or failure; a limit that passes first leaves the result
  // to be fetched by a later call.
  if (!cv_.wait_for(lock, limit, [&] { return state_ != State::joining || error_; }))
    return std::nullopt;
  // The same flag is set by abandon. Since both test and set it under the mutex, a result is
  // either handed out or abandoned, not both.
  if (handedOut_) return std::nullopt;
  handedOut_ = true;
  if (error_) return ConnectResult(*error_);
  // takeEvents locks the same mutex, so it has to be free before the call below.
  lock.unlock();
  auto self = shared_from_this();
  return ConnectResult(
      Joined{std::make_unique<Room>(self), std::make_unique<RoomEvents>(self, takeEvents())});
}

void RoomCore::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (handedOut_) return;
    handedOut_ = true;
  }
  loop_->post([self = shared_from_this()] { self->finish(std::nullopt); });
}

base::Receiver<RoomEvent> RoomCore::takeEvents() {
  std::lock_guard lock(mutex_);
  return std::move(eventsOut_);
}

void RoomCore::close() {
  loop_->post([self = shared_from_this()] {
    // Makes a repeated close harmless, and leaves a join still under way to abandon.
    if (self->state_ != State::joined && self->state_ != State::reconnecting) return;
    livekit::SignalRequest leave;
    leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
    leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    // The leave request has to go out before finish, which closes the socket; after that send
    // would drop it.
    self->send(leave);
    self->finish(DisconnectReason::client_initiated);
  });
}

void RoomCore::setTrackMuted(const std::string& trackSid, bool muted) {
  loop_->post([self = shared_from_this(), trackSid, muted] {
    // Requests made in any other state, reconnecting included, are dropped without an event.
    if (self->state_ != State::joined) return;
    livekit::SignalRequest req;
    req.mutable_mute()->set_sid(trackSid);
    req.mutable_mute()->set_muted(muted);
    self->send(req);
  });
}

void RoomCore::setTrackQuality(const std::string& trackSid, VideoQuality quality) {
  loop_->post([self = shared_from_this(), trackSid, quality] {
    if (self->state_ != State::joined) return;
    livekit::SignalRequest req;
    auto* s = req.mutable_track_setting();
    s->add_track_sids(trackSid);
    // The plain cast relies on our enum having the same numbers as the wire's.
    s->set_quality(static_cast<livekit::VideoQuality>(quality));
    self->send(req);
  });
}

void RoomCore::setTrackEnabled(const std::string& trackSid, bool enabled) {
  loop_->post([self = shared_from_this(), trackSid, enabled] {
    if (self->state_ != State::joined) return;
    livekit::SignalRequest req;
    auto* s = req.mutable_track_setting();
    s->add_track_sids(trackSid);
    // The wire field has the opposite sense: enabled false is sent as disabled true.
    s->set_disabled(!enabled);
    self->send(req);
  });
}

std::shared_ptr<PeerConnections> RoomCore::peers() const {
  std::lock_guard lock(mutex_);
  return media_;
}

std::string RoomCore::name() const {
  std::lock_guard lock(mutex_);
  return roomName_;
}

std::string RoomCore::sid() const {
  std::lock_guard lock(mutex_);
  return roomSid_;
}

ParticipantInfo RoomCore::local() const {
  std::lock_guard lock(mutex_);
  return local_;
}

std::vector<ParticipantInfo> RoomCore::remotes() const {
  std::lock_guard lock(mutex_);
  return remotes_;
}

void RoomCore::send(const livekit::SignalRequest& req) {
  // Without an open socket the message is discarded, not queued, and the caller is not told.
  if (!ws_ || soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_OPEN) return;
  const auto bytes = req.SerializeAsString();
  soup_websocket_connection_send_binary(ws_, bytes.data(), bytes.size());
}

void RoomCore::push(RoomEvent e) {
  std::lock_guard lock(mutex_);
  pushLocked(std::move(e));
}

// The caller must already hold mutex_; push is the variant that takes it.
void RoomCore::pushLocked(RoomEvent e) {
  events_.send(std::move(e));
  cv_.notify_all();
}

void RoomCore::failJoin(const std::string& text) {
  const auto shown = redact_(text);
  log(LogLevel::warn, "could not join the room", {{"error", shown}});
  {
    std::lock_guard lock(mutex_);
    // Set before finish runs, which would otherwise report the join as abandoned.
    error_ = shown;
  }
  cv_.notify_all();
  finish(std::nullopt);
}

void RoomCore::finish(std::optional<DisconnectReason> reason) {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(mutex_);
    // Disconnected has to be queued before events_ is reset below, as that ends the stream. A room
    // that never joined ends without this event.
    if ((state_ == State::joined || state_ == State::reconnecting) && reason)
      pushLocked(event::Disconnected{*reason});
    if (state_ == State::joining && !error_)
      error_ = "the join was abandoned";
    state_ = State::ended;
    events_.reset();  // the end of the events
  }
  cv_.notify_all();
  stopTimer(ping_);
  stopTimer(retry_);
  stopTimer(answerWait_);
  // peers takes the mutex itself, so this stands outside the locked block above.
  if (auto media = peers()) media->close();
  if (cancel_) g_cancellable_cancel(cancel_);
  if (ws_) {
    // Silences the handlers of the running room first. The "closed" handler is connected only
    // afterwards, because this call would remove it as well.
    g_signal_handlers_disconnect_by_data(ws_, this);
    if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
    // The state is read anew since the close above may have changed it. A socket already closed
    // needs no waiting and goes straight to release.
    if (soup_websocket_connection_get_state(ws_) != SOUP_WEBSOCKET_STATE_CLOSED) {
      // Wait for the server's side of the close, a bounded time.
      g_signal_connect_swapped(ws_, "closed", G_CALLBACK(+[](RoomCore* self) { self->release(); }),
                               this);
      // Whichever comes first, the server's close or this timer, runs release; the released_ flag
      // turns the other into nothing.
      grace_ = startTimer(kCloseGraceMs, &RoomCore::release, false);
      return;
    }
  }
  release();
}

void RoomCore::release() {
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

// The returned source carries a reference owned by the caller, besides the one the loop's context
// takes. It must be given back through stopTimer, even for a timer that fires once. Must not
// outlive this object, whose raw pointer the tick holds.
GSource* RoomCore::startTimer(guint ms, void (RoomCore::*fn)(), bool repeat) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Copied because fn may stop this very timer, as release does with grace_, and the repeat
        // flag is still read afterwards.
        const auto tick = *static_cast<Tick*>(data);
        (tick.self->*tick.fn)();
        return tick.repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Tick{this, fn, repeat}, [](gpointer data) { delete static_cast<Tick*>(data); });
  g_source_attach(source, loop_->context());
  return source;
}

void RoomCore::stopTimer(GSource*& source) {
  if (!source) return;
  // Destroying detaches the source from the loop and unref drops our reference; both are needed.
  // Clearing the field makes a second stop a no-op.
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

void RoomCore::log(LogLevel level, std::string_view message, const LogFields& fields) {
  LogFields shown;
  // Values and the message are redacted, while keys are logged as given.
  for (const auto& [k, v] : fields) shown.emplace_back(k, redact_(v));
  base::logEvent(level, kTarget, redact_(message), shown);
}

int liveRoomCount() {
  return gLiveRooms.load();
}

}  // namespace orvel::rtc
