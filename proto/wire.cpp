/*
 * Turns failed wire reads into errors that say where they happened, and holds value conversions
 * used by the record templates. A mismatch starts with an empty path at the bad value; on its way
 * outward, under and underIndex put a key or an index in front. The final text therefore reads
 * from the outermost key inwards.
 */
#include "proto/wire_error.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvel::proto {
namespace {

std::string whatOf(const std::string& path, const std::string& problem) {
  return path.empty() ? problem : path + ": " + problem;
}

const char* kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a bool";
    case Json::value_t::number_integer: return "an integer";
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                 ? "an integer beyond the 64-bit range"
                 : "an integer";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: break;
  }
  return "nothing";
}

}  // namespace

// The base is initialised before the members, so whatOf reads both strings before they are moved
// from.
TypeMismatch::TypeMismatch(std::string path, std::string problem)
    : std::runtime_error(whatOf(path, problem)), path_(std::move(path)), problem_(std::move(problem)) {}

// Returns a new error and leaves this one as it is. "id" under "user" gives "user.id", but "[1]"
// under "tags" gives "tags[1]" without a dot.
TypeMismatch TypeMismatch::under(std::string_view key) const {
  std::string path(key);
  if (!path_.empty()) {
    if (path_.front() != '[') path += '.';
    path += path_;
  }
  return TypeMismatch(std::move(path), problem_);
}

TypeMismatch TypeMismatch::underIndex(std::size_t index) const {
  std::string path(1, '[');  // built stepwise: GCC 12 warns falsely on "[" + to_string(...)
  path += std::to_string(index);
  path += ']';
  if (!path_.empty()) {
    if (path_.front() != '[') path += '.';
    path += path_;
  }
  return TypeMismatch(std::move(path), problem_);
}

FormatError::FormatError(const std::string& message, Json frame)
    : std::runtime_error(message), frame_(std::make_shared<const Json>(std::move(frame))) {}

Json redactSecrets(const Json& value) {
  if (value.is_object()) {
    Json copy = Json::object();
    auto& object = copy.get_ref<Json::object_t&>();
    for (const auto& [key, element] : value.items()) {
      // A secret key hides its whole value, even an object or array, without descending into it.
      object.emplace_back(key, isSecretName(key) ? Json("<redacted>") : redactSecrets(element));
    }
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) copy.push_back(redactSecrets(element));
    return copy;
  }
  return value;
}

void throwMismatch(std::string_view expected, const Json& found) {
  throw TypeMismatch({}, "expected " + std::string(expected) + ", found " + kindOf(found));
}

// Quotes the number itself, since its kind would not explain the refusal: 4294967296 read as a
// uint32_t gives "expected an unsigned 32-bit integer, found 4294967296".
void throwOutOfRange(std::string_view expected, const Json& found) {
  throw TypeMismatch({}, "expected " + std::string(expected) + ", found " + found.dump());
}

float nearestFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next step (2^128), where rounding goes to infinity.
  constexpr double kToInfinity = kMax + 0x1p103;
  // Casting a finite double beyond the float range is undefined, so those values are settled here;
  // infinities and NaN take the plain cast. For example, 3.4028235e38 is just above the largest
  // float but below the halfway point, so it becomes the largest float.
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    const float big = std::fabs(value) >= kToInfinity ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::max();
    return std::signbit(value) ? -big : big;
  }
  return static_cast<float>(value);
}

// Widening 0.1f directly gives about 0.10000000149; going through its shortest text, "0.1", gives
// the double 0.1.
double floatAsDouble(float value) {
  if (!std::isfinite(value)) return value;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double wide = value;
  std::from_chars(buffer, end, wide);
  return wide;
}

}  // namespace orvel::proto

#include "proto/wire_union.hpp"

namespace orvel::proto {

const Json& payloadObject(const Json& frame) {
  // Static because it is returned by reference. The other return points into frame, so the caller
  // must keep frame alive while using the result.
  static const Json kEmpty = Json::object();
  const auto it = frame.find("d");
  if (it == frame.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) {
    // Thrown and caught at once so that the path gains "d".
    try {
      throwMismatch("an object", *it);
    } catch (const TypeMismatch& e) {
      throw e.under("d");
    }
  }
  return *it;
}

}  // namespace orvel::proto
