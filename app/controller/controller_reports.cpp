/*
 * Builds setup, health and stream-watch reports and posts them in the background. Each send first
 * asks the host for an API and quietly gives up without one; setup and health reports must then
 * pass allow(), whose record lives in the settings and so outlasts this object. All three end in
 * post(), which logs the outcome instead of returning it.
 */
#include "app/controller/controller_reports.hpp"

#include <regex>

#include "app/log/logging.hpp"

namespace orvel::controller {

namespace {
const log::Logger kLog("app");
}  // namespace

bool ControllerReports::allow(const std::string& key) {
  auto settings = host_.settings();
  // The limiter works on a copy of the stored map; a refused key can still change that map, so
  // saving depends on changed() and not on the answer.
  HealthReportLimiter limiter(settings.healthReported);
  const bool allowed = limiter.allow(key, host_.now());
  if (limiter.changed()) {
    settings.healthReported = limiter.reported();
    host_.updateSettings(std::move(settings));
  }
  return allowed;
}

void ControllerReports::post(const net::OrvelApi& api, proto::NewReport report,
                             const std::string& name) {
  report.os = host_.osLine();
  ++*inFlight_;
  // The lambda captures nothing and takes its data by value, since the coroutine runs on after
  // post() has returned and the closure is gone. The shared counter goes along for the same
  // reason.
  [](net::OrvelApi api, proto::NewReport report, std::string name,
     std::shared_ptr<int> inFlight) -> QCoro::Task<> {
    try {
      const auto created = co_await api.postReport(std::move(report));
      kLog.info(name + " report " + std::to_string(created.id) + " sent");
    } catch (const std::exception& e) {
      kLog.warning(name + " report not sent: " + log::errorTypeName(e));
    }
    --*inFlight;
  }(api, std::move(report), name, inFlight_);
}

void ControllerReports::sendSetupReport(const std::string& kind, const std::string& text,
                                        const std::vector<std::string>& lines) {
  const auto api = host_.api();
  if (!api) return;
  // Asked only once an API is there, so an attempt while logged out uses up no key. The key is
  // spent before the post: a report that then fails to send still counts for the day.
  if (!allow("setup|" + kind)) return kLog.info("setup report held back: " + kind + " (limit)");
  proto::NewReport report;
  report.context = "setup-check";
  report.message = text + " (v" + std::string(proto::kClientVersion) + ")";
  for (const auto& line : lines) report.log.push_back(scrubTokens(line));
  post(*api, std::move(report), "setup");
}

void ControllerReports::sendHealthReport(const HealthOutcome& outcome, const std::string& context) {
  const auto api = host_.api();
  if (!api) return;
  if (!allow(healthReportKey(outcome)))
    return kLog.info("health report held back: " + outcome.finding + " (limit)");
  proto::NewReport report;
  report.context = context;
  report.message = healthReportMessage(outcome);
  report.log = healthReportLines(outcome);
  post(*api, std::move(report), "health");
}

// Does not go through allow(), so repeated watch reports are all posted.
void ControllerReports::sendWatchReport(const std::string& message,
                                        const std::vector<std::string>& lines,
                                        const std::string& gpu) {
  const auto api = host_.api();
  if (!api) return;
  proto::NewReport report;
  report.context = "stream-watch";
  report.message = message;
  report.log = lines;
  report.gpu = gpu;
  post(*api, std::move(report), "watch");
}

std::optional<std::string> adminProblemOf(const proto::ServerError& error) {
  static const std::vector<std::string> codes{"not_admin", "target_not_in_voice", "last_admin",
                                              "target_needs_update", "target_not_found"};
  if (std::find(codes.begin(), codes.end(), error.code) == codes.end()) return std::nullopt;
  return error.message;
}

}  // namespace orvel::controller
