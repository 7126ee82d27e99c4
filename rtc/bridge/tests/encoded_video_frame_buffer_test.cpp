/*
 * Checks that an encoded unit carries requests back to whoever holds the other end of its two
 * shared back-channels, an atomic keyframe flag and a rate state, and that either may be null.
 */
#include "rtc/bridge/encoded_video_frame_buffer.hpp"

#include <gtest/gtest.h>

using namespace orvel::rtc::bridge;

namespace {

EncodedVideoFrameBuffer unit(KeyframeFlag flag, RateState rates,
                             EncodedFrameType type = EncodedFrameType::Delta) {
  return {640,
          360,
          EncodedVideoCodec::H264,
          type,
          std::make_shared<const std::vector<std::uint8_t>>(3, 7),
          std::move(flag),
          std::move(rates)};
}

}  // namespace

TEST(EncodedRateControlState, TakeReturnsTheNewestUpdateOnce) {
  EncodedRateControlState state;
  // Before any update a take gives false and zeros, so the first field tells news from none.
  EXPECT_EQ(state.takeRateUpdate(), (RateUpdate{false, 0, 0}));
  auto rates = std::make_shared<EncodedRateControlState>();
  auto u = unit(nullptr, rates);
  u.updateRates(1'000'000, 30);
  u.updateRates(2'500'000, 60);
  // The second update replaced 1'000'000 at 30, and this take clears it, so the next finds
  // nothing.
  EXPECT_EQ(rates->takeRateUpdate(), (RateUpdate{true, 2'500'000, 60}));
  EXPECT_EQ(rates->takeRateUpdate(), (RateUpdate{false, 0, 0}));
}

TEST(EncodedVideoFrameBuffer, KeyframeRequestsFoldIntoOneFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto u = unit(flag, nullptr);
  u.requestKeyframe();
  u.requestKeyframe();
  // Reads and clears in one step: two requests leave a single true.
  EXPECT_TRUE(flag->exchange(false));
  EXPECT_FALSE(flag->exchange(false));
}

TEST(EncodedVideoFrameBuffer, WithoutBackChannelsRequestsDoNothing) {
  auto u = unit(nullptr, nullptr);
  u.requestKeyframe();
  u.updateRates(1, 1);
  // The free function must also accept a null buffer; reaching the end without a crash is the
  // pass.
  requestKeyframeFor(&u);
  requestKeyframeFor(nullptr);
  SUCCEED();
}

TEST(EncodedVideoFrameBuffer, InfoAndData) {
  EXPECT_EQ(encodedInfo(nullptr), EncodedInfo{});
  EXPECT_TRUE(encodedData(nullptr).empty());
  EncodedVideoFrameBuffer av1(320, 180, EncodedVideoCodec::AV1, EncodedFrameType::Key,
                              std::make_shared<const std::vector<std::uint8_t>>(5, 1), nullptr,
                              nullptr);
  av1.setStreamId(9);
  av1.setFrameId(4);
  // Distinct ids, 9 and 4, would expose a swap of stream and frame.
  EXPECT_EQ(encodedInfo(&av1), (EncodedInfo{true, EncodedVideoCodec::AV1, true, 9, 4}));
  EXPECT_EQ(encodedData(&av1).size(), 5u);
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(EncodedVideoCodec::AV1), 4);
  EXPECT_EQ(static_cast<int>(EncodedFrameType::Delta), 1);
}
