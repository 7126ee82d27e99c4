/*
 * Converts map keys to integers and reals to text, independent of the locale.
 */
#include "app/settings/lenient_json.hpp"

#include <charconv>

namespace orvel::settings::lenient {

std::optional<std::int64_t> integerKey(std::string_view key) {
  // from_chars takes a minus but no plus, so one plus is dropped first.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || key.front() == '+') return std::nullopt;
  std::int64_t value{};
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

std::string printReal(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // 1.0 prints as "1" and gains ".0"; "1e+22", "inf" and "nan" stay as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace orvel::settings::lenient
