/*
 * Feeds made-up rate windows to the classifier that says why a stream falls short of its wanted
 * rate. The state passed to each call carries the encode-time baseline, the latest cause and the
 * run of equal causes, so the order of the calls matters. A cause is returned once, on its fifth
 * interval in a row, which is why the tests call in loops of four or five.
 */
#include "media/starve.hpp"

#include <gtest/gtest.h>

namespace orvel::media {
namespace {

// All three rates equal the 60 that the tests pass as the wanted rate, so just the encode time
// differs between good windows.
RateWindow good(float encodeMs) {
  return {60, 60, 60, 1, encodeMs};
}

TEST(Starve, BaselineIsTheSixthOfTenGoodIntervals) {
  StarveState state;
  // The times arrive in falling order to show that they are ranked by size: the sixth smallest is
  // 6, while the sixth to arrive is 5.
  for (int ms = 10; ms >= 1; --ms) classifyStarve(state, good(static_cast<float>(ms)), 60, false);
  ASSERT_TRUE(state.baseline_known);
  EXPECT_FLOAT_EQ(state.baseline_ms, 6);
  // Once known, the baseline stays put, even after an interval of 100 ms.
  classifyStarve(state, good(100), 60, false);
  EXPECT_FLOAT_EQ(state.baseline_ms, 6);
}

TEST(Starve, CausesOfOneInterval) {
  struct Case {
    const char* name;
    RateWindow window;
    bool baseline;
    bool upload;
    std::optional<StarveReport> cause;
  };
  // The number in a report is a rounded rate from the window: the steady cases give the first one
  // (40.5 becomes 41), the upload cases the third.
  const std::vector<Case> cases = {
      {"nothing captured yet",
       {0, 0, 0, 0, 0},
       false,
       false,
       StarveReport{StarveCause::no_picture, 0}},
      {"capture delay, encode short",
       {50, 40, 40, 5, 2},
       false,
       false,
       StarveReport{StarveCause::gpu, 40}},
      {"capture delay, all fine", {50, 50, 50, 5, 2}, false, false, std::nullopt},
      {"capture delay, upload short",
       {50, 50, 10, 5, 2},
       false,
       true,
       StarveReport{StarveCause::upload, 10}},
      {"heavy encode", {40, 30, 30, 2, 16}, true, false, StarveReport{StarveCause::gpu, 30}},
      {"light encode, steady source",
       {40, 30, 30, 2, 9},
       true,
       false,
       StarveReport{StarveCause::steady, 40}},
      {"encode short but not heavy", {50, 40, 40, 2, 9}, true, false, std::nullopt},
      {"no baseline, steady source",
       {40.5f, 40, 40, 2, 9},
       false,
       false,
       StarveReport{StarveCause::steady, 41}},
      {"no baseline, upload",
       {50, 50, 20, 2, 0.5f},
       false,
       true,
       StarveReport{StarveCause::upload, 20}},
      {"upload never without the check", {50, 50, 20, 2, 0.5f}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    StarveState state;
    if (c.baseline) {
      state.baseline_known = true;
      // Against 5 ms, the 16 ms case counts as a heavy encode and the 9 ms cases do not.
      state.baseline_ms = 5;
    }
    std::optional<StarveReport> got;
    // The first four answers are empty by design, so just the fifth is kept for the comparison.
    for (int i = 0; i < 5; ++i) got = classifyStarve(state, c.window, 60, c.upload);
    EXPECT_EQ(got, c.cause) << c.name;
  }
  StarveState first;
  classifyStarve(first, {0.4f, 0, 0, 0, 0}, 60, false);
  // The cause is noted in the state from the first interval, long before it is reported.
  ASSERT_TRUE(first.last.has_value());
  EXPECT_EQ(first.last->cause, StarveCause::no_picture) << "0.4 before any picture";

  StarveState seen;
  // One good interval is enough to count as having seen a picture, which turns the same 0.4 window
  // from no_picture into still.
  classifyStarve(seen, good(1), 60, false);
  std::optional<StarveReport> still;
  for (int i = 0; i < 5; ++i) still = classifyStarve(seen, {0.4f, 0, 0, 0, 0}, 60, false);
  EXPECT_EQ(still, (StarveReport{StarveCause::still, 0}));
}

TEST(Starve, ReportsOnceAfterFiveAndClearsAfterFiveClean) {
  const RateWindow gpu{50, 40, 40, 5, 2};
  const RateWindow steady{40, 40, 40, 2, 0.5f};
  const RateWindow clean = good(2);
  StarveState state;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(classifyStarve(state, gpu, 60, false));
  EXPECT_FALSE(classifyStarve(state, steady, 60, false)) << "another cause restarts the run";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(classifyStarve(state, gpu, 60, false));
  EXPECT_EQ(classifyStarve(state, gpu, 60, false), (StarveReport{StarveCause::gpu, 40}));
  EXPECT_FALSE(classifyStarve(state, gpu, 60, false)) << "reported once while it lasts";
  // Five clean intervals end the episode; after them the same cause needs a full run of five again
  // and is then reported a second time.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(classifyStarve(state, clean, 60, false));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(classifyStarve(state, gpu, 60, false));
  EXPECT_EQ(classifyStarve(state, gpu, 60, false), (StarveReport{StarveCause::gpu, 40}));
}

}  // namespace
}  // namespace orvel::media
