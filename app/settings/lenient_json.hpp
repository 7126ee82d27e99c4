#pragma once

// Lenient reading of persisted JSON: every value is looked up on its own and checked for its
// kind; a value of another kind reads as absent, so the caller falls back to its default.
// Nothing here throws on content.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/wire_error.hpp"

namespace orvel::settings::lenient {

using Json = proto::Json;

// The value under `key`, or null when `object` is not an object or lacks the key.
inline const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number without fraction or exponent that fits 64 bits.
inline std::optional<std::int64_t> integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  return value->get<std::int64_t>();
}

// Any finite JSON number, as a real.
inline std::optional<double> number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double real = value->get<double>();
  if (!std::isfinite(real)) return std::nullopt;
  return real;
}

inline std::optional<std::string> text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::optional<bool> boolean(const Json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

inline bool isTrue(const Json* value) {
  return boolean(value).value_or(false);
}
inline bool isFalse(const Json* value) {
  return !boolean(value).value_or(true);
}

inline double clamp(double value, double low, double high) {
  return value < low ? low : (value > high ? high : value);
}
inline std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

// Rounded to the nearest integer, halves away from zero, then held within low..high.
inline std::int64_t roundClamped(double value, std::int64_t low, std::int64_t high) {
  return static_cast<std::int64_t>(
      std::round(clamp(value, static_cast<double>(low), static_cast<double>(high))));
}

// A map key that is a decimal integer text ("42", "-7", "+3").
std::optional<std::int64_t> integerKey(std::string_view key);

// A real as the settings print it: always with a fraction or exponent ("1.0", "0.75").
std::string printReal(double value);

}  // namespace orvel::settings::lenient
