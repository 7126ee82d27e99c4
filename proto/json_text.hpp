#pragma once

// JSON text in and out for every wire: server frames, HTTP bodies and helper lines.

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/wire_error.hpp"

namespace orvel::proto {

// The deepest nesting of arrays and objects that any reader of outside text accepts. Records
// need a handful of levels; the limit keeps every later walk over a value (a copy, a print, a
// comparison) far from the end of the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Text that is not one JSON value, or that nests deeper than kMaxJsonDepth.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one UTF-8 JSON text into a value whose objects keep their key order; a repeated key
// keeps its first place and its last value. The depth is checked before any value is built.
Json parseJson(std::string_view text);

// The same for a text whose buffer holds `capacity` readable bytes: with some spare bytes past
// the text's end (64 are enough) the reader works in place instead of on a copy.
Json parseJson(std::string_view text, std::size_t capacity);

// Whether no array or object in the text lies deeper than `limit` levels; brackets inside
// strings do not count. Reads the text once and builds nothing.
bool nestsWithin(std::string_view text, std::size_t limit);

// The compact text of a value.
inline std::string dumpJson(const Json& json) { return json.dump(); }

}  // namespace orvel::proto
