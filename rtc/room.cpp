/*
 * Implements the handles a caller holds: a pending join, the joined room and its event stream.
 * They own little themselves and forward to one shared RoomCore, which they keep alive together.
 * connect creates and starts the core, PendingConnect waits for its result, and a successful
 * result carries the Room and RoomEvents. Calls about media fetch the peer connections from the
 * core each time and have to cope with there being none. Those that need an answer wait on a
 * future for a limited time.
 */
#include "rtc/room.hpp"

#include "rtc/room_core.hpp"

namespace orvel::rtc {

// --- handles -------------------------------------------------------------------------------

RoomEvents::RoomEvents(std::shared_ptr<RoomCore> core, base::Receiver<RoomEvent> events)
    : core_(std::move(core)), events_(std::move(events)) {}
RoomEvents::~RoomEvents() = default;
std::optional<RoomEvent> RoomEvents::next(std::chrono::milliseconds limit) {
  return events_.recvFor(limit);
}
bool RoomEvents::ended() const {
  return events_.ended();
}

std::string_view disconnectReasonName(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::client_initiated:
      return "client_initiated";
    case DisconnectReason::duplicate_identity:
      return "duplicate_identity";
    case DisconnectReason::server_shutdown:
      return "server_shutdown";
    case DisconnectReason::participant_removed:
      return "participant_removed";
    case DisconnectReason::room_deleted:
      return "room_deleted";
    case DisconnectReason::state_mismatch:
      return "state_mismatch";
    case DisconnectReason::join_failure:
      return "join_failure";
    case DisconnectReason::migration:
      return "migration";
    case DisconnectReason::signal_close:
      return "signal_close";
    case DisconnectReason::room_closed:
      return "room_closed";
    case DisconnectReason::unknown:
      // Leaves the switch for the shared return, which also names numeric values outside the enum
      // that a cast may have produced.
      break;
  }
  return "unknown";
}

Room::Room(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
// close only posts work to the network loop, so destruction does not wait for the server. After an
// explicit close the second one finds the room ended and does nothing.
Room::~Room() {
  core_->close();
}
std::string Room::name() const {
  return core_->name();
}
std::string Room::sid() const {
  return core_->sid();
}
ParticipantInfo Room::localParticipant() const {
  return core_->local();
}
std::vector<ParticipantInfo> Room::remoteParticipants() const {
  return core_->remotes();
}
bool Room::connected() const {
  return core_->connected();
}
std::optional<ParticipantInfo> Room::remoteParticipant(const std::string& identity) const {
  // remotes returns a copy made under the core's lock, so the search runs over a snapshot without
  // holding that lock.
  for (auto& p : core_->remotes()) {
    if (p.identity == identity) return p;
  }
  return std::nullopt;
}
void Room::setSubscribed(const std::string& track_sid, bool subscribed) {
  core_->setSubscribed(track_sid, subscribed);
}
void Room::setTrackMuted(const std::string& track_sid, bool muted) {
  core_->setTrackMuted(track_sid, muted);
}
void Room::setTrackQuality(const std::string& track_sid, VideoQuality quality) {
  core_->setTrackQuality(track_sid, quality);
}

void Room::setTrackEnabled(const std::string& track_sid, bool enabled) {
  core_->setTrackEnabled(track_sid, enabled);
}
void Room::close() {
  core_->close();
}

PublishResult Room::publishTrack(const LocalTrack& track, const TrackPublishOptions& options,
                                 std::chrono::milliseconds limit) {
  // Keeping the shared pointer for the whole call means the connections stay alive even if the
  // room ends while this thread waits.
  auto media = core_->peers();
  if (!media || !core_->connected()) return std::string("could not publish: the room is closed");
  auto result = media->publish(track, options);
  if (result.wait_for(limit) != std::future_status::ready) return media->publishWait();
  auto published = result.get();
  // Only a successful publication is recorded. The record lets later calls translate the sid
  // returned here into the one in use at that time.
  if (auto* p = std::get_if<LocalTrackPublication>(&published))
    core_->remember(track, options, p->sid);
  return published;
}

void Room::unpublishTrack(const std::string& track_sid) {
  // Translates the caller's sid to the current one and forgets the record. A sid without a record
  // comes back unchanged and is passed on as it is.
  const auto sid = core_->takePublication(track_sid);
  if (auto media = core_->peers()) media->unpublish(sid);
}

UnpublishResult Room::unpublishTrack(const std::string& track_sid,
                                     std::chrono::milliseconds limit) {
  using Kind = UnpublishResult::Kind;
  const auto sid = core_->takePublication(track_sid);
  auto media = core_->peers();
  if (!media || !core_->connected()) return {Kind::refused, "the room is closed"};
  auto done = media->unpublish(sid);
  if (done.wait_for(limit) != std::future_status::ready) return {Kind::too_long, {}};
  // The future carries an optional error text; an empty one means success, which the default
  // UnpublishResult stands for.
  if (auto error = done.get()) return {Kind::refused, *error};
  return {};
}

std::shared_ptr<RemoteVideoTrack> Room::remoteVideoTrack(const std::string& track_sid) {
  auto media = core_->peers();
  return media ? media->remoteVideo(track_sid) : nullptr;
}

std::shared_ptr<RemoteAudioTrack> Room::remoteAudioTrack(const std::string& track_sid) {
  auto media = core_->peers();
  return media ? media->remoteAudio(track_sid) : nullptr;
}

namespace {
// An empty list covers both a connection that does not exist and an answer that missed the limit,
// so callers cannot tell the two apart.
std::vector<RtcStat> statsOf(const std::shared_ptr<PeerConnections>& media, bool publisher,
                             std::chrono::milliseconds limit) {
  if (!media) return {};
  auto f = media->stats(publisher);
  if (f.wait_for(limit) != std::future_status::ready) return {};
  return f.get();
}
}  // namespace

std::vector<RtcStat> Room::subscriberStats(std::chrono::milliseconds limit) {
  return statsOf(core_->peers(), false, limit);
}
std::vector<RtcStat> Room::publisherStats(std::chrono::milliseconds limit) {
  return statsOf(core_->peers(), true, limit);
}
std::optional<TrackStats> Room::trackStats(const std::string& track_sid,
                                           std::chrono::milliseconds limit) {
  auto media = core_->peers();
  if (!media) return std::nullopt;
  // A track of ours may have got a new sid since it was published; a remote track's sid has no
  // record and passes through unchanged.
  auto f = media->trackStats(core_->currentSid(track_sid));
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

PendingConnect::PendingConnect(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
// Moving empties the source's core_, which is why the destructor tests it: otherwise the
// moved-from object would abandon a join that now belongs to the new one.
PendingConnect::PendingConnect(PendingConnect&& other) noexcept : core_(std::move(other.core_)) {}
PendingConnect::~PendingConnect() {
  // Has no effect once the result was handed out, so dropping this object after a successful wait
  // leaves the room joined.
  if (core_) core_->abandon();
}
std::optional<ConnectResult> PendingConnect::wait_for(std::chrono::milliseconds limit) {
  // Must not be called on a moved-from object, whose core_ is null.
  return core_->waitResult(limit);
}

PendingConnect connect(std::string url, std::string token, ConnectOptions options) {
  // The core has to be owned by a shared_ptr before start, which calls shared_from_this. start
  // only posts to the loop, so connect returns before the join has been carried out.
  auto core = std::make_shared<RoomCore>(std::move(url), std::move(token), std::move(options));
  core->start();
  return PendingConnect(core);
}

}  // namespace orvel::rtc
