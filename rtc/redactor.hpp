#pragma once

// Every text the room client hands out (errors, log lines) passes through one Redactor, which
// replaces each room token it knows with "<token>".

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::rtc {

inline constexpr std::string_view kTokenMark = "<token>";

// Every occurrence of `secret` in `text` replaced by "<token>"; an empty secret changes nothing.
std::string scrub(std::string_view text, std::string_view secret);

class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::string secret) { add(std::move(secret)); }

  // Tokens refreshed by the server join the first one.
  void add(std::string secret);
  std::string operator()(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

}  // namespace orvel::rtc
