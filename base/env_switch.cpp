/*
 * Reads environment variables afresh on each call, either as text or as a yes/no switch.
 */
#include "base/env_switch.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"

namespace orvel::base {

std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}


std::optional<std::string> envText(const char* name) {
  auto value = envValue(name);
  if (value && !isValidUtf8(*value)) return std::nullopt;
  return value;
}

bool envSwitchTrimmed(const char* name) {
  const auto value = envValue(name);
  if (!value) return false;
  std::string_view text(*value);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // An empty or all-blank value leaves here, since substr would throw on npos.
  if (first == std::string_view::npos) return false;
  // For " 1\n" first and last are both 1, so the length is 1 and "1" remains.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return text == "1";
}

bool envPresent(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace orvel::base
