/*
 * Describes users, channels and messages as plain structs, each of which hands its members to a
 * macro that pairs them with their JSON names and marks them required or optional. A Message holds
 * its attachments, pin, reactions and quoted reply by value, so those types come before it. The
 * enums map to texts through WireEnum, and their first member, unknown, has no text.
 */
#pragma once

// People and chat as the server sends them, in frames and in HTTP replies.

#include "proto/wire.hpp"

namespace orvel::proto {

// unknown is the value-initialised state and is left out of the members below. A record holding it
// can be read but not written, so set a real status before sending.
enum class UserStatus { unknown, online, away, dnd };
template <>
struct WireEnum<UserStatus> {
  static constexpr std::string_view name = "UserStatus";
  // The array size must grow with the list; a fourth entry in an array of 3 does not compile.
  static constexpr std::array<EnumMember<UserStatus>, 3> members{{
      {UserStatus::online, "online", "online"},
      {UserStatus::away, "away", "away"},
      {UserStatus::dnd, "dnd", "dnd"},
  }};
};

enum class ChannelKind { unknown, text, voice };
template <>
struct WireEnum<ChannelKind> {
  static constexpr std::string_view name = "ChannelKind";
  static constexpr std::array<EnumMember<ChannelKind>, 2> members{{
      {ChannelKind::text, "text", "text"},
      {ChannelKind::voice, "voice", "voice"},
  }};
};

struct User {
  std::int64_t id{};
  std::string username;

  ORVEL_WIRE_RECORD(User,  //
                    ORVEL_FIELD(id, "id", required),
                    ORVEL_FIELD(username, "username", required))
};

struct Profile {
  std::int64_t user{};
  std::optional<std::string> accent;  // "#" and six hex digits
  std::optional<std::string> avatar;  // attachment id of the picture
  // A plain string, so a missing status and an empty one cannot be told apart, unlike accent and
  // avatar.
  std::string status;

  ORVEL_WIRE_RECORD(Profile,  //
                    ORVEL_FIELD(user, "user", required),
                    ORVEL_FIELD(accent, "accent", optional),
                    ORVEL_FIELD(avatar, "avatar", optional),
                    ORVEL_FIELD(status, "status", optional))
};

struct Channel {
  std::int64_t id{};
  std::string name;
  ChannelKind kind{};
  std::int64_t position{};

  ORVEL_WIRE_RECORD(Channel,  //
                    ORVEL_FIELD(id, "id", required),
                    ORVEL_FIELD(name, "name", required),
                    ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(position, "position", required))
};

// Carries the author and excerpt itself, so a reply can be shown without finding the quoted
// message by id.
struct Quote {
  std::int64_t id{};
  std::string author;
  std::string excerpt;
  bool deleted{};

  ORVEL_WIRE_RECORD(Quote,  //
                    ORVEL_FIELD(id, "id", required),
                    ORVEL_FIELD(author, "author", required),
                    ORVEL_FIELD(excerpt, "excerpt", required),
                    ORVEL_FIELD(deleted, "deleted", optional))
};

struct Pin {
  std::string by;
  std::int64_t at{};

  ORVEL_WIRE_RECORD(Pin,  //
                    ORVEL_FIELD(by, "by", required),
                    ORVEL_FIELD(at, "at", required))
};

struct Reaction {
  std::string emoji;
  // User ids; the number of reactions is the size of this list, as no count is sent beside it.
  std::vector<std::int64_t> users;

  ORVEL_WIRE_RECORD(Reaction,  //
                    ORVEL_FIELD(emoji, "emoji", required),
                    ORVEL_FIELD(users, "users", required))
};

struct Attachment {
  std::string id;  // a text, unlike the other ids
  std::string name;
  std::string mime;
  std::int64_t size{};
  std::int64_t width{};
  std::int64_t height{};
  // None differs from 0: it says that no duration was given.
  std::optional<std::int64_t> durationMs;

  ORVEL_WIRE_RECORD(Attachment,  //
                    ORVEL_FIELD(id, "id", required),
                    ORVEL_FIELD(name, "name", required),
                    ORVEL_FIELD(mime, "mime", required),
                    ORVEL_FIELD(size, "size", required),
                    ORVEL_FIELD(width, "width", required),
                    ORVEL_FIELD(height, "height", required),
                    ORVEL_FIELD(durationMs, "duration_ms", optional))
};

struct Message {
  std::int64_t id{};
  std::int64_t channelId{};
  std::int64_t authorId{};
  std::string author;
  std::string content;
  std::int64_t createdAt{};
  std::vector<Attachment> attachments;
  std::optional<std::int64_t> editedAt;
  // Its presence is what marks the message as pinned; there is no separate flag.
  std::optional<Pin> pin;
  std::vector<Reaction> reactions;
  // At most one message is quoted, and a Quote holds no further Quote, so replies do not nest.
  std::optional<Quote> reply;

  ORVEL_WIRE_RECORD(Message,  //
                    ORVEL_FIELD(id, "id", required),
                    ORVEL_FIELD(channelId, "channel_id", required),
                    ORVEL_FIELD(authorId, "author_id", required),
                    ORVEL_FIELD(author, "author", required),
                    ORVEL_FIELD(content, "content", required),
                    ORVEL_FIELD(createdAt, "created_at", required),
                    ORVEL_FIELD(attachments, "attachments", optional),
                    ORVEL_FIELD(editedAt, "edited_at", optional),
                    ORVEL_FIELD(pin, "pin", optional),
                    ORVEL_FIELD(reactions, "reactions", optional),
                    ORVEL_FIELD(reply, "reply", optional))
};

}  // namespace orvel::proto
