#pragma once

// Inside the room client: one room's session, from the join through lost connections to its
// end. It works on the network loop's thread; the caller's handles read what it keeps under its
// lock. Only the room's own files include this.

#include <glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rtc/livekit_room.pb.h"
#include "rtc/network_loop.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/redactor.hpp"
#include "rtc/room.hpp"

namespace orvel::rtc {

// The largest signal message taken.
inline constexpr gssize kMaxMessage = 16 * 1024 * 1024;
// The first pause between attempts to join afresh after a lost connection.
inline constexpr guint kFirstBackoffMs = 1'000;

inline std::int64_t nowMs() {
  return g_get_monotonic_time() / 1000;
}
inline std::int64_t wallMs() {
  return g_get_real_time() / 1000;
}

// A participant as the server describes it, with its permissions and publications.
ParticipantInfo participantOf(const livekit::ParticipantInfo& info);
ParticipantPermission permissionOf(const livekit::ParticipantInfo& info);

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  RoomCore(std::string url, std::string token, ConnectOptions options);
  ~RoomCore();

  // --- from any thread (room_core.cpp) ---
  // Our publications, to publish again after a fresh join; callers keep the first sid.
  void remember(const LocalTrack& track, const TrackPublishOptions& options,
                const std::string& sid);
  // The sid a publication of ours has now (another track's sid stays as it is).
  std::string currentSid(const std::string& sid);
  // The sid a publication has now, and forgetting it.
  std::string takePublication(const std::string& firstSid);
  void start();
  std::optional<ConnectResult> waitResult(std::chrono::milliseconds limit);
  void abandon();
  base::Receiver<RoomEvent> takeEvents();
  void close();
  void setTrackMuted(const std::string& trackSid, bool muted);
  void setTrackQuality(const std::string& trackSid, VideoQuality quality);
  void setTrackEnabled(const std::string& trackSid, bool enabled);
  // (room_participants.cpp)
  void setSubscribed(const std::string& trackSid, bool on);

  // Joined, or finding its way back after a lost connection.
  bool connected() const { return state_ == State::joined || state_ == State::reconnecting; }
  std::shared_ptr<PeerConnections> peers() const;
  std::string name() const;
  std::string sid() const;
  ParticipantInfo local() const;
  std::vector<ParticipantInfo> remotes() const;

 private:
  enum class State { joining, joined, reconnecting, ended };

  // --- on the loop thread ---

  // The join and the signal connection (room_signal.cpp).
  void open(bool v1);
  static void onConnected(GObject* source, GAsyncResult* res, gpointer data);
  // A refused join: the server's validation endpoint tells why, in a few words.
  void askWhy(std::string text);
  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data);
  static void onClosed(SoupWebsocketConnection* ws, gpointer data);
  void handle(const livekit::SignalResponse& r);
  void joined(const livekit::JoinResponse& join);
  std::shared_ptr<PeerConnections> makePeers(const RtcConfiguration& rtc);

  // Pings and a lost connection (room_reconnect.cpp).
  void pingTick();
  void startReconnect(const std::string& why);
  void dropSocket();
  void scheduleAttempt(guint ms);
  void attemptReconnect();
  void answerLate();
  void attemptFailed(const std::string& why);
  // The server took us back into the same session: peer connections and tracks stay.
  void resumed();
  // A fresh join of the same room after the session was lost: new peer connections, our tracks
  // published again, subscriptions asked again. The caller's track handles carry on.
  void rejoined(const livekit::JoinResponse& join);

  // Who is there and what we receive (room_participants.cpp).
  // An update of one participant: joins, leaves, new, gone and (un)muted publications.
  void applyParticipant(const livekit::ParticipantInfo& info);
  void subscribeArrivedLocked(ParticipantInfo& p);
  // A track the server began to send us. One not announced yet is subscribed once it is.
  void trackSubscribed(const std::string& trackSid);
  void subscriptionFailed(const livekit::SubscriptionResponse& r);

  // Messages, events, the end, timers and the log (room_core.cpp).
  void send(const livekit::SignalRequest& req);
  void push(RoomEvent e);
  void pushLocked(RoomEvent e);
  void failJoin(const std::string& text);
  // The end of this room: Disconnected with `reason` (when there is one) and the end of the
  // events, then the socket, the timers and the keep-alive go.
  void finish(std::optional<DisconnectReason> reason);
  void release();
  // A timer on the loop calling `fn` once or every `ms`; it lives until stopTimer.
  struct Tick {
    RoomCore* self;
    void (RoomCore::*fn)();
    bool repeat;
  };
  GSource* startTimer(guint ms, void (RoomCore::*fn)(), bool repeat);
  static void stopTimer(GSource*& source);
  void log(LogLevel level, std::string_view message, const LogFields& fields = {});

  std::shared_ptr<NetworkLoop> loop_;
  Redactor redact_;
  const std::string url_;
  std::string token_;  // loop thread after the start; a refreshed one replaces it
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
  GSource* retry_ = nullptr;
  GSource* answerWait_ = nullptr;
  std::int64_t lostAt_ = 0;
  guint backoffMs_ = kFirstBackoffMs;
  bool resuming_ = false;
  bool fullRejoin_ = false;  // the media path failed: no resume
  RtcConfiguration rtc_;
  std::set<std::string> wanted_;  // subscriptions we asked for
  std::int32_t pingInterval_ = 0;
  std::int32_t pingTimeout_ = 0;
  std::int64_t lastPong_ = 0;
  std::int64_t rttMs_ = 0;
  // The last ping's wall stamp and when it left on our own clock: on loopback the round trip is
  // well under the stamps' millisecond.
  std::int64_t pingStampMs_ = 0;
  std::int64_t pingSentUs_ = 0;
  std::int64_t rttUs_ = 0;
  bool finished_ = false;
  bool released_ = false;
  std::shared_ptr<RoomCore> self_;  // keeps this alive while the loop works for it

  // shared
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<State> state_{State::joining};
  std::optional<std::string> error_;
  bool handedOut_ = false;
  // The room's events; the receiving end goes to the caller with the room.
  base::Sender<RoomEvent> events_;
  base::Receiver<RoomEvent> eventsOut_;
  std::string roomName_;
  std::string roomSid_;
  ParticipantInfo local_;
  std::vector<ParticipantInfo> remotes_;
  std::set<std::string> arrived_;  // remote tracks the server sends us
  // Our publications, to be published again after a fresh join; sid is the current one.
  struct Publication {
    LocalTrack track;
    TrackPublishOptions options;
    std::string firstSid;
    std::string sid;
  };
  std::vector<Publication> publications_;
  std::shared_ptr<PeerConnections> media_;
};

}  // namespace orvel::rtc
