#pragma once

// Key names that need no keyboard layout, shared by the library and the app.

#include <cstdio>
#include <string>

#include "native/native_types.hpp"

namespace orvel::native {

// "Key 0x1B": the code in upper-case hexadecimal, at least two digits.
inline std::string hexKeyLabel(std::uint32_t code) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "Key 0x%02X", static_cast<unsigned>(code));
  return buffer;
}

inline std::string mouseLabel(const PttKey& key) {
  if (std::holds_alternative<PttMiddle>(key)) return "Middle mouse";
  if (std::holds_alternative<PttX1>(key)) return "Mouse 4";
  return "Mouse 5";
}

// Letters and digits as themselves, "Num 4", "F1".."F24", "Key 0x.." for any other code.
inline std::string fallbackKeyLabel(std::int64_t code) {
  if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z')) return std::string(1, char(code));
  // Appended, not added: g++ 12 warns of an overlap in "F" + std::string that is none.
  if (code >= 96 && code <= 105) return std::string("Num ").append(std::to_string(code - 96));
  if (code >= 112 && code <= 135) return std::string("F").append(std::to_string(code - 111));
  return hexKeyLabel(static_cast<std::uint32_t>(code));
}

// The label of a key without a layout; mouse buttons "Middle mouse", "Mouse 4", "Mouse 5".
inline std::string fallbackLabel(const PttKey& key) {
  if (const auto* k = std::get_if<PttKeyCode>(&key)) return fallbackKeyLabel(k->code);
  return mouseLabel(key);
}

}  // namespace orvel::native
