#pragma once

// Compact JSON text built member by member, so that the order of members, what is left out and
// how each value is spelled stay exactly as the lines to the app need them.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::helper::lines {

class JsonLine {
 public:
  JsonLine() { out_.reserve(128); }

  JsonLine& openObject();
  JsonLine& closeObject();
  JsonLine& openArray();
  JsonLine& closeArray();
  JsonLine& key(std::string_view name);

  JsonLine& string(std::string_view text);
  JsonLine& null();
  JsonLine& boolean(bool value);
  JsonLine& integer(std::int64_t value);
  JsonLine& unsignedInteger(std::uint64_t value);
  // The shortest text that reads back as the same 32-bit value; null when not finite.
  JsonLine& real(float value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  bool needComma_ = false;
};


// A JSON string: quote and backslash escaped, characters below U+0020 escaped, the rest as UTF-8.
// Bytes that are not UTF-8 become U+FFFD, so the app's reader never meets a broken line.
void appendJsonString(std::string& out, std::string_view text);

// Plain decimal with at least one digit after the point ("60.0", "59.9", "0.001"), exponent form
// only for very large or very small magnitudes ("1e20", "1.5e-7"); "null" when not finite.
void appendJsonReal(std::string& out, float value);

}  // namespace orvel::helper::lines
