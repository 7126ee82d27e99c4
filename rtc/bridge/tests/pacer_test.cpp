#include "rtc/bridge/pacer.hpp"

#include <gtest/gtest.h>

using orvel::rtc::bridge::Pacer;

TEST(Pacer, SpreadsAKeyframeOverAFrameTimeOrTwoAndTheRestAtAMultipleOfTheTarget) {
  Pacer pacer(2'000'000);  // keyframes at 10 Mbit/s (1200 bytes every 0.96 ms), the rest at 5
  std::int64_t last = 0;
  // A 60 kB keyframe handed over at once at t = 0: 47 ms, under three frame times at 60 fps.
  for (int i = 0; i < 50; ++i) last = pacer.schedule(0, 1200, true);
  EXPECT_EQ(last, 49 * 960);
  // The next picture's packets queue behind it, 1.92 ms apart, and the burst is reported once.
  EXPECT_EQ(pacer.schedule(33'000, 1200, false), 50 * 960);
  EXPECT_EQ(pacer.schedule(33'000, 1200, false), 50 * 960 + 1920);
  const auto bursts = pacer.takeBursts();
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0], std::make_pair(std::int64_t{0}, std::int64_t{49 * 960}));
  EXPECT_TRUE(pacer.takeBursts().empty());
  // A calm sender is not held back.
  EXPECT_EQ(pacer.schedule(500'000, 1200, false), 500'000);
}

TEST(Pacer, NeverFallsMoreThanItsLagBehindAndKeepsAFloorRate) {
  Pacer pacer(0);
  EXPECT_EQ(pacer.rateBps(), Pacer::kMinRateBps);
  std::int64_t at = 0;
  for (int i = 0; i < 1000; ++i) at = pacer.schedule(0, 1200, false);
  EXPECT_LE(at, Pacer::kMaxLagUs);
  pacer.setTarget(4'000'000);
  EXPECT_EQ(pacer.rateBps(), 10'000'000u);
}
