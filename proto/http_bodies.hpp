/*
 * Ties plain structs to the snake_case keys they have on the wire. Each record names its members a
 * second time in ORVEL_WIRE_RECORD, giving the key and whether the field is required or optional,
 * so a new member needs both its declaration and its list entry. The enums stand first because the
 * records below hold them, and a WireEnum specialization pairs their enumerators with text. The
 * structs check nothing themselves: whoever fills a request must set the fields that have no
 * useful default.
 */
#pragma once

// Bodies of the server's HTTP API: requests the app writes, query records whose keys become
// query parameters, replies it reads, and the error body of a refused request.

#include "proto/chat_records.hpp"

namespace orvel::proto {

// The app's version as feedback, reports and log uploads name it.
inline constexpr std::string_view kClientVersion = "0.188.0";

// `unknown` comes first, so a value-initialized FeedbackKind{} is `unknown`. It has no row in the
// table below and thus no wire text.
enum class FeedbackKind { unknown, bug, feature };
template <>
struct WireEnum<FeedbackKind> {
  static constexpr std::string_view name = "FeedbackKind";
  // The size is written by hand and must follow the rows: one row too many fails to compile, one
  // too few leaves a value-initialized entry at the end.
  static constexpr std::array<EnumMember<FeedbackKind>, 2> members{{
      {FeedbackKind::bug, "bug", "bug"},
      {FeedbackKind::feature, "feature", "feature"},
  }};
};

enum class FeedbackStatus { unknown, open, planned, done, declined };
template <>
struct WireEnum<FeedbackStatus> {
  static constexpr std::string_view name = "FeedbackStatus";
  // A new status needs its enumerator, a row here and a size of 5. `unknown` stays out of the
  // table.
  static constexpr std::array<EnumMember<FeedbackStatus>, 4> members{{
      {FeedbackStatus::open, "open", "open"},
      {FeedbackStatus::planned, "planned", "planned"},
      {FeedbackStatus::done, "done", "done"},
      {FeedbackStatus::declined, "declined", "declined"},
  }};
};

enum class ReportKind { unknown, error };
template <>
struct WireEnum<ReportKind> {
  static constexpr std::string_view name = "ReportKind";
  static constexpr std::array<EnumMember<ReportKind>, 1> members{{
      {ReportKind::error, "error", "error"},
  }};
};

// `auto`: detailed logs the app uploads by itself; `report`: the slice sent with a problem report.
enum class LogUploadKind { unknown, auto_, report };
// The enumerator is `auto_` because `auto` is a C++ keyword; the wire text has no underscore.
template <>
struct WireEnum<LogUploadKind> {
  static constexpr std::string_view name = "LogUploadKind";
  static constexpr std::array<EnumMember<LogUploadKind>, 2> members{{
      {LogUploadKind::auto_, "auto", "auto"},
      {LogUploadKind::report, "report", "report"},
  }};
};

// ---------------------------------------------------------------------------------------------
// Requests.

struct LoginRequest {
  std::string username;
  std::string password;

  ORVEL_WIRE_RECORD(LoginRequest,  //
                    ORVEL_FIELD(username, "username", required),
                    ORVEL_FIELD(password, "password", required))
};

struct RegisterRequest {
  std::string inviteCode;
  std::string username;
  std::string password;

  ORVEL_WIRE_RECORD(RegisterRequest,  //
                    ORVEL_FIELD(inviteCode, "invite_code", required),
                    ORVEL_FIELD(username, "username", required),
                    ORVEL_FIELD(password, "password", required))
};

struct NewChannel {
  std::string name;
  // The braces give the zero value instead of an indeterminate one. The field is required, so set
  // the kind before sending.
  ChannelKind kind{};

  ORVEL_WIRE_RECORD(NewChannel,  //
                    ORVEL_FIELD(name, "name", required), ORVEL_FIELD(kind, "kind", required))
};

struct RenameChannel {
  std::string name;
  ORVEL_WIRE_RECORD(RenameChannel, ORVEL_FIELD(name, "name", required))
};

struct NewFeedback {
  // Starts as `unknown`, which the table gives no text; choose `bug` or `feature` before sending.
  FeedbackKind kind{};
  std::string title;
  // Optional here, while the Feedback record that comes back marks the same key as required.
  std::string body;
  // Preset from the constant as an owned copy, so callers need not fill it.
  std::string clientVersion{kClientVersion};

  ORVEL_WIRE_RECORD(NewFeedback,  //
                    ORVEL_FIELD(kind, "kind", required), ORVEL_FIELD(title, "title", required),
                    ORVEL_FIELD(body, "body", optional),
                    ORVEL_FIELD(clientVersion, "client_version", required))
};

// The profile editor fills what a change touches; an empty accent text clears the accent.
struct ProfileUpdate {
  // Three states matter: no value leaves the accent untouched, an empty text clears it, and other
  // text sets it. Testing only for emptiness would mix up the first two.
  std::optional<std::string> accent;
  std::optional<std::string> avatar;
  // A plain string, unlike the two above: "not set" and "empty" are the same value here.
  std::string status;

  ORVEL_WIRE_RECORD(ProfileUpdate,  //
                    ORVEL_FIELD(accent, "accent", optional),
                    ORVEL_FIELD(avatar, "avatar", optional),
                    ORVEL_FIELD(status, "status", optional))
};

// The kind and the version are preset; the other five fields are the caller's to fill. All seven
// are required, which is why an empty gpu or log still goes out.
struct NewReport {
  ReportKind kind = ReportKind::error;
  std::string clientVersion{kClientVersion};
  std::string os;
  std::string gpu;      // written also when empty
  std::string context;  // "setup-check", "stream-watch", or the health watch's own
  std::string message;
  std::vector<std::string> log;  // written also when empty

  ORVEL_WIRE_RECORD(NewReport,  //
                    ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(clientVersion, "client_version", required),
                    ORVEL_FIELD(os, "os", required), ORVEL_FIELD(gpu, "gpu", required),
                    ORVEL_FIELD(context, "context", required),
                    ORVEL_FIELD(message, "message", required), ORVEL_FIELD(log, "log", required))
};

// A slice of the detailed log: UTF-8 text, gzip, then standard Base64.
struct NewLogUpload {
  // Has no preset kind, unlike NewReport: it starts as `unknown`, so the caller must pick `auto_`
  // or `report`.
  LogUploadKind kind{};
  std::string clientVersion{kClientVersion};
  std::string os;
  // Both bounds are required and start at 0, so a forgotten one looks like a real time rather than
  // a missing one.
  std::int64_t startedAt{};
  std::int64_t endedAt{};
  // To read it back, undo the steps in reverse: Base64, gzip, then UTF-8. Base64 turns 3 bytes
  // into 4 characters, so 3000 compressed bytes take 4000 characters here.
  std::string gzBase64;
  std::string note;

  ORVEL_WIRE_RECORD(NewLogUpload,  //
                    ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(clientVersion, "client_version", required),
                    ORVEL_FIELD(os, "os", required), ORVEL_FIELD(startedAt, "started_at", required),
                    ORVEL_FIELD(endedAt, "ended_at", required),
                    ORVEL_FIELD(gzBase64, "gz_base64", required),
                    ORVEL_FIELD(note, "note", optional))
};

// ---------------------------------------------------------------------------------------------
// Queries: their keys become query parameters.

struct HistoryQuery {
  // To page back, pass the smallest id held: with messages 120 to 150 on hand, `before` is 120.
  // HistoryResponse::hasMore tells whether another step is worthwhile.
  std::optional<std::int64_t> before;  // the oldest message id already held
  ORVEL_WIRE_RECORD(HistoryQuery, ORVEL_FIELD(before, "before", optional))
};

struct UploadQuery {
  // Only the name belongs to the query; the record has no field for the file's content.
  std::optional<std::string> name;  // the file name
  ORVEL_WIRE_RECORD(UploadQuery, ORVEL_FIELD(name, "name", optional))
};

// ---------------------------------------------------------------------------------------------
// Replies.

struct AuthResponse {
  std::string token;  // the session token; never printed
  User user;

  ORVEL_WIRE_RECORD(AuthResponse,  //
                    ORVEL_FIELD(token, "token", required), ORVEL_FIELD(user, "user", required))
};

struct Diagnostics {
  std::optional<std::int64_t> debugLogsUntil;  // keep detailed logs until then
  ORVEL_WIRE_RECORD(Diagnostics, ORVEL_FIELD(debugLogsUntil, "debug_logs_until", optional))
};

struct HistoryResponse {
  std::vector<Message> messages;
  // Use this flag to decide whether to go on, not the number of messages in the page.
  bool hasMore{};  // older messages exist beyond this page

  ORVEL_WIRE_RECORD(HistoryResponse,  //
                    ORVEL_FIELD(messages, "messages", required),
                    ORVEL_FIELD(hasMore, "has_more", required))
};

// Holds what NewFeedback carries, under the same keys, plus the entry's identity, author, status,
// votes and times. Both enums start as `unknown` until a reply fills them.
struct Feedback {
  std::int64_t id{};
  std::int64_t authorId{};
  std::string author;
  FeedbackKind kind{};
  std::string title;
  std::string body;
  std::string clientVersion;  // of the app that sent it
  FeedbackStatus status{};
  std::int64_t votes{};
  bool voted{};
  std::int64_t createdAt{};
  std::int64_t updatedAt{};

  ORVEL_WIRE_RECORD(Feedback,  //
                    ORVEL_FIELD(id, "id", required), ORVEL_FIELD(authorId, "author_id", required),
                    ORVEL_FIELD(author, "author", required), ORVEL_FIELD(kind, "kind", required),
                    ORVEL_FIELD(title, "title", required), ORVEL_FIELD(body, "body", required),
                    ORVEL_FIELD(clientVersion, "client_version", required),
                    ORVEL_FIELD(status, "status", required), ORVEL_FIELD(votes, "votes", required),
                    ORVEL_FIELD(voted, "voted", required),
                    ORVEL_FIELD(createdAt, "created_at", required),
                    ORVEL_FIELD(updatedAt, "updated_at", required))
};

// The list sits under a key, as {"items": [...]}, so the reply is an object and not a bare array.
struct FeedbackListResponse {
  std::vector<Feedback> items;
  ORVEL_WIRE_RECORD(FeedbackListResponse, ORVEL_FIELD(items, "items", required))
};

struct InviteCode {
  std::string code;
  ORVEL_WIRE_RECORD(InviteCode, ORVEL_FIELD(code, "code", required))
};

// Unlike InviteCode, which holds the code alone, an entry of the invite list also has its creation
// time.
struct OpenInvite {
  std::string code;
  std::int64_t createdAt{};

  ORVEL_WIRE_RECORD(OpenInvite,  //
                    ORVEL_FIELD(code, "code", required),
                    ORVEL_FIELD(createdAt, "created_at", required))
};

struct InvitesResponse {
  std::vector<OpenInvite> invites;
  ORVEL_WIRE_RECORD(InvitesResponse, ORVEL_FIELD(invites, "invites", required))
};

// Has the same shape as LogUploadCreated but is a type of its own, so the compiler keeps the two
// replies apart. The id inside is a plain integer and loses that protection once copied out.
struct ReportCreated {
  std::int64_t id{};
  ORVEL_WIRE_RECORD(ReportCreated, ORVEL_FIELD(id, "id", required))
};

struct LogUploadCreated {
  std::int64_t id{};
  ORVEL_WIRE_RECORD(LogUploadCreated, ORVEL_FIELD(id, "id", required))
};

// What the server sends with a refused request.
struct ErrorBody {
  // Compare this one in code; `message` is text for display.
  std::string error;    // the machine code
  std::string message;  // a sentence for people

  ORVEL_WIRE_RECORD(ErrorBody,  //
                    ORVEL_FIELD(error, "error", required),
                    ORVEL_FIELD(message, "message", required))
};

}  // namespace orvel::proto
