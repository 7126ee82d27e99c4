/*
 * Turns an ended audio-health finding into report text and decides whether it may go out. The key
 * settles which outcomes count as the same report, and the limiter checks that key against the
 * ones already let through on the current UTC day. The caller keeps the limiter's map between
 * attempts.
 */
#include "app/diag/health_reports.hpp"

#include <cstdio>
#include <regex>

#include "proto/http_bodies.hpp"

namespace orvel::diag {

std::string scrubName(const std::string& text) {
  static const std::regex token(R"(eyJ[A-Za-z0-9_\-]{10,}(\.[A-Za-z0-9_\-]+)*)");
  return std::regex_replace(text, token, "…");
}

std::string healthReportKey(const HealthOutcome& outcome) {
  if (outcome.key) return *outcome.key;
  return outcome.finding + "|" + outcome.subjectId.value_or("");
}

std::string healthReportMessage(const HealthOutcome& outcome) {
  const auto label = scrubName(outcome.subjectLabel);
  // Seconds are cut, not rounded: 1999 ms reads as "1 s".
  return outcome.finding + ": " + (label.empty() ? "(unknown device)" : label) + ": " +
         outcome.ended + " after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(outcome.lasted).count()) +
         " s (v" + std::string(proto::kClientVersion) + ")";
}

std::vector<std::string> healthReportLines(const HealthOutcome& outcome) {
  std::vector<std::string> lines;
  for (const auto& line : outcome.context) lines.push_back(scrubName(line));
  for (const auto& line : outcome.trail) lines.push_back(scrubName(line));
  return lines;
}

std::string utcDay(std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

bool HealthReportLimiter::allow(const std::string& key, std::chrono::system_clock::time_point now) {
  const auto today = utcDay(now);
  // Gathered first and erased afterwards, so the map is not altered while it is being walked.
  std::vector<std::string> old;
  for (const auto& [k, day] : reported_) {
    if (day != today) old.push_back(k);
  }
  for (const auto& k : old) reported_.erase(k);
  // Set even if the key is then refused, so the caller still saves the pruned map.
  changed_ = changed_ || !old.empty();
  // Only today's entries are left, so the size is today's count.
  if (reported_.contains(key) || reported_.size() >= kPerDay) return false;
  reported_.set(key, today);
  changed_ = true;
  return true;
}

}  // namespace orvel::diag
