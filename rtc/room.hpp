#pragma once

// The media-room client: joins a room on a room server, keeps its participants and their
// publications, and reports what happens in the room as an ordered stream of events.
//
// Signalling runs on the process's network thread (a GLib main loop, see network_loop.hpp); the
// calls here may come from any thread. Every text the client produces has the room token replaced
// by "<token>".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "rtc/connect_options.hpp"
#include "rtc/media.hpp"

namespace orvel::rtc {

class RoomCore;

// The server's reason for an end; values as on the wire.
enum class DisconnectReason : int {
  unknown = 0,
  client_initiated = 1,
  duplicate_identity = 2,
  server_shutdown = 3,
  participant_removed = 4,
  room_deleted = 5,
  state_mismatch = 6,
  join_failure = 7,
  migration = 8,
  signal_close = 9,
  room_closed = 10,
};
// The reason's name as logs and lines give it ("room_deleted").
std::string_view disconnectReasonName(DisconnectReason reason);

enum class TrackSource : int {
  unknown = 0,
  camera = 1,
  microphone = 2,
  screen_share = 3,
  screen_share_audio = 4
};
enum class TrackKind : int { audio = 0, video = 1, data = 2 };
// Values as on the wire.
enum class VideoQuality : int { low = 0, medium = 1, high = 2 };

struct TrackPublicationInfo {
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::audio;
  TrackSource source = TrackSource::unknown;
  bool muted = false;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool subscribed = false;  // the server confirmed our subscription
  bool operator==(const TrackPublicationInfo&) const = default;
};

struct ParticipantPermission {
  bool can_subscribe = true;
  bool can_publish = true;
  bool can_publish_data = true;
  std::vector<TrackSource> can_publish_sources;  // empty: every source
  bool operator==(const ParticipantPermission&) const = default;
};

struct ParticipantInfo {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  ParticipantPermission permission;
  std::vector<TrackPublicationInfo> publications;
  bool operator==(const ParticipantInfo&) const = default;
};

struct SpeakerInfo {
  std::string sid;
  float level = 0;
  bool active = false;
  bool operator==(const SpeakerInfo&) const = default;
};

namespace event {
struct ParticipantConnected {
  ParticipantInfo participant;
};
struct ParticipantDisconnected {
  std::string identity;
  std::string sid;
  DisconnectReason reason = DisconnectReason::unknown;
};
struct TrackPublished {
  std::string participant;  // identity
  TrackPublicationInfo publication;
};
struct TrackUnpublished {
  std::string participant;
  std::string track_sid;
};
struct TrackSubscribed {
  std::string participant;
  TrackPublicationInfo publication;
};
struct TrackUnsubscribed {
  std::string participant;
  std::string track_sid;
};
struct TrackSubscriptionFailed {
  std::string participant;  // empty when the track is unknown to us too
  std::string track_sid;
  std::string error;
};
struct TrackMuted {
  std::string participant;
  std::string track_sid;
};
struct TrackUnmuted {
  std::string participant;
  std::string track_sid;
};
// The server's speaker updates: changed entries only.
struct SpeakersChanged {
  std::vector<SpeakerInfo> speakers;
};
struct LocalPermissionChanged {
  ParticipantPermission permission;
};
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {
  DisconnectReason reason = DisconnectReason::unknown;
};
}  // namespace event

using RoomEvent =
    std::variant<event::ParticipantConnected, event::ParticipantDisconnected, event::TrackPublished,
                 event::TrackUnpublished, event::TrackSubscribed, event::TrackUnsubscribed,
                 event::TrackSubscriptionFailed, event::TrackMuted, event::TrackUnmuted,
                 event::SpeakersChanged, event::LocalPermissionChanged, event::Reconnecting,
                 event::Reconnected, event::Disconnected>;

// The room's events in order. After the room is gone the stream ends: `next` answers none at once
// and `ended` is true.
class RoomEvents {
 public:
  RoomEvents(std::shared_ptr<RoomCore> core, base::Receiver<RoomEvent> events);
  ~RoomEvents();
  RoomEvents(const RoomEvents&) = delete;
  RoomEvents& operator=(const RoomEvents&) = delete;

  // The next event, or none when nothing came within `limit` or the stream has ended.
  std::optional<RoomEvent> next(std::chrono::milliseconds limit);
  bool ended() const;

 private:
  std::shared_ptr<RoomCore> core_;
  base::Receiver<RoomEvent> events_;
};

// How an unpublish that waits for the server ended: the server took it, it was refused (why), or
// the limit passed first.
struct UnpublishResult {
  enum class Kind { unpublished, refused, too_long };
  Kind kind = Kind::unpublished;
  std::string error;
};

// A joined room. Dropping it leaves the room.
class Room {
 public:
  explicit Room(std::shared_ptr<RoomCore> core);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::string name() const;
  std::string sid() const;
  ParticipantInfo localParticipant() const;
  std::vector<ParticipantInfo> remoteParticipants() const;
  // False once the room is gone (left, ended by the server, or the signal connection lost).
  bool connected() const;
  std::optional<ParticipantInfo> remoteParticipant(const std::string& identity) const;

  // Asks the server for (or to stop) a remote track. Unknown tracks are refused with a
  // TrackSubscriptionFailed event.
  void setSubscribed(const std::string& track_sid, bool subscribed);

  // Mutes or unmutes one of our publications for the others; the media goes on as the sender
  // decides.
  void setTrackMuted(const std::string& track_sid, bool muted);
  // Asks the server for a remote video track at a quality (one of its simulcast layers).
  void setTrackQuality(const std::string& track_sid, VideoQuality quality);
  // Asks the server to pause (or resume) a subscribed remote track; the subscription stays.
  void setTrackEnabled(const std::string& track_sid, bool enabled);

  // Leaves the room: Disconnected (client initiated) and the end of the events follow.
  void close();

  // Publishes a local track on the publisher connection; waits at most `limit` for the server to
  // take it. The answer is the publication with its track sid, or an error text.
  PublishResult publishTrack(const LocalTrack& track, const TrackPublishOptions& options,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
  void unpublishTrack(const std::string& track_sid);
  // The same, waiting at most `limit` for the server to say the track is gone.
  UnpublishResult unpublishTrack(const std::string& track_sid, std::chrono::milliseconds limit);

  // A remote track's media; the handle may be taken before the track arrives and fills once it
  // does.
  std::shared_ptr<RemoteVideoTrack> remoteVideoTrack(const std::string& track_sid);
  std::shared_ptr<RemoteAudioTrack> remoteAudioTrack(const std::string& track_sid);

  // The engine's statistics of the subscriber (received media) or publisher connection, W3C
  // names; empty when the connection does not exist or nothing came within `limit`.
  std::vector<RtcStat> subscriberStats(std::chrono::milliseconds limit = std::chrono::seconds(2));
  std::vector<RtcStat> publisherStats(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // One track's statistics, ours or a remote one: its SSRC and its inbound or outbound record;
  // none when the track has no stream yet or nothing came within `limit`.
  std::optional<TrackStats> trackStats(const std::string& track_sid,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  std::shared_ptr<RoomCore> core_;
};

struct Joined {
  std::unique_ptr<Room> room;
  std::unique_ptr<RoomEvents> events;
};

// The answer of a connect: the room and its events, or why it failed (token replaced), without a
// "could not join" of its own: the caller says what it could not join.
using ConnectResult = std::variant<Joined, std::string>;

// A join under way. Wait for it with a time limit; dropping it before it answered abandons the
// join at once: the socket is closed and nothing of it stays behind.
class PendingConnect {
 public:
  explicit PendingConnect(std::shared_ptr<RoomCore> core);
  ~PendingConnect();
  PendingConnect(PendingConnect&&) noexcept;
  PendingConnect& operator=(PendingConnect&&) = delete;

  // The result once it is there, none when `limit` passed first. The result is handed out once.
  std::optional<ConnectResult> wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<RoomCore> core_;
};

// Joins `url` (ws://, wss://, http:// or https:// with the server's base path) with `token`.
// Speaks /rtc/v1 with a join request and falls back to the older /rtc when the server has no v1.
PendingConnect connect(std::string url, std::string token, ConnectOptions options);

// How many rooms (joined, joining or being torn down) this process holds; for tests.
int liveRoomCount();
// How many receive branches (the elements that take one remote track's media out of a peer
// connection) this process holds; for tests.
int liveReceiveBranches();

}  // namespace orvel::rtc
