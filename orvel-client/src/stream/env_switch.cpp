/*
 * Reads environment variables afresh on each call, as raw text, as checked UTF-8 or as a switch.
 * An unset variable and an empty one stay distinct in env_value and env_present, while
 * env_switch_trimmed takes both as off.
 */
#include "stream/env_switch.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace orvel::client {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by sequence length. C0 AF, for example, decodes to 0x2F, below the 0x80
    // that two bytes must reach, so it is refused.
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto value = env_value(name);
  if (value && !validUtf8(*value)) return std::nullopt;
  return value;
}

bool env_switch_trimmed(const char* name) {
  const auto value = env_value(name);
  if (!value) return false;
  std::string_view text(*value);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all white space; the trimming below needs at least one other character.
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return text == "1";
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace orvel::client
