#pragma once

// The error reports the controller posts for others: a microphone setup-check result, an
// audio-health finding and a stream-watch summary; setup and health reports at most once per key
// and UTC day, ten keys a day. Also the texts of refused voice-channel administration.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/orvel_api.hpp"
#include "proto/server_frames.hpp"
#include "settings/app_settings.hpp"

namespace orvel::state {

// Token-shaped parts of a text replaced by "…".
std::string scrubTokens(const std::string& text);

// What the health watch reports when a finding ends.
struct HealthOutcome {
  std::string finding;  // the finding's name
  std::optional<std::string> key;
  std::string subjectLabel;
  std::optional<std::string> subjectId;
  std::string ended;  // how the finding ended
  std::chrono::milliseconds lasted{};
  std::vector<std::string> trail;
  std::vector<std::string> context;
};

std::string healthReportKey(const HealthOutcome& outcome);
std::string healthReportMessage(const HealthOutcome& outcome);
std::vector<std::string> healthReportLines(const HealthOutcome& outcome);

// One report's view of the "health_reported" setting: key to the UTC day it was last reported.
class HealthReportLimiter {
 public:
  static constexpr std::size_t kPerDay = 10;

  explicit HealthReportLimiter(OrderedMap<std::string, std::string> reported)
      : reported_(std::move(reported)) {}

  bool allow(const std::string& key, std::chrono::system_clock::time_point now);
  bool changed() const { return changed_; }
  const OrderedMap<std::string, std::string>& reported() const { return reported_; }

 private:
  OrderedMap<std::string, std::string> reported_;
  bool changed_ = false;
};

// "2026-12-17"
std::string utcDay(std::chrono::system_clock::time_point time);

struct ReportHost {
  std::function<std::optional<net::OrvelApi>()> api;  // none without a session
  std::function<AppSettings()> settings;
  std::function<void(AppSettings)> updateSettings;
  std::function<std::string()> osLine;
  std::function<std::chrono::system_clock::time_point()> now;
};

class ControllerReports {
 public:
  explicit ControllerReports(ReportHost host) : host_(std::move(host)) {}

  void sendSetupReport(const std::string& kind, const std::string& text,
                       const std::vector<std::string>& lines);
  void sendHealthReport(const HealthOutcome& outcome, const std::string& context = "audio-health");
  void sendWatchReport(const std::string& message, const std::vector<std::string>& lines,
                       const std::string& gpu);

 private:
  // Records the key for today when allowed; the pruned map is saved either way.
  bool allow(const std::string& key);
  void post(const net::OrvelApi& api, proto::NewReport report, const std::string& name);

  ReportHost host_;
};

// The server's own sentence for a refused administration action, or none for other errors.
std::optional<std::string> adminProblemOf(const proto::ServerError& error);

}  // namespace orvel::state
