#pragma once

// The helper's own strict reading of the app's lines: ToLive in `live`, ToWatch in `watch`, into
// the records of proto/ by their declared fields and tags. More lenient than the app's rules in
// places (unknown members, any member order), stricter in others (integers of the field's width
// without fraction, exact enum spellings, unknown tags and repeated members refused).

#include <string_view>
#include <variant>

#include "helper/lines/json_cursor.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::helper::lines {

template <class Message>
using LineParse = std::variant<Message, LineRefusal>;

// `line` is one trimmed line without its line end.
LineParse<proto::ToLive> parseToLive(std::string_view line);
LineParse<proto::ToWatch> parseToWatch(std::string_view line);

}  // namespace orvel::helper::lines
