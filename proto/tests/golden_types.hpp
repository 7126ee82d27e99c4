#pragma once

// Every type the golden corpus and the fuzz target exercise: name -> read, write, dump, and the
// printable form of what was read.

#include <functional>
#include <map>
#include <string>

#include "proto/chat_records.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/http_bodies.hpp"
#include "proto/server_frames.hpp"

namespace orvel::proto {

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

// A line as its reader takes it: a union as a whole frame, as the link or the helper reads it;
// a record as a plain object; a written-only union by the kinds' record readers.
template <class T>
T readGolden(const Json& json) {
  if constexpr (requires { WireUnion<T>::name; }) {
    return readUnion<T>(json);
  } else if constexpr (WireRecord<T>) {
    return readValue<T>(json);
  } else {
    return valueOfWrittenFrame(json, static_cast<T*>(nullptr));
  }
}

using GoldenCodec = std::function<std::string(const Json&)>;
using GoldenPrinter = std::function<std::string(const Json&)>;

struct GoldenType {
  GoldenCodec codec;    // read, write, dump
  GoldenPrinter print;  // read, printable form
};

template <class T>
GoldenType golden() {
  return {[](const Json& json) { return toJson(readGolden<T>(json)).dump(); },
          [](const Json& json) { return toString(readGolden<T>(json)); }};
}

inline const std::map<std::string, GoldenType>& goldenTypes() {
  static const std::map<std::string, GoldenType> types{
      {"User", golden<User>()},
      {"Profile", golden<Profile>()},
      {"Channel", golden<Channel>()},
      {"Message", golden<Message>()},
      {"Quote", golden<Quote>()},
      {"Pin", golden<Pin>()},
      {"Reaction", golden<Reaction>()},
      {"Attachment", golden<Attachment>()},
      // helper answers and the records inside helper lines
      {"Probe", golden<Probe>()},
      {"SourceList", golden<SourceList>()},
      {"SourceInfo", golden<SourceInfo>()},
      {"StreamQuality", golden<StreamQuality>()},
      {"WindowRect", golden<WindowRect>()},
      // helper lines
      {"ToLive", golden<ToLive>()},
      {"FromLive", golden<FromLive>()},
      {"ToWatch", golden<ToWatch>()},
      {"FromWatch", golden<FromWatch>()},
      // WebSocket frames
      {"ServerMsg", golden<ServerMsg>()},
      {"ClientMsg", golden<ClientMsg>()},
      // HTTP bodies; requests and queries are read here only to write them back
      {"LoginRequest", golden<LoginRequest>()},
      {"RegisterRequest", golden<RegisterRequest>()},
      {"NewChannel", golden<NewChannel>()},
      {"RenameChannel", golden<RenameChannel>()},
      {"NewFeedback", golden<NewFeedback>()},
      {"ProfileUpdate", golden<ProfileUpdate>()},
      {"NewReport", golden<NewReport>()},
      {"NewLogUpload", golden<NewLogUpload>()},
      {"HistoryQuery", golden<HistoryQuery>()},
      {"UploadQuery", golden<UploadQuery>()},
      {"AuthResponse", golden<AuthResponse>()},
      {"Diagnostics", golden<Diagnostics>()},
      {"HistoryResponse", golden<HistoryResponse>()},
      {"Feedback", golden<Feedback>()},
      {"FeedbackListResponse", golden<FeedbackListResponse>()},
      {"InviteCode", golden<InviteCode>()},
      {"InvitesResponse", golden<InvitesResponse>()},
      {"OpenInvite", golden<OpenInvite>()},
      {"ReportCreated", golden<ReportCreated>()},
      {"LogUploadCreated", golden<LogUploadCreated>()},
      {"ErrorBody", golden<ErrorBody>()},
  };
  return types;
}

inline const std::map<std::string, GoldenCodec>& goldenCodecs() {
  static const std::map<std::string, GoldenCodec> codecs = [] {
    std::map<std::string, GoldenCodec> map;
    for (const auto& [name, type] : goldenTypes()) map.emplace(name, type.codec);
    return map;
  }();
  return codecs;
}

}  // namespace orvel::proto
