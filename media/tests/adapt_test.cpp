/*
 * Drives the adaptation logic directly, with no clock or encoder. A ladder is built from an asked
 * rate and a ceiling, then fed one strained or calm tick at a time, and a tick gives a rung only
 * when the ladder moves. Some tests write the ladder's counters first, to reach a late state
 * without replaying the ticks before it. The remaining tests cover size fitting, the choice of a
 * ceiling and the switch in the process environment.
 */
#include "media/adapt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace orvel::media {
namespace {

TEST(Ladder, RungsFromTheAskedRate) {
  EXPECT_EQ(createFpsLadder(30, Ceiling::native).rungs,
            (std::vector<Rung>{{30, Ceiling::native}}));
  EXPECT_EQ(createFpsLadder(31, Ceiling::p720).rungs,
            (std::vector<Rung>{{31, Ceiling::p720}, {30, Ceiling::p720}}));
  EXPECT_EQ(createFpsLadder(60, Ceiling::p1080).rungs,
            (std::vector<Rung>{{60, Ceiling::p1080}, {30, Ceiling::p1080}}));
}

TEST(Ladder, StepsDownAfterFiveStrainedTicksWithGraceAfterAChange) {
  auto ladder = createFpsLadder(60, Ceiling::p1080);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(ladderTick(ladder, true)) << i;
  EXPECT_EQ(ladderTick(ladder, true), (Rung{30, Ceiling::p1080}));
  // At the last rung strain gives nothing, and the three ticks after the change do not count.
  for (int i = 0; i < 3; ++i) ladderTick(ladder, true);
  EXPECT_EQ(ladder.strained_count, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ladderTick(ladder, true));
  EXPECT_EQ(ladder.strained_count, 10u);

  auto calm = createFpsLadder(60, Ceiling::native);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(ladderTick(calm, false)) << "rung 0 stays";
}

// With the step back on tick 100, a drop on tick 160 comes 60 ticks later and doubles the hold to
// 60; one on tick 161 comes 61 ticks later and gives 30.
TEST(Ladder, QuickDropsAfterAReturnDoubleTheHold) {
  struct Case {
    std::uint32_t dropTick;
    std::uint32_t hold;
  };
  for (const auto c : {Case{160, 60}, Case{161, 30}}) {
    auto ladder = createFpsLadder(60, Ceiling::native);
    ladder.index = 1;
    ladder.ticks = 99;
    ladder.calm_count = 29;
    ASSERT_TRUE(ladderTick(ladder, false));  // the step back happens on tick 100
    ASSERT_EQ(ladder.step_back_tick, 100u);
    while (ladder.ticks + 1 < c.dropTick) ladderTick(ladder, false);
    // Four strained ticks are already counted, so the next one is the fifth and drops at exactly
    // dropTick.
    ladder.strained_count = 4;
    ladder.since_change = 10;
    ASSERT_TRUE(ladderTick(ladder, true)) << c.dropTick;
    EXPECT_EQ(ladder.hold, c.hold) << c.dropTick;
  }
  auto capped = createFpsLadder(60, Ceiling::native);
  capped.hold = kMaxHold;
  capped.stepped_back = true;
  capped.step_back_tick = 0;
  capped.strained_count = 4;
  ASSERT_TRUE(ladderTick(capped, true));
  EXPECT_EQ(capped.hold, kMaxHold);
}

TEST(Ceilings, FitToCeiling) {
  struct Case {
    std::uint32_t w, h;
    Ceiling ceiling;
    std::uint32_t ew, eh;
  };
  // Only the height is limited: 3440x1440 becomes 3440 * 1080 / 1440 = 2580 wide. Results are
  // rounded down to even numbers, 1366 * 720 / 768 = 1280.6 giving 1280, and never fall below 2.
  const Case cases[] = {
      {2560, 1440, Ceiling::p1080, 1920, 1080},
      {1920, 1080, Ceiling::p720, 1280, 720},
      {3440, 1440, Ceiling::p1080, 2580, 1080},
      {1366, 768, Ceiling::p720, 1280, 720},
      {1365, 767, Ceiling::native, 1364, 766},
      {1, 1, Ceiling::native, 2, 2},
      {1280, 1080, Ceiling::p1080, 1280, 1080},
      {0, 0, Ceiling::p720, 2, 2},
      {4294967295u, 4294967295u, Ceiling::p720, 720, 720},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitToCeiling(c.w, c.h, c.ceiling), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << " " << ceilingLabel(c.ceiling);
  }
  EXPECT_EQ(ceilingForMaxHeight(std::nullopt), Ceiling::native);
  EXPECT_EQ(ceilingForMaxHeight(1440), Ceiling::p1440);
  EXPECT_EQ(ceilingForMaxHeight(1439), Ceiling::p1080);
  EXPECT_EQ(ceilingForMaxHeight(1079), Ceiling::p720);
}

TEST(Ceilings, NoAdaptSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const auto c : {Case{" 1 ", false}, Case{"1", false}, Case{"01", true}, Case{"true", true},
                       Case{"", true}}) {
    setenv("ORVEL_NO_ADAPT", c.value, 1);
    EXPECT_EQ(adaptEnabled(), c.enabled) << "'" << c.value << "'";
  }
  // The environment outlives the test, so the variable must not stay set.
  unsetenv("ORVEL_NO_ADAPT");
  EXPECT_TRUE(adaptEnabled());
}

}  // namespace
}  // namespace orvel::media
