#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::proto {

// Keys keep the order they were written in; the wire and our golden texts depend on it.
using Json = nlohmann::ordered_json;

// A JSON value that does not have the form a record field asks for.
// `path` locates it inside the object being read ("attachments[1].size").
class TypeMismatch : public std::runtime_error {
 public:
  TypeMismatch(std::string path, std::string problem);

  const std::string& path() const noexcept { return path_; }
  const std::string& problem() const noexcept { return problem_; }

  // The same mismatch seen from one level further out.
  TypeMismatch under(std::string_view key) const;
  TypeMismatch underIndex(std::size_t index) const;

 private:
  std::string path_;
  std::string problem_;
};

// A framed message that cannot be read; carries the whole frame for the log.
class FormatError : public std::runtime_error {
 public:
  FormatError(const std::string& message, Json frame);

  const Json& frame() const noexcept { return *frame_; }

 private:
  std::shared_ptr<const Json> frame_;
};

// Fields and keys whose values are never shown: printed as "<redacted>", hidden in logged frames.
inline bool isSecretName(std::string_view name) {
  return name == "token" || name == "password" || name == "credential";
}

// A copy of a decoded value fit for a log line (the frame of a FormatError, say): the values
// under secret keys, at any depth, read "<redacted>".
Json redactSecrets(const Json& value);

// Raised when a value can never be sent, such as an enum's `unknown` member.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// "expected an integer, found a string"
[[noreturn]] void throwMismatch(std::string_view expected, const Json& found);
// "expected an unsigned 32-bit integer, found -1"
[[noreturn]] void throwOutOfRange(std::string_view expected, const Json& found);

// The float nearest to `value`, rounding to the nearest as IEEE does: beyond the largest float
// by half a step or more gives an infinity of the same sign.
float nearestFloat(double value);
// The double whose shortest decimal text is that of `value` (0.35f gives 0.35, not
// 0.3499999940395355); not finite stays not finite.
double floatAsDouble(float value);

}  // namespace orvel::proto
