/*
 * Replaces known secrets in outgoing text, with Redactor keeping the list under a mutex and
 * applying scrub once per entry, so adding and redacting may happen on different threads.
 */
#include "rtc/redactor.hpp"

#include <algorithm>

namespace orvel::rtc {

std::string scrub(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  // The search resumes behind the inserted mark, so a secret that itself occurs within "<token>"
  // cannot make this loop forever.
  for (std::size_t at = out.find(secret); at != std::string::npos;
       at = out.find(secret, at + kTokenMark.size())) {
    out.replace(at, secret.size(), kTokenMark);
  }
  return out;
}

void Redactor::add(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(std::move(secret));
  // Longest first, so a token that contains another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::operator()(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::string out(text);
  for (const auto& s : secrets_) out = scrub(out, s);
  return out;
}

}  // namespace orvel::rtc
