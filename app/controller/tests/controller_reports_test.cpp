/*
 * Checks that reports do nothing while nobody is logged in, and which error codes let the server's
 * own sentence through to the user. ControllerReports reaches the session, settings and clock
 * through callbacks, so the first test can count saves and collect log lines without a controller.
 */
#include "app/controller/controller_reports.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(int day, int hour) {
  return sys_days{2026y / 12 / day} + hours(hour);
}

TEST(Reports, LoggedOutTouchesNothing) {
  int saves = 0;
  std::vector<std::string> lines;
  const int sub =
      log::subscribeRecords([&](const log::LogRecord& r) { lines.push_back(r.message); });
  // The empty optional is what being logged out looks like here. All three kinds of report must
  // then leave the settings unsaved and the log silent.
  ControllerReports reports({.api = [] { return std::optional<net::OrvelApi>(); },
                             .settings = [] { return settings::AppSettings{}; },
                             .updateSettings = [&](settings::AppSettings) { ++saves; },
                             .osLine = [] { return "linux"; },
                             .now = [] { return at(17, 1); }});
  reports.sendSetupReport("picked", "setup check: x (saved)", {});
  reports.sendHealthReport(HealthOutcome{.finding = "f"});
  reports.sendWatchReport("m", {}, "gpu");
  log::unsubscribeRecords(sub);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(AdminProblems, OnlyTheAdministrationCodesShowTheServersSentence) {
  EXPECT_EQ(adminProblemOf({"last_admin", "You are the last admin."}), "You are the last admin.");
  EXPECT_EQ(adminProblemOf({"target_not_found", "No such user."}), "No such user.");
  // A general code gives nullopt although a message came with it.
  EXPECT_EQ(adminProblemOf({"not_found", "Gone."}), std::nullopt);
}

}  // namespace
}  // namespace orvel::controller
