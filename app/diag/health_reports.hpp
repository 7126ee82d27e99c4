#pragma once

// Automatic error reports: at most one per key a UTC day and ten keys a day, the message, lines
// and key of an audio-health outcome, and token-shaped texts scrubbed from what is sent.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/ordered_map.hpp"

namespace orvel::diag {

// What the health watch reports when a finding ends.
struct HealthOutcome {
  std::string finding;  // the finding's name
  std::optional<std::string> key;
  std::string subjectLabel;              // the device name
  std::optional<std::string> subjectId;  // the detail
  std::string ended;                     // how the finding ended
  std::chrono::milliseconds lasted{};
  std::vector<std::string> trail;
  std::vector<std::string> context;
};

// Every token-shaped part ("eyJ", ten or more URL-safe Base64 letters, dotted parts) as "…".
std::string scrubName(const std::string& text);

std::string healthReportKey(const HealthOutcome& outcome);
std::string healthReportMessage(const HealthOutcome& outcome);
std::vector<std::string> healthReportLines(const HealthOutcome& outcome);

// "2026-12-17"
std::string utcDay(std::chrono::system_clock::time_point time);

// One report attempt's view of the "health_reported" setting: key to the UTC day it was last
// sent. The caller writes the map back whenever `changed`.
class HealthReportLimiter {
 public:
  static constexpr std::size_t kPerDay = 10;

  explicit HealthReportLimiter(settings::OrderedMap<std::string, std::string> reported)
      : reported_(std::move(reported)) {}

  bool allow(const std::string& key, std::chrono::system_clock::time_point now);
  bool changed() const { return changed_; }
  const settings::OrderedMap<std::string, std::string>& reported() const { return reported_; }

 private:
  settings::OrderedMap<std::string, std::string> reported_;
  bool changed_ = false;
};

}  // namespace orvel::diag
