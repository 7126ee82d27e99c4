#pragma once

// An update failure whose message is a whole sentence for the user.

#include <stdexcept>
#include <string>

namespace orvel::update {

class UpdateException : public std::runtime_error {
 public:
  explicit UpdateException(std::string message)
      : std::runtime_error("UpdateException: " + message), message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A manifest that does not have the expected shape.
class ManifestFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace texts {
inline constexpr const char* kStopped = "The download stopped. Try again later.";
inline constexpr const char* kDamaged = "The download was damaged. Try again later.";
inline constexpr const char* kNotSafe = "The update file is not safe to unpack.";
inline constexpr const char* kNotABuild = "The update file is not a Orvel build.";
inline constexpr const char* kNotReplaced = "Could not replace the installed files.";
inline constexpr const char* kNotStarted = "Could not start the new version.";
inline constexpr const char* kFailed = "The update failed. Try again later.";
// "The download failed (404)."
std::string downloadFailed(int status);
}  // namespace texts

}  // namespace orvel::update
