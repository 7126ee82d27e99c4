/*
 * Checks the limiter that decides whether a health finding may be reported, and the functions that
 * build a report's key, message and lines with token-like text cut out. The limiter works on a map
 * from key to UTC day: each test calls allow() at chosen times and reads back the map and the
 * changed mark.
 */
#include "app/diag/health_reports.hpp"

#include <gtest/gtest.h>

namespace orvel::diag {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(int day, int hour) {
  return sys_days{2026y / 12 / day} + hours(hour);
}

TEST(HealthLimit, OncePerKeyAndTenKeysPerUtcDay) {
  HealthReportLimiter limiter({{"old|1", "2026-12-16"}});
  EXPECT_TRUE(limiter.allow("a", at(17, 1)));
  EXPECT_FALSE(limiter.reported().contains("old|1"));
  EXPECT_FALSE(limiter.allow("a", at(17, 23)));
  // Nine more keys join "a" and fill the day's ten, so the eleventh key is refused.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(limiter.allow("k" + std::to_string(i), at(17, 2)));
  EXPECT_FALSE(limiter.allow("eleventh", at(17, 3)));
  // After UTC midnight both come back and yesterday's keys go.
  EXPECT_TRUE(limiter.allow("a", at(18, 0)));
  EXPECT_TRUE(limiter.allow("eleventh", at(18, 0)));
  EXPECT_EQ(limiter.reported().size(), 2u);
  EXPECT_EQ(*limiter.reported().get("a"), "2026-12-18");

  HealthReportLimiter untouched({{"a", "2026-12-17"}});
  EXPECT_FALSE(untouched.allow("a", at(17, 5)));
  // A refusal that prunes nothing leaves the stored map as it was.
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
  EXPECT_EQ(healthReportMessage(outcome), "micSilent: Mic …: recovered after 12 s (v0.188.0)");
  // Context lines come before the trail, whatever their order in the struct.
  EXPECT_EQ(healthReportLines(outcome), (std::vector<std::string>{"c1 …", "t1"}));
  outcome.key = "own";
  outcome.subjectLabel = "";
  EXPECT_EQ(healthReportKey(outcome), "own");
  EXPECT_EQ(healthReportMessage(outcome),
            "micSilent: (unknown device): recovered after 12 s (v0.188.0)");
  EXPECT_EQ(scrubName("eyJshort"), "eyJshort");
}

TEST(HealthLimit, OldDaysArePrunedAndMarkedChangedAlsoWhenRefused) {
  settings::OrderedMap<std::string, std::string> stored;
  stored.set("old", "2026-12-16");
  for (int i = 0; i < 10; ++i) stored.set("k" + std::to_string(i), "2026-12-17");
  HealthReportLimiter limiter(stored);
  // The ten keys of the 17th fill the day. The call is refused, yet the key of the 16th still goes
  // and the map counts as changed.
  EXPECT_FALSE(limiter.allow("new", at(17, 4)));
  EXPECT_TRUE(limiter.changed());
  EXPECT_FALSE(limiter.reported().contains("old"));
  EXPECT_EQ(limiter.reported().size(), 10u);
}

TEST(HealthReport, ScrubbingTable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"eyJ123456789", "eyJ123456789"},  // nine letters after "eyJ": no token
      {"eyJ1234567890", "…"},
      {"a eyJabcdefghij_-x.y-z.Q b", "a … b"},
      {"eyJabcdefghijk.", "….", },  // a dot without letters after it stays
      {"plain", "plain"},
  };
  // Ten letters after "eyJ" are the least that is cut out. The two further dotted parts are
  // optional, unlike in hasBearerToken of the logging code, which asks for all three.
  for (const auto& [in, out] : cases) EXPECT_EQ(scrubName(in), out) << in;
  HealthOutcome bare{.finding = "speakerMuted"};
  EXPECT_EQ(healthReportKey(bare), "speakerMuted|");
}

}  // namespace
}  // namespace orvel::diag
