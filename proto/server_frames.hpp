/*
 * Declares the types that received frames are turned into, each with a field table that drives
 * reading and writing it. A frame's tag picks one alternative of a variant, and that alternative's
 * table fills the struct; a tag without a kind of its own lands in a catch-all that keeps tag and
 * payload. The first frame of a connection is a snapshot and many later kinds carry a single
 * change to it, so a reader has to apply them in the order they arrive. Long or undecoded values
 * sit in wrapper types that bring their own printing and equality.
 */
#pragma once

// What the server sends over the WebSocket link: ServerMsg, one kind per tag, and ServerUnknown
// for a tag this app does not know. The `ready` frame and the records it carries come first.

#include <memory>

#include "proto/chat_records.hpp"
#include "proto/helper_lines.hpp"
#include "proto/wire_union.hpp"

namespace orvel::proto {

// ---------------------------------------------------------------------------------------------
// The ready frame.

struct VoiceMemberState {
  std::int64_t user{};
  bool muted{};
  bool deafened{};
  bool camera{};
  // None and 0 mean different things, so test for presence and not for truth: the client's own
  // voice state likewise writes a level of 0 but leaves none out.
  std::optional<std::int64_t> levelled;  // the member's sender level, when it reports one
  bool unreachable{};

  // A missing required key refuses the whole record, with an error that names the key. A missing
  // optional key leaves the member at its default, and a default value is left out again on
  // writing: muted false is written, camera false is not.
  ORVEL_WIRE_RECORD(VoiceMemberState,  //
                    ORVEL_FIELD(user, "user", required), ORVEL_FIELD(muted, "muted", required),
                    ORVEL_FIELD(deafened, "deafened", required),
                    ORVEL_FIELD(camera, "camera", optional),
                    ORVEL_FIELD(levelled, "levelled", optional),
                    ORVEL_FIELD(unreachable, "unreachable", optional))
};

// The state of one room inside the ready frame. A later voice_roster frame carries the same three
// keys plus its own suspended list.
struct VoiceRoom {
  std::int64_t channelId{};
  std::vector<std::int64_t> members;  // in the server's order
  // Nothing ties this list to members: the key may be absent, which reads as empty. Look a member
  // up by its user id and allow for finding no entry.
  std::vector<VoiceMemberState> states;

  ORVEL_WIRE_RECORD(VoiceRoom,  //
                    ORVEL_FIELD(channelId, "channel_id", required),
                    ORVEL_FIELD(members, "members", required),
                    ORVEL_FIELD(states, "states", optional))
};

// Either of the two login values may be missing on its own, since the type does not force them to
// come as a pair.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> credential;  // never printed
  std::optional<std::string> username;

  ORVEL_WIRE_RECORD(IceServer,  //
                    ORVEL_FIELD(urls, "urls", required),
                    ORVEL_FIELD(credential, "credential", optional),
                    ORVEL_FIELD(username, "username", optional))
};

// The snapshot form of a running stream. Channel and title are required here but optional in the
// stream_state frame, so one cannot be filled from the other without handling none.
struct LiveStream {
  std::int64_t user{};  // the streamer
  std::int64_t channelId{};
  std::string title;
  // An absent key reads as an empty list, so no viewers and no viewer list look the same here.
  std::vector<std::int64_t> viewers;

  ORVEL_WIRE_RECORD(LiveStream,  //
                    ORVEL_FIELD(user, "user", required),
                    ORVEL_FIELD(channelId, "channel_id", required),
                    ORVEL_FIELD(title, "title", required),
                    ORVEL_FIELD(viewers, "viewers", optional))
};

struct UserStatusEntry {
  std::int64_t user{};
  UserStatus status{};

  ORVEL_WIRE_RECORD(UserStatusEntry,  //
                    ORVEL_FIELD(user, "user", required), ORVEL_FIELD(status, "status", required))
};

// The name is required, so an entry cannot say that a user plays nothing; such a user simply has
// no entry. The later activity frame says it with an absent name instead.
struct UserActivity {
  std::int64_t user{};
  std::string name;  // the game

  ORVEL_WIRE_RECORD(UserActivity,  //
                    ORVEL_FIELD(user, "user", required), ORVEL_FIELD(name, "name", required))
};

// How calls are carried, tagged by "kind" inside its own object. Only LiveKit gives voice.
struct VoiceBackendMesh {
  // The tag is a key of the object itself, beside any fields, so this kind is written as
  // {"kind":"mesh"} with no payload object around it.
  ORVEL_WIRE_INLINE_KIND(VoiceBackendMesh, "kind", "mesh")
};

struct VoiceBackendLivekit {
  std::string url;  // the media-room server the voice session connects to
  ORVEL_WIRE_INLINE_KIND(VoiceBackendLivekit, "kind", "livekit", ORVEL_FIELD(url, "url", required))
};

// Catches a kind that neither type above names, so that an unfamiliar backend does not make the
// whole ready frame unreadable.
struct VoiceBackendUnknown {
  std::string kind;  // as received

  static constexpr std::string_view kName = "VoiceBackendUnknown";
  // Only the tag is kept. Other keys of the object are dropped here, so reading and writing back
  // does not restore them.
  static VoiceBackendUnknown fromFrame(std::string tag, const Json& /*object*/) {
    return {std::move(tag)};
  }
  Json toFrame() const {
    Json object = Json::object();
    // Appends straight to the underlying sequence of key and value pairs, without looking for an
    // existing key; that is fine because the object was created empty one line above.
    object.get_ref<Json::object_t&>().emplace_back("kind", kind);
    return object;
  }
  friend bool operator==(const VoiceBackendUnknown&, const VoiceBackendUnknown&) = default;
};

// This type has no field table to take hashing and printing from, so both are spelled out here.
template <>
struct WireValue<VoiceBackendUnknown> {
  // Starts from the type's name so that the hash does not depend on the kind text alone. Equality
  // compares just the kind, so equal values hash equally.
  static std::size_t hash(const VoiceBackendUnknown& value) {
    return hashCombine(std::hash<std::string_view>{}(VoiceBackendUnknown::kName),
                       std::hash<std::string>{}(value.kind));
  }
  // Prints the bare kind without a field name: a kind of "relay" gives VoiceBackendUnknown(relay).
  static void print(std::string& out, const VoiceBackendUnknown& value) {
    out += VoiceBackendUnknown::kName;
    out += '(';
    out += value.kind;
    out += ')';
  }
};

using VoiceBackend = std::variant<VoiceBackendMesh, VoiceBackendLivekit, VoiceBackendUnknown>;
// Tells the union code to look for the tag under "kind". The specialization has to be visible
// before the variant is first read or written.
template <>
struct WireUnion<VoiceBackend> {
  static constexpr std::string_view name = "VoiceBackend";
  static constexpr std::string_view tagKey = "kind";
};

// The first frame after every connect: the whole state this user sees. For the five nullable
// lists the key's presence is news of its own (the server has the feature), so an empty list
// is kept apart from an absent one.
struct ServerReady {
  std::int64_t protoVersion{};
  User me;
  std::vector<Channel> channels;
  // Required, unlike the users list further down, which reads as empty when its key is absent.
  std::vector<User> online;
  // Test has_value() before looking at the size: none says the server lacks the feature, while an
  // empty list says it has the feature and nobody plays anything.
  std::optional<std::vector<UserActivity>> activities;
  std::optional<std::vector<std::int64_t>> admins;
  // An absent flag reads as false, so a server that does not mention a feature counts as not
  // having it. The other flags of this frame work the same way.
  bool debugAudio{};
  // A plain vector, so absent and empty cannot be told apart, in contrast to the nullable lists.
  std::vector<IceServer> ice;
  bool messageEdits{};
  bool pins{};
  std::optional<std::vector<Profile>> profiles;
  bool search{};
  std::optional<std::vector<UserStatusEntry>> statuses;
  std::optional<std::vector<LiveStream>> streams;
  bool typing{};
  std::vector<std::string> uploadTypes;
  std::vector<User> users;
  std::vector<VoiceRoom> voice;
  std::optional<VoiceBackend> voiceBackend;  // none: no voice
  bool voiceResume{};

  // Keys are written in the order of this table. The corpus test compares written text byte for
  // byte, so moving an entry changes the output and fails it. A new member needs an entry here
  // too, or it stays at its default after reading.
  ORVEL_WIRE_KIND(
      ServerReady, "ready",  //
      ORVEL_FIELD(protoVersion, "proto_version", required), ORVEL_FIELD(me, "me", required),
      ORVEL_FIELD(channels, "channels", required), ORVEL_FIELD(online, "online", required),
      ORVEL_FIELD(activities, "activities", optional), ORVEL_FIELD(admins, "admins", optional),
      ORVEL_FIELD(debugAudio, "debug_audio", optional), ORVEL_FIELD(ice, "ice", optional),
      ORVEL_FIELD(messageEdits, "message_edits", optional), ORVEL_FIELD(pins, "pins", optional),
      ORVEL_FIELD(profiles, "profiles", optional), ORVEL_FIELD(search, "search", optional),
      ORVEL_FIELD(statuses, "statuses", optional), ORVEL_FIELD(streams, "streams", optional),
      ORVEL_FIELD(typing, "typing", optional), ORVEL_FIELD(uploadTypes, "upload_types", optional),
      ORVEL_FIELD(users, "users", optional), ORVEL_FIELD(voice, "voice", optional),
      ORVEL_FIELD(voiceBackend, "voice_backend", optional),
      ORVEL_FIELD(voiceResume, "voice_resume", optional))
};

// ---------------------------------------------------------------------------------------------
// Values particular to server frames.

// Length of a text in UTF-16 code units, as people and the server count it.
std::size_t utf16Length(std::string_view utf8);

// A long text that log lines show only by its length: "<sdp 120 chars>".
template <FixedName Label>
struct ElidedText {
  // Holds the full text; only printing shortens it. Equality and hashing also use all of it, so
  // two texts of the same length stay distinct.
  std::string text;
  friend bool operator==(const ElidedText&, const ElidedText&) = default;
};

// Reads and writes as an ordinary JSON string, so the wrapper leaves no trace on the wire. The
// label is part of the type, which keeps an Sdp from being assigned to an IceCandidate by mistake.
template <FixedName Label>
struct WireValue<ElidedText<Label>> {
  static ElidedText<Label> read(const Json& json) { return {readValue<std::string>(json)}; }
  static Json write(const ElidedText<Label>& value) { return value.text; }
  static std::size_t hash(const ElidedText<Label>& value) { return hashValue(value.text); }
  static void print(std::string& out, const ElidedText<Label>& value) {
    out += '<';
    out += Label.view();
    out += ' ';
    // Counts UTF-16 units, not bytes: "v=0" prints as 3, and an emoji of four UTF-8 bytes adds 2.
    printValue(out, static_cast<std::int64_t>(utf16Length(value.text)));
    out += " chars>";
  }
};

using Sdp = ElidedText<"sdp">;
using IceCandidate = ElidedText<"candidate">;

// A payload kept exactly as decoded. It equals only itself: copies of one frame share it, two
// frames read apart never compare equal.
class RawPayload {
 public:
  // Moves the value into shared, read-only storage, so copying a frame afterwards copies a pointer
  // and not the JSON tree.
  explicit RawPayload(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}
  // Needs an object that has not been moved from, because moving empties the pointer read here.
  // The reference lives as long as some copy of the payload does.
  const Json& value() const noexcept { return *value_; }
  friend bool operator==(const RawPayload& a, const RawPayload& b) noexcept {
    // Compares addresses and never looks at the content, so the cost does not grow with the
    // payload.
    return a.value_ == b.value_;
  }
  // Hashes the same address that equality compares, which keeps the two consistent. The result
  // differs from run to run and must not be stored.
  std::size_t identity() const noexcept { return std::hash<const Json*>{}(value_.get()); }

 private:
  std::shared_ptr<const Json> value_;
};

// A frame whose tag no kind has; the link drops it with a log line of its own.
struct ServerUnknown {
  std::string t;
  std::optional<RawPayload> payload;  // none when "d" is absent or null

  static constexpr std::string_view kName = "ServerUnknown";
  // For a frame the caller keeps; the other overload is for one it gives up.
  static ServerUnknown fromFrame(std::string tag, const Json& frame);
  static ServerUnknown fromFrame(std::string tag, Json&& frame);  // takes the payload over
  Json toFrame() const;
  // Two frames with the same tag and no payload are equal. With payloads they are equal only if
  // one was copied from the other.
  friend bool operator==(const ServerUnknown&, const ServerUnknown&) = default;
};

template <>
struct WireValue<ServerUnknown> {
  // Combines the type name, the tag and the payload's address, matching what equality looks at.
  static std::size_t hash(const ServerUnknown& value) {
    std::size_t seed = std::hash<std::string_view>{}(ServerUnknown::kName);
    seed = hashCombine(seed, std::hash<std::string>{}(value.t));
    // A missing payload contributes 0, so payload-free frames with one tag hash alike, as their
    // equality demands.
    return hashCombine(seed, value.payload ? value.payload->identity() : 0);
  }
  // Leaves the payload out. Its keys are not known to this app, so a log line made from this form
  // shows the tag and none of the content.
  static void print(std::string& out, const ServerUnknown& value) {
    out += "ServerUnknown(t: ";
    out += value.t;
    out += ')';
  }
};

// ---------------------------------------------------------------------------------------------
// The other frames, in the order the reader tries their tags.

struct ServerAdmins {
  // Required, so a frame without the key is refused and cannot be taken for an empty set that
  // would clear all admins.
  std::vector<std::int64_t> users;  // replaces the previous set
  ORVEL_WIRE_KIND(ServerAdmins, "admins", ORVEL_FIELD(users, "users", required))
};

struct ServerMutedBy {
  std::int64_t by{};
  ORVEL_WIRE_KIND(ServerMutedBy, "muted_by", ORVEL_FIELD(by, "by", required))
};

struct ServerRemovedBy {
  std::int64_t by{};
  std::int64_t channelId{};
  ORVEL_WIRE_KIND(ServerRemovedBy, "removed_by",  //
                  ORVEL_FIELD(by, "by", required), ORVEL_FIELD(channelId, "channel_id", required))
};

struct ServerMsgNew {
  // "Whole" means the payload object is itself the message, with no key around it, hence the empty
  // key name. A channel_created frame differs: its record sits under "channel".
  Message message;  // the whole payload
  ORVEL_WIRE_KIND(ServerMsgNew, "msg_new", ORVEL_FIELD(message, "", whole))
};

struct ServerProfileUpdated {
  Profile profile;  // the whole payload
  ORVEL_WIRE_KIND(ServerProfileUpdated, "profile_updated", ORVEL_FIELD(profile, "", whole))
};

// Carries the changed text and time but no author, attachments or reactions, so it has to be
// applied to a message already held and cannot replace one.
struct ServerMsgEdited {
  std::int64_t id{};
  std::int64_t channelId{};
  std::string content;
  std::int64_t editedAt{};
  ORVEL_WIRE_KIND(ServerMsgEdited, "msg_edited",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(content, "content", required),
                  ORVEL_FIELD(editedAt, "edited_at", required))
};

struct ServerMsgDeleted {
  std::int64_t id{};
  std::int64_t channelId{};
  ORVEL_WIRE_KIND(ServerMsgDeleted, "msg_deleted",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(channelId, "channel_id", required))
};

struct ServerReacted {
  std::int64_t id{};
  std::int64_t channelId{};
  std::int64_t user{};
  std::string emoji;
  // The underscore belongs to the C++ name only; the wire key is "on". It is required, so an
  // absent key is an error and not an off.
  bool on_{};
  ORVEL_WIRE_KIND(ServerReacted, "reacted",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(emoji, "emoji", required),
                  ORVEL_FIELD(on_, "on", required))
};

struct ServerTyping {
  std::int64_t channelId{};
  std::int64_t user{};
  ORVEL_WIRE_KIND(ServerTyping, "typing",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(user, "user", required))
};

struct ServerPinned {
  std::int64_t id{};
  std::int64_t channelId{};
  // An absent key is meaningful: a payload of {"id":1,"channel_id":2} takes the pin off message 1,
  // so it must not be skipped as incomplete.
  std::optional<Pin> pin;                  // none: unpinned
  ORVEL_WIRE_KIND(ServerPinned, "pinned",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(pin, "pin", optional))
};

struct ServerStatus {
  std::int64_t user{};
  // The enum has an unknown member, which throws when written, so a status that was read cannot be
  // sent on without checking for it.
  UserStatus status{};
  ORVEL_WIRE_KIND(ServerStatus, "status",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(status, "status", required))
};

struct ServerPresence {
  User user;
  bool online{};
  // Check online first. The type allows a channel together with online false, and the channel has
  // no meaning then.
  std::optional<std::int64_t> voiceChannel;    // counts only while online
  ORVEL_WIRE_KIND(ServerPresence, "presence",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(online, "online", required),
                  ORVEL_FIELD(voiceChannel, "voice_channel", optional))
};

// Describes the whole room and not one change. Members is required so that an emptied room arrives
// as an explicit empty list.
struct ServerVoiceRoster {
  std::int64_t channelId{};
  std::vector<std::int64_t> members;  // in join order; empty: the room is empty
  std::vector<VoiceMemberState> states;
  std::vector<std::int64_t> suspended;
  ORVEL_WIRE_KIND(ServerVoiceRoster, "voice_roster",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(members, "members", required),
                  ORVEL_FIELD(states, "states", optional),
                  ORVEL_FIELD(suspended, "suspended", optional))
};

// Has no unreachable key, unlike VoiceMemberState. Code that updates a stored member from this
// frame should set the fields one by one and leave that flag alone.
struct ServerVoiceState {
  std::int64_t user{};
  bool muted{};
  bool deafened{};
  bool camera{};
  std::optional<std::int64_t> levelled;
  ORVEL_WIRE_KIND(ServerVoiceState, "voice_state",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(muted, "muted", required),
                  ORVEL_FIELD(deafened, "deafened", required),
                  ORVEL_FIELD(camera, "camera", optional),
                  ORVEL_FIELD(levelled, "levelled", optional))
};

// Holds no server address; that comes from VoiceBackendLivekit in the ready frame, which must have
// been read first. The corpus test demands that secret values print as <redacted>, so log the
// printed form and not the members.
struct ServerVoiceToken {
  std::int64_t channelId{};
  std::string room;
  std::string token;
  ORVEL_WIRE_KIND(ServerVoiceToken, "voice_token",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(room, "room", required), ORVEL_FIELD(token, "token", required))
};

// Names the streamer where a voice token names the channel, so the two kinds are matched to a
// session by different ids.
struct ServerStreamToken {
  std::int64_t streamer{};
  std::string room;
  std::string token;
  ORVEL_WIRE_KIND(ServerStreamToken, "stream_token",  //
                  ORVEL_FIELD(streamer, "streamer", required), ORVEL_FIELD(room, "room", required),
                  ORVEL_FIELD(token, "token", required))
};

struct ServerRtcOffer {
  std::int64_t from{};
  // Wrapped so that logging the frame shows a length in place of a text that can run to many
  // lines.
  Sdp sdp;
  ORVEL_WIRE_KIND(ServerRtcOffer, "rtc_offer",  //
                  ORVEL_FIELD(from, "from", required), ORVEL_FIELD(sdp, "sdp", required))
};

struct ServerRtcAnswer {
  std::int64_t from{};
  Sdp sdp;
  ORVEL_WIRE_KIND(ServerRtcAnswer, "rtc_answer",  //
                  ORVEL_FIELD(from, "from", required), ORVEL_FIELD(sdp, "sdp", required))
};

struct ServerRtcIce {
  std::int64_t from{};
  IceCandidate candidate;
  ORVEL_WIRE_KIND(ServerRtcIce, "rtc_ice",  //
                  ORVEL_FIELD(from, "from", required),
                  ORVEL_FIELD(candidate, "candidate", required))
};

// The server refused a request of this user; the frame does not say which one.
struct ServerError {
  // Branch on this and not on message, which is free text.
  std::string code;  // snake case
  std::string message;
  ORVEL_WIRE_KIND(ServerError, "error",  //
                  ORVEL_FIELD(code, "code", required), ORVEL_FIELD(message, "message", required))
};

struct ServerChannelCreated {
  Channel channel;
  ORVEL_WIRE_KIND(ServerChannelCreated, "channel_created",
                  ORVEL_FIELD(channel, "channel", required))
};

// Only the name is sent, so the channel's kind and position stay as they were.
struct ServerChannelRenamed {
  std::int64_t id{};
  std::string name;
  ORVEL_WIRE_KIND(ServerChannelRenamed, "channel_renamed",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(name, "name", required))
};

struct ServerActivity {
  std::int64_t user{};
  std::optional<std::string> name;             // none: plays nothing
  ORVEL_WIRE_KIND(ServerActivity, "activity",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(name, "name", optional))
};

// The type does not tie channel and title to live: either may be none even when live is true, so
// check them separately.
struct ServerStreamState {
  std::int64_t user{};
  bool live{};
  std::optional<std::int64_t> channelId;
  std::optional<std::string> title;
  ORVEL_WIRE_KIND(ServerStreamState, "stream_state",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(live, "live", required),
                  ORVEL_FIELD(channelId, "channel_id", optional),
                  ORVEL_FIELD(title, "title", optional))
};

struct ServerDebugAudioRequest {
  std::int64_t by{};
  ORVEL_WIRE_KIND(ServerDebugAudioRequest, "debug_audio_request", ORVEL_FIELD(by, "by", required))
};

struct ServerEchoBlamed {
  std::int64_t by{};
  ORVEL_WIRE_KIND(ServerEchoBlamed, "echo_blamed", ORVEL_FIELD(by, "by", required))
};

struct ServerPong {
  std::int64_t id{};
  ORVEL_WIRE_KIND(ServerPong, "pong", ORVEL_FIELD(id, "id", required))
};

struct ServerStreamViewers {
  std::int64_t streamer{};
  // Required, so the last viewer leaving arrives as an explicit empty list.
  std::vector<std::int64_t> viewers;
  ORVEL_WIRE_KIND(ServerStreamViewers, "stream_viewers",  //
                  ORVEL_FIELD(streamer, "streamer", required),
                  ORVEL_FIELD(viewers, "viewers", required))
};

struct ServerStreamWatch {
  std::int64_t viewer{};
  // Absent reads as empty, so an empty list cannot tell a viewer that decodes nothing from one
  // that did not say.
  std::vector<VideoCodec> decoders;                   // what the viewer can decode
  ORVEL_WIRE_KIND(ServerStreamWatch, "stream_watch",  //
                  ORVEL_FIELD(viewer, "viewer", required),
                  ORVEL_FIELD(decoders, "decoders", optional))
};

struct ServerStreamLeave {
  std::int64_t viewer{};
  ORVEL_WIRE_KIND(ServerStreamLeave, "stream_leave", ORVEL_FIELD(viewer, "viewer", required))
};

struct ServerStreamOffer {
  std::int64_t from{};
  Sdp sdp;
  ORVEL_WIRE_KIND(ServerStreamOffer, "stream_offer",  //
                  ORVEL_FIELD(from, "from", required), ORVEL_FIELD(sdp, "sdp", required))
};

struct ServerStreamAnswer {
  std::int64_t from{};
  Sdp sdp;
  ORVEL_WIRE_KIND(ServerStreamAnswer, "stream_answer",  //
                  ORVEL_FIELD(from, "from", required), ORVEL_FIELD(sdp, "sdp", required))
};

struct ServerStreamIce {
  std::int64_t from{};
  // Tells which stream the candidate is for. If two users watch each other, from is the same for
  // both connections and only this id separates them.
  std::int64_t streamer{};
  IceCandidate candidate;
  ORVEL_WIRE_KIND(ServerStreamIce, "stream_ice",  //
                  ORVEL_FIELD(from, "from", required), ORVEL_FIELD(streamer, "streamer", required),
                  ORVEL_FIELD(candidate, "candidate", required))
};

using ServerMsg = std::variant<  //
    ServerReady, ServerAdmins, ServerMutedBy, ServerRemovedBy, ServerMsgNew, ServerProfileUpdated,
    ServerMsgEdited, ServerMsgDeleted, ServerReacted, ServerTyping, ServerPinned, ServerStatus,
    ServerPresence, ServerVoiceRoster, ServerVoiceState, ServerVoiceToken, ServerStreamToken,
    ServerRtcOffer, ServerRtcAnswer, ServerRtcIce, ServerError, ServerChannelCreated,
    ServerChannelRenamed, ServerActivity, ServerStreamState, ServerDebugAudioRequest,
    ServerEchoBlamed, ServerPong, ServerStreamViewers, ServerStreamWatch, ServerStreamLeave,
    ServerStreamOffer, ServerStreamAnswer, ServerStreamIce, ServerUnknown>;
// Sets no tagKey, in contrast to VoiceBackend: a frame keeps its tag in "t" and its fields apart
// under "d".
template <>
struct WireUnion<ServerMsg> {
  static constexpr std::string_view name = "ServerMsg";
};

// Reading, writing, printing and hashing frames are made once, in server_frames.cpp: with 35
// kinds they would cost every file that reads or logs a frame several seconds of compiling.
extern template ServerMsg readUnion<ServerMsg>(const Json&);
// Each of these declarations stops including files from generating the code themselves, so each
// needs its matching explicit instantiation in that source file, or linking fails.
extern template ServerMsg readUnion<ServerMsg>(Json&&);
extern template Json toJson(const ServerMsg&);
// Has to follow the specializations above, since a specialization declared after its first use is
// an error.
extern template struct WireValue<ServerMsg>;

}  // namespace orvel::proto
