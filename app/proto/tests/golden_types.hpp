#pragma once

// Every type the golden corpus and the fuzz target exercise: name -> read, write, dump.

#include <functional>
#include <map>
#include <string>

#include "proto/chat_records.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::proto {

using GoldenCodec = std::function<std::string(const Json&)>;

template <class T>
GoldenCodec goldenCodec() {
  return [](const Json& json) { return toJson(readValue<T>(json)).dump(); };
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
  };
  return codecs;
}

}  // namespace orvel::proto
