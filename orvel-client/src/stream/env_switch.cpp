#include "stream/env_switch.hpp"

#include <cstdlib>
#include <string_view>

namespace orvel::client {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool env_switch_trimmed(const char* name) {
  const auto value = env_value(name);
  if (!value) return false;
  std::string_view text(*value);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return text == "1";
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace orvel::client
