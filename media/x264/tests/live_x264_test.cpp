// The live x264 tuning: how the rate told to x264 makes up for what it falls short of.

#include "media/x264/live_x264.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// Pictures that need more than the rate gives (fresh noise each frame), encoded at the nominal
// rate and at fewer frames a second than it: either way the bytes over the last two seconds are
// within a tenth of the rate asked for.
TEST(LiveX264, TheRateAskedForIsSentWhenFramesComeSlowerThanTheNominalRate) {
  constexpr int kWidth = 320, kHeight = 192, kKbps = 400;
  for (const int fps : {60, 50}) {
    auto encoder = LiveEncoder::open({.width = kWidth,
                                      .height = kHeight,
                                      .fpsNum = 60,
                                      .kbps = kKbps,
                                      .preset = "veryfast",
                                      .threads = 1,
                                      .keyint = 120});
    ASSERT_NE(encoder, nullptr);
    std::vector<std::uint8_t> y(kWidth * kHeight), uv(kWidth * kHeight / 4, 128);
    std::minstd_rand noise(fps);
    double bytes = 0;
    const int frames = 5 * fps;
    for (int i = 0; i < frames; ++i) {
      for (auto& p : y) p = static_cast<std::uint8_t>(noise());
      std::uint8_t* out = nullptr;
      const std::int64_t pts = std::int64_t{i} * 10'000'000 / fps;
      const int n = encoder->encode(y.data(), uv.data(), uv.data(), kWidth, kWidth / 2, pts, false,
                                    &out, nullptr);
      ASSERT_GE(n, 0);
      if (i >= frames - 2 * fps) bytes += n;
    }
    EXPECT_NEAR(bytes * 8 / 1000 / 2, kKbps, kKbps * 0.1)
        << fps << " fps, make-up " << encoder->makeUp();
  }
}

}  // namespace
}  // namespace orvel::media::x264
