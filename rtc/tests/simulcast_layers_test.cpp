// The simulcast layers a camera of a given size sends, and a sender's target shared out over
// them.
#include <gtest/gtest.h>

#include <numeric>

#include "rtc/media.hpp"

using namespace orvel::rtc;

TEST(SimulcastLayers, TheCaptureSizeGivesTheLayers) {
  struct Case {
    std::uint32_t width, height;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // lowest first
  };
  const Case cases[] = {
      {1280, 720, {{320, 180}, {640, 360}, {1280, 720}}},
      {1920, 1080, {{480, 270}, {960, 540}, {1920, 1080}}},
      {640, 480, {{160, 120}, {320, 240}, {640, 480}}},
      // Quarters too small to be worth an encoder: two layers, then one.
      {640, 360, {{320, 180}, {640, 360}}},
      {320, 240, {{160, 120}, {320, 240}}},
      {320, 180, {{320, 180}}},
      // Odd halves round down to even sides.
      {1366, 766, {{340, 190}, {682, 382}, {1366, 766}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto layers = simulcastLayers(c.width, c.height, 1'500'000);
    ASSERT_EQ(layers.size(), c.sizes.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      EXPECT_EQ(std::pair(layers[i].width, layers[i].height), c.sizes[i]) << i;
      EXPECT_EQ(layers[i].quality, static_cast<int>(i));
      EXPECT_EQ(layers[i].rid, std::string(1, "qhf"[i]));
      if (i > 0) {
        EXPECT_LT(layers[i - 1].max_bitrate, layers[i].max_bitrate);
      }
    }
    // The full size takes the whole maximum; the others a share of it.
    EXPECT_EQ(layers.back().max_bitrate, 1'500'000u);
  }
  const auto three = simulcastLayers(1280, 720, 1'500'000);
  EXPECT_EQ(three[1].max_bitrate, 500'000u);
  EXPECT_EQ(three[0].max_bitrate, 187'500u);
}

TEST(SimulcastLayers, TheTargetFillsTheLowLayersFirst) {
  const auto layers = simulcastLayers(1280, 720, 1'500'000);  // 187.5k, 500k, 1.5M
  struct Case {
    std::uint64_t target;
    std::vector<std::uint64_t> shares;
  };
  const Case cases[] = {
      {2'187'500, {187'500, 500'000, 1'500'000}},
      {10'000'000, {187'500, 500'000, 1'500'000}},  // never above a layer's own rate
      {1'000'000, {187'500, 500'000, 312'500}},
      {400'000, {187'500, 212'500, 50'000}},  // the top one starved keeps its floor
      {100'000, {100'000, 50'000, 50'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(splitBitrate(layers, c.target), c.shares);
  }
}
