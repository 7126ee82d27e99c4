#pragma once

// JSON text in and out for every wire: server frames, HTTP bodies and helper lines.

#include <string>
#include <string_view>

#include "wire_error.hpp"

namespace orvel::proto {

// Text that is not one JSON value (or nests deeper than 1,024 levels).
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one UTF-8 JSON text into a value whose objects keep their key order; a repeated key
// keeps its first place and its last value.
Json parseJson(std::string_view text);

// The compact text of a value.
inline std::string dumpJson(const Json& json) { return json.dump(); }

}  // namespace orvel::proto
