/*
 * Defines one struct for each request the app can send, each tied by ORVEL_WIRE_KIND to the tag
 * that names it on the wire, such as "msg_send". ClientMsg gathers them in one variant, so a
 * sender fills a struct and passes it on as that type. A new request has to be added to the
 * variant as well as declared. UserStatus and VideoCodec come from the two record headers, and
 * their unknown value must not be put in a frame.
 */
#pragma once

// What the app says to the server over the WebSocket link. Only written: the app never reads
// these, so ClientMsg has no reader and no unknown kind.

#include "proto/chat_records.hpp"
#include "proto/helper_lines.hpp"
#include "proto/wire_union.hpp"

namespace orvel::proto {

struct ClientMsgSend {
  std::int64_t channelId{};
  std::string content;                   // empty for a voice clip
  std::vector<std::string> attachments;  // ids of uploaded files
  std::optional<std::int64_t> replyTo;

  ORVEL_WIRE_KIND(ClientMsgSend, "msg_send",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(content, "content", required),
                  ORVEL_FIELD(attachments, "attachments", optional),
                  ORVEL_FIELD(replyTo, "reply_to", optional))
};

// Carries the text only: there is no member for attachments or the reply, so an edit cannot ask to
// change them.
struct ClientMsgEdit {
  std::int64_t id{};
  std::string content;

  ORVEL_WIRE_KIND(ClientMsgEdit, "msg_edit",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(content, "content", required))
};

struct ClientMsgDelete {
  std::int64_t id{};
  ORVEL_WIRE_KIND(ClientMsgDelete, "msg_delete", ORVEL_FIELD(id, "id", required))
};

struct ClientReact {
  std::int64_t id{};
  std::string emoji;
  // The state wanted, not a toggle, so sending the same frame twice asks for the same result. The
  // underscore is only in the C++ name; the wire says "on".
  bool on_{};

  ORVEL_WIRE_KIND(ClientReact, "react",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(emoji, "emoji", required),
                  ORVEL_FIELD(on_, "on", required))
};

struct ClientPin {
  std::int64_t id{};
  bool on_{};

  ORVEL_WIRE_KIND(ClientPin, "pin",  //
                  ORVEL_FIELD(id, "id", required), ORVEL_FIELD(on_, "on", required))
};

struct ClientTyping {
  std::int64_t channelId{};
  ORVEL_WIRE_KIND(ClientTyping, "typing", ORVEL_FIELD(channelId, "channel_id", required))
};

struct ClientStatus {
  // Value-initialised to unknown, which has no wire text, so it must be set before sending.
  UserStatus status{};
  ORVEL_WIRE_KIND(ClientStatus, "status", ORVEL_FIELD(status, "status", required))
};

// A join (resume false) or a resume ask (resume true). The server sends admin frames and a
// media-room token only to clients that say so, which every client of ours does.
struct ClientVoiceJoin {
  std::int64_t channelId{};
  // Both this and livekit are marked constant in the field list, so leave these defaults as they
  // are.
  bool adminFrames = true;
  bool livekit = true;
  bool resume{};

  ORVEL_WIRE_KIND(ClientVoiceJoin, "voice_join",  //
                  ORVEL_FIELD(channelId, "channel_id", required),
                  ORVEL_FIELD(adminFrames, "admin_frames", constant),
                  ORVEL_FIELD(livekit, "livekit", constant),
                  ORVEL_FIELD(resume, "resume", optional))
};

struct ClientSetAdmin {
  std::int64_t user{};
  bool on_{};

  ORVEL_WIRE_KIND(ClientSetAdmin, "set_admin",  //
                  ORVEL_FIELD(user, "user", required), ORVEL_FIELD(on_, "on", required))
};

// Holds no on/off member, unlike ClientSetAdmin, so this frame cannot ask for the mute to be
// lifted.
struct ClientVoiceMute {
  std::int64_t user{};
  ORVEL_WIRE_KIND(ClientVoiceMute, "voice_mute", ORVEL_FIELD(user, "user", required))
};

struct ClientVoiceKick {
  std::int64_t user{};
  ORVEL_WIRE_KIND(ClientVoiceKick, "voice_kick", ORVEL_FIELD(user, "user", required))
};

struct ClientVoiceLeave {
  ORVEL_WIRE_KIND(ClientVoiceLeave, "voice_leave")
};

// muted and deafened are both required, so a change to one must repeat the current value of the
// other.
struct ClientVoiceState {
  bool muted{};
  bool deafened{};
  bool camera{};
  std::optional<std::int64_t> levelled;

  ORVEL_WIRE_KIND(ClientVoiceState, "voice_state",  //
                  ORVEL_FIELD(muted, "muted", required),
                  ORVEL_FIELD(deafened, "deafened", required),
                  ORVEL_FIELD(camera, "camera", optional),
                  ORVEL_FIELD(levelled, "levelled", optional))
};

// Without a name it clears the game reported before.
struct ClientActivity {
  std::optional<std::string> name;
  ORVEL_WIRE_KIND(ClientActivity, "activity", ORVEL_FIELD(name, "name", optional))
};

struct ClientStreamStart {
  std::string title;
  ORVEL_WIRE_KIND(ClientStreamStart, "stream_start", ORVEL_FIELD(title, "title", required))
};

struct ClientStreamStop {
  ORVEL_WIRE_KIND(ClientStreamStop, "stream_stop")
};

struct ClientStreamWatch {
  std::int64_t streamer{};
  // A plain vector has no separate state for absent, so an empty list cannot be told from no list
  // given.
  std::vector<VideoCodec> decoders;

  ORVEL_WIRE_KIND(ClientStreamWatch, "stream_watch",  //
                  ORVEL_FIELD(streamer, "streamer", required),
                  ORVEL_FIELD(decoders, "decoders", optional))
};

// Has to name whose stream is left, as ClientStreamWatch names whose is watched; ClientStreamStop
// names nobody.
struct ClientStreamLeave {
  std::int64_t streamer{};
  ORVEL_WIRE_KIND(ClientStreamLeave, "stream_leave", ORVEL_FIELD(streamer, "streamer", required))
};

using ClientMsg =
    std::variant<ClientMsgSend, ClientMsgEdit, ClientMsgDelete, ClientReact, ClientPin,
                 ClientTyping, ClientStatus, ClientVoiceJoin, ClientSetAdmin, ClientVoiceMute,
                 ClientVoiceKick, ClientVoiceLeave, ClientVoiceState, ClientActivity,
                 ClientStreamStart, ClientStreamStop, ClientStreamWatch, ClientStreamLeave>;

}  // namespace orvel::proto
