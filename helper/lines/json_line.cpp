/*
 * Appends JSON to one string as the calls arrive, with the flag needComma_ as its only record of
 * where it stands. Values and keys go through beforeValue, which writes a comma if one is due;
 * openers and key clear the flag, closers set it. Calls must come in valid JSON order, with a key
 * before each member's value and every opener closed, since nothing here checks that.
 */
#include "helper/lines/json_line.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvel::helper::lines {

// For {"a":1,"b":2}, key a clears the flag so that 1 follows the colon directly, 1 leaves it set,
// and key b then writes the comma.
void JsonLine::beforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonLine& JsonLine::openObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::closeObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonLine& JsonLine::openArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::closeArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonLine& JsonLine::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonLine& JsonLine::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonLine& JsonLine::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::integer(std::int64_t value) {
  beforeValue();
  // Room for the longest 64-bit value, 20 characters with its sign, so to_chars cannot run out of
  // space.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}

JsonLine& JsonLine::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return *this;
}

JsonLine& JsonLine::real(float value) {
  beforeValue();
  appendJsonReal(out_, value);
  return *this;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = base::utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Replaces one byte and tries again at the next, so a broken sequence can give several
        // replacement characters.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendJsonReal(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, taken from the scientific form "d.ddde±x".
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is 0.DIGITS times ten to the power `point`.
  const int point = exponent + 1;
  if (length <= point && point <= 16) {
    // 60 arrives as "6e+01": digits "6" and point 2, so one zero and then ".0" are added. Zero has
    // point 1 and gives "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    // 59.9 has digits "599" and point 2, giving "59" and "9"; length exceeds point here, so a
    // digit always follows the '.'.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    // 0.001 has point -2, so two zeros go before the "1". The value 1e-5 is still written this
    // way, while 1e-6 has point -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    char exp[8];
    out.append(exp, std::to_chars(exp, exp + sizeof exp, exponent).ptr);
  }
}

}  // namespace orvel::helper::lines
