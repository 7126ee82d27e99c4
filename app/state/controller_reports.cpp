/*
 * Builds the client's problem reports and posts them in the background. A setup or health report
 * needs an API session and then a place within the daily limit before its text is put together; a
 * watch report needs the session alone. The limit's state lives in the settings: each decision
 * makes a limiter from the stored map and saves the map when it changed. Posting is detached, so
 * the caller learns nothing of its outcome, which goes to the log.
 */
#include "controller_reports.hpp"

#include <cstdio>
#include <regex>

#include "boot/logging.hpp"

namespace orvel::state {

namespace {
const Logger kLog("app");
}  // namespace

// "eyJ" is how base64 of a JSON object starting with a quoted key begins, as in a JSON Web Token.
// At least ten more characters must follow, so short words stay. Parts joined by dots go with it:
// "a eyJ0123456789.bc.de z" becomes "a … z".
std::string scrubTokens(const std::string& text) {
  // Static, since compiling a regex costs far more than running it on a short line.
  static const std::regex token(R"(eyJ[A-Za-z0-9_-]{10,}(\.[A-Za-z0-9_-]+)*)");
  return std::regex_replace(text, token, "…");
}

// Without a key of its own, an outcome is limited per finding and subject. Outcomes of one finding
// that name no subject share the key "finding|".
std::string healthReportKey(const HealthOutcome& outcome) {
  if (outcome.key) return *outcome.key;
  return outcome.finding + "|" + outcome.subjectId.value_or("");
}

// The duration is cut to whole seconds, not rounded: 59999 ms reads "59 s".
std::string healthReportMessage(const HealthOutcome& outcome) {
  const auto label = scrubTokens(outcome.subjectLabel);
  return outcome.finding + ": " + (label.empty() ? "(unknown device)" : label) + ": " +
         outcome.ended + " after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(outcome.lasted).count()) +
         " s (v" + std::string(proto::kClientVersion) + ")";
}

// Context lines come first, the trail after them.
std::vector<std::string> healthReportLines(const HealthOutcome& outcome) {
  std::vector<std::string> lines;
  for (const auto& line : outcome.context) lines.push_back(scrubTokens(line));
  for (const auto& line : outcome.trail) lines.push_back(scrubTokens(line));
  return lines;
}

std::string utcDay(std::chrono::system_clock::time_point time) {
  // floor rather than a cast, which would round a time before 1970 up into the next day.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// Entries of other days are dropped first, so the size check counts today's keys alone. A key
// already reported today is refused even while there is room, and the eleventh different key is
// refused whatever it is.
bool HealthReportLimiter::allow(const std::string& key, std::chrono::system_clock::time_point now) {
  const auto today = utcDay(now);
  // Keys are collected first so that the map is not altered while it is being walked.
  std::vector<std::string> old;
  for (const auto& [k, day] : reported_) {
    if (day != today) old.push_back(k);
  }
  for (const auto& k : old) reported_.erase(k);
  // Set even if the key is refused below, so that the caller still saves the pruned map.
  changed_ = changed_ || !old.empty();
  if (reported_.contains(key) || reported_.size() >= kPerDay) return false;
  reported_.set(key, today);
  changed_ = true;
  return true;
}

// The place is taken before the post is tried, so a report that fails to send still counts for the
// day.
bool ControllerReports::allow(const std::string& key) {
  auto settings = host_.settings();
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
  // The lambda captures nothing: a coroutine's parameters are moved or copied into its frame,
  // while captures would die with the temporary lambda at the first suspension. Nobody awaits the
  // task, so exceptions have to be handled inside.
  [](net::OrvelApi api, proto::NewReport report, std::string name) -> QCoro::Task<> {
    try {
      const auto created = co_await api.postReport(std::move(report));
      kLog.info(name + " report " + std::to_string(created.id) + " sent");
    } catch (const std::exception& e) {
      kLog.warning(name + " report not sent: " + errorTypeName(e));
    }
  }(api, std::move(report), name);
}

void ControllerReports::sendSetupReport(const std::string& kind, const std::string& text,
                                        const std::vector<std::string>& lines) {
  const auto api = host_.api();
  if (!api) return;
  // Asked after the session check, so a report that cannot be sent uses up no place. The "setup|"
  // prefix gives each kind a key of its own.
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

// Only the listed codes let the server's message through; the caller gets none for the rest.
std::optional<std::string> adminProblemOf(const proto::ServerError& error) {
  static const std::vector<std::string> codes{"not_admin", "target_not_in_voice", "last_admin",
                                              "target_needs_update", "target_not_found"};
  if (std::find(codes.begin(), codes.end(), error.code) == codes.end()) return std::nullopt;
  return error.message;
}

}  // namespace orvel::state
