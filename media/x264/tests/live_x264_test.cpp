// The live x264 tuning: how the rate told to x264 makes up for what it falls short of.

#include "media/x264/live_x264.hpp"

#include <gtest/gtest.h>

namespace orvel::media::x264 {
namespace {

TEST(LiveX264, TheMakeUpMovesHalfwayToTheRateAndStaysInItsBounds) {
  struct Case {
    double makeUp, made, given, next;
  };
  const Case cases[] = {
      {1.0, 80, 100, 1.125},  // 20 % short: halfway to 1.25
      {1.0, 100, 100, 1.0},   // met
      {1.2, 100, 100, 1.2},   // met with the make-up in force: it stays
      {1.0, 120, 100, 1.0},   // over, at the floor
      {1.4, 140, 100, 1.2},   // over: halfway down to what meets it
      {1.4, 60, 100, 1.5},    // far short: no higher than the ceiling
      {1.4, 40, 100, 1.2},    // under half: easy pictures, back halfway to 1
      {1.0, 0, 100, 1.0},     // nothing made at all
      {1.3, 50, 0, 1.3},      // nothing given: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(nextMakeUp(c.makeUp, c.made, c.given), c.next, 1e-9)
        << c.makeUp << " " << c.made << "/" << c.given;
  }
}

TEST(LiveX264, AnOpenThatX264CannotTakeGivesNoEncoder) {
  const LiveOpen good{.width = 64,
                      .height = 64,
                      .fpsNum = 30,
                      .kbps = 300,
                      .preset = "veryfast",
                      .threads = 1,
                      .keyint = 60};
  EXPECT_NE(LiveEncoder::open(good), nullptr);
  LiveOpen odd = good, noRate = good, unknownPreset = good, noPreset = good;
  odd.width = 63;
  noRate.kbps = 0;
  unknownPreset.preset = "no-such-preset";
  noPreset.preset = nullptr;
  for (const LiveOpen& bad : {odd, noRate, unknownPreset, noPreset}) {
    EXPECT_EQ(LiveEncoder::open(bad), nullptr) << bad.width << " " << bad.kbps;
  }
}

}  // namespace
}  // namespace orvel::media::x264
