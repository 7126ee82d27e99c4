#pragma once

// Every type the golden corpus and the fuzz target exercise: name -> read, write, dump.

#include <functional>
#include <map>
#include <string>

#include "proto/chat_records.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"

namespace orvel::proto {

using GoldenCodec = std::function<std::string(const Json&)>;

template <class T>
GoldenCodec goldenCodec() {
  return [](const Json& json) { return toJson(readValue<T>(json)).dump(); };
}

// A union line is read as a whole frame, as the link or the helper reads it.
template <class U>
GoldenCodec goldenUnionCodec() {
  return [](const Json& json) { return toJson(readUnion<U>(json)).dump(); };
}

// The app never reads the unions it only writes, and they have no reader of their own. Their
// corpus lines are turned into values here, by tag and with each kind's own record reader, so
// that the text the writer makes of that value can be held against the hand-written line.
template <class... Kinds>
std::variant<Kinds...> valueOfWrittenFrame(const Json& frame, std::variant<Kinds...>* /*type*/) {
  if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) {
    throw FormatError("a written frame holds a string tag", frame);
  }
  const auto& tag = frame["t"].get_ref<const std::string&>();
  std::optional<std::variant<Kinds...>> value;
  (
      [&] {
        if (value || tag != Kinds::kTag) return;
        if constexpr (std::tuple_size_v<decltype(Kinds::fields())> == 0) {
          value.emplace(Kinds{});
        } else {
          value.emplace(readRecord<Kinds>(payloadObject(frame)));
        }
      }(),
      ...);
  if (!value) throw FormatError("no kind is written with the tag " + tag, frame);
  return std::move(*value);
}

template <class U>
GoldenCodec goldenWrittenCodec() {
  return [](const Json& json) {
    return toJson(valueOfWrittenFrame(json, static_cast<U*>(nullptr))).dump();
  };
}

inline const std::map<std::string, GoldenCodec>& goldenCodecs() {
  static const std::map<std::string, GoldenCodec> codecs{
      {"User", goldenCodec<User>()},
      {"Profile", goldenCodec<Profile>()},
      {"Channel", goldenCodec<Channel>()},
      {"Message", goldenCodec<Message>()},
      {"Quote", goldenCodec<Quote>()},
      {"Pin", goldenCodec<Pin>()},
      {"Reaction", goldenCodec<Reaction>()},
      {"Attachment", goldenCodec<Attachment>()},
      // helper answers and the records inside helper lines
      {"Probe", goldenCodec<Probe>()},
      {"SourceList", goldenCodec<SourceList>()},
      {"SourceInfo", goldenCodec<SourceInfo>()},
      {"StreamQuality", goldenCodec<StreamQuality>()},
      {"WindowRect", goldenCodec<WindowRect>()},
      // helper lines
      {"ToLive", goldenUnionCodec<ToLive>()},
      {"FromLive", goldenUnionCodec<FromLive>()},
      {"ToWatch", goldenWrittenCodec<ToWatch>()},
      {"FromWatch", goldenUnionCodec<FromWatch>()},
      // WebSocket frames
      {"ServerMsg", goldenUnionCodec<ServerMsg>()},
      {"ClientMsg", goldenWrittenCodec<ClientMsg>()},
      // HTTP bodies; requests and queries are read here only to write them back
      {"LoginRequest", goldenCodec<LoginRequest>()},
      {"RegisterRequest", goldenCodec<RegisterRequest>()},
      {"NewChannel", goldenCodec<NewChannel>()},
      {"RenameChannel", goldenCodec<RenameChannel>()},
      {"NewFeedback", goldenCodec<NewFeedback>()},
      {"ProfileUpdate", goldenCodec<ProfileUpdate>()},
      {"NewReport", goldenCodec<NewReport>()},
      {"NewLogUpload", goldenCodec<NewLogUpload>()},
      {"HistoryQuery", goldenCodec<HistoryQuery>()},
      {"UploadQuery", goldenCodec<UploadQuery>()},
      {"AuthResponse", goldenCodec<AuthResponse>()},
      {"Diagnostics", goldenCodec<Diagnostics>()},
      {"HistoryResponse", goldenCodec<HistoryResponse>()},
      {"Feedback", goldenCodec<Feedback>()},
      {"FeedbackListResponse", goldenCodec<FeedbackListResponse>()},
      {"InviteCode", goldenCodec<InviteCode>()},
      {"InvitesResponse", goldenCodec<InvitesResponse>()},
      {"OpenInvite", goldenCodec<OpenInvite>()},
      {"ReportCreated", goldenCodec<ReportCreated>()},
      {"LogUploadCreated", goldenCodec<LogUploadCreated>()},
      {"ErrorBody", goldenCodec<ErrorBody>()},
  };
  return codecs;
}

}  // namespace orvel::proto
