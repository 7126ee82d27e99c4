#pragma once

// The helper's own strict reading of the app's lines: ToLive in `live`, ToWatch in `watch`.
// More lenient than the app's rules in places (unknown members, any member order), stricter in
// others (32-bit integers without fraction, exact enum spellings, repeated members refused).

#include <string_view>
#include <variant>

#include "json_cursor.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::stream {

template <class Message>
using LineParse = std::variant<Message, LineRefusal>;

// `line` is one trimmed line without its line end.
LineParse<proto::ToLive> parse_to_live(std::string_view line);
LineParse<proto::ToWatch> parse_to_watch(std::string_view line);

}  // namespace orvel::stream
