#include "bandwidth_estimate.hpp"

#include <gtest/gtest.h>

using orvel::bridge::BandwidthEstimate;
using orvel::bridge::NetworkReport;

TEST(BandwidthEstimate, NeverAboveTheMaximumNorBelowTheFloor) {
  BandwidthEstimate e(2'000'000);
  EXPECT_EQ(e.target(), 2'000'000u);
  for (int i = 0; i < 50; ++i) EXPECT_LE(e.update({0, 0.01}), 2'000'000u);
  for (int i = 0; i < 200; ++i) e.update({0.5, 0.01});
  EXPECT_EQ(e.target(), BandwidthEstimate::kFloorBps);
  // A maximum under the floor is still the ceiling.
  BandwidthEstimate tiny(50'000);
  EXPECT_EQ(tiny.update({0.9, std::nullopt}), 50'000u);
}

TEST(BandwidthEstimate, LossAndAGrowingQueueCutThenACleanPathRecovers) {
  struct Case {
    const char* what;
    NetworkReport report;
    bool cuts;
  };
  const Case cases[] = {
      {"heavy loss", {0.2, 0.02}, true},
      {"queue building", {0.0, 0.25}, true},
      {"light loss, calm", {0.05, 0.02}, false},
  };
  for (const auto& c : cases) {
    BandwidthEstimate e(3'000'000);
    e.update({0, 0.02});  // the quiet round trip
    const auto before = e.target();
    const auto after = e.update(c.report);
    EXPECT_EQ(after < before, c.cuts) << c.what;
  }
  BandwidthEstimate e(3'000'000);
  for (int i = 0; i < 10; ++i) e.update({0.3, 0.02});
  const auto low = e.target();
  for (int i = 0; i < 60; ++i) e.update({0, 0.02});
  EXPECT_GT(e.target(), low);
  EXPECT_EQ(e.target(), 3'000'000u);
}
