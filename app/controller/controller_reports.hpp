#pragma once

// The error reports the controller posts for others: a microphone setup-check result, an
// audio-health finding and a stream-watch summary; setup and health reports at most once per key
// and UTC day, ten keys a day. Also the texts of refused voice-channel administration.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/diag/health_reports.hpp"
#include "app/net/orvel_api.hpp"
#include "proto/server_frames.hpp"
#include "app/settings/app_settings.hpp"

namespace orvel::controller {

// The limits, texts and scrubbing of health reports live with the diagnostics.
using diag::HealthOutcome;
using diag::HealthReportLimiter;
using diag::healthReportKey;
using diag::healthReportLines;
using diag::healthReportMessage;
using diag::utcDay;
inline std::string scrubTokens(const std::string& text) { return diag::scrubName(text); }

struct ReportHost {
  std::function<std::optional<net::OrvelApi>()> api;  // none without a session
  std::function<settings::AppSettings()> settings;
  std::function<void(settings::AppSettings)> updateSettings;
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

  // Reports still on their way to the server; a quit gives them a moment to arrive.
  int inFlight() const { return *inFlight_; }

 private:
  // Records the key for today when allowed; the pruned map is saved either way.
  bool allow(const std::string& key);
  void post(const net::OrvelApi& api, proto::NewReport report, const std::string& name);

  ReportHost host_;
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);  // outlives us in a pending post
};

// The server's own sentence for a refused administration action, or none for other errors.
std::optional<std::string> adminProblemOf(const proto::ServerError& error);

}  // namespace orvel::controller
