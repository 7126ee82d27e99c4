/*
 * Checks how reports are rationed, worded and held back. The limiter is driven with fixed UTC
 * times, the text helpers with one outcome that is changed midway, and ControllerReports with
 * callbacks that stand for a logged-out client and count what it does.
 */
#include "state/controller_reports.hpp"

#include <gtest/gtest.h>

#include "boot/logging.hpp"

namespace orvel::state {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts in UTC, so the day limits do not depend on the machine's time zone.
system_clock::time_point at(int day, int hour) {
  return sys_days{2026y / 12 / day} + hours(hour);
}

TEST(HealthLimit, OncePerKeyAndTenKeysPerUtcDay) {
  // Starts with a key from the 16th, which the first call on the 17th clears out.
  HealthReportLimiter limiter({{"old|1", "2026-12-16"}});
  EXPECT_TRUE(limiter.allow("a", at(17, 1)));
  EXPECT_FALSE(limiter.reported().contains("old|1"));
  EXPECT_FALSE(limiter.allow("a", at(17, 23)));
  // "a" and k1 to k9 make ten keys, so the next new key that day is refused.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(limiter.allow("k" + std::to_string(i), at(17, 2)));
  EXPECT_FALSE(limiter.allow("eleventh", at(17, 3)));
  // After UTC midnight both come back and yesterday's keys go.
  EXPECT_TRUE(limiter.allow("a", at(18, 0)));
  EXPECT_TRUE(limiter.allow("eleventh", at(18, 0)));
  EXPECT_EQ(limiter.reported().size(), 2u);
  EXPECT_EQ(*limiter.reported().get("a"), "2026-12-18");

  HealthReportLimiter untouched({{"a", "2026-12-17"}});
  EXPECT_FALSE(untouched.allow("a", at(17, 5)));
  // A refused key on the same day changes nothing, so there is nothing new to store.
  EXPECT_FALSE(untouched.changed());
}

TEST(HealthReport, TextsAndTokenScrubbing) {
  HealthOutcome outcome{.finding = "micSilent",
                        .subjectLabel = "Mic eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.abc",
                        .subjectId = "dev1",
                        .ended = "recovered",
                        .lasted = 12'700ms,
                        .trail = {"t1"},
                        .context = {"c1 eyJabcdefghijklmn"}};
  EXPECT_EQ(healthReportKey(outcome), "micSilent|dev1");
  // The three dotted parts of the token shrink to one "…", and 12,700 ms is cut down to 12 s, not
  // rounded to 13.
  EXPECT_EQ(healthReportMessage(outcome), "micSilent: Mic …: recovered after 12 s (v0.188.0)");
  // Context lines come before the trail and are scrubbed as well.
  EXPECT_EQ(healthReportLines(outcome), (std::vector<std::string>{"c1 …", "t1"}));
  // A key set on the outcome replaces the one built from finding and subject id.
  outcome.key = "own";
  outcome.subjectLabel = "";
  EXPECT_EQ(healthReportKey(outcome), "own");
  EXPECT_EQ(healthReportMessage(outcome),
            "micSilent: (unknown device): recovered after 12 s (v0.188.0)");
  // Too short after "eyJ" to be taken for a token, so it stays.
  EXPECT_EQ(scrubTokens("eyJshort"), "eyJshort");
}

TEST(Reports, LoggedOutTouchesNothing) {
  int saves = 0;
  std::vector<std::string> lines;
  const int sub = subscribeRecords([&](const LogRecord& r) { lines.push_back(r.message); });
  ControllerReports reports({.api = [] { return std::optional<net::OrvelApi>(); },
                             .settings = [] { return AppSettings{}; },
                             .updateSettings = [&](AppSettings) { ++saves; },
                             .osLine = [] { return "linux"; },
                             .now = [] { return at(17, 1); }});
  reports.sendSetupReport("picked", "setup check: x (saved)", {});
  reports.sendHealthReport(HealthOutcome{.finding = "f"});
  reports.sendWatchReport("m", {}, "gpu");
  // The subscriber writes to the local vector, so it is removed before that goes out of scope.
  unsubscribeRecords(sub);
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(AdminProblems, OnlyTheAdministrationCodesShowTheServersSentence) {
  EXPECT_EQ(adminProblemOf({"last_admin", "You are the last admin."}), "You are the last admin.");
  EXPECT_EQ(adminProblemOf({"target_not_found", "No such user."}), "No such user.");
  // "not_found" is not an administration code, so its sentence is not passed on.
  EXPECT_EQ(adminProblemOf({"not_found", "Gone."}), std::nullopt);
}

}  // namespace
}  // namespace orvel::state
