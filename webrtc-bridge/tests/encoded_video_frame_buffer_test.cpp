/*
 * Checks the buffer's shared back-channels and its null handling, with no video source involved.
 * Where a channel is tested, the test keeps its own pointer to the flag or rate state and reads
 * there what the buffer wrote. Null channels and null buffers must be accepted without effect.
 */
#include "encoded_video_frame_buffer.hpp"

#include <gtest/gtest.h>

using namespace orvel::bridge;

namespace {

EncodedVideoFrameBuffer unit(KeyframeFlag flag, RateState rates,
                             EncodedFrameType type = EncodedFrameType::Delta) {
  // Three bytes of value 7; the content does not matter to these tests.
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
  EXPECT_EQ(state.take_rate_update(), (RateUpdate{false, 0, 0}));
  auto rates = std::make_shared<EncodedRateControlState>();
  auto u = unit(nullptr, rates);
  u.update_rates(1'000'000, 30);
  // No take lies between the two updates, so the second replaces the first and 1'000'000 is not
  // seen.
  u.update_rates(2'500'000, 60);
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{true, 2'500'000, 60}));
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{false, 0, 0}));
}

TEST(EncodedVideoFrameBuffer, KeyframeRequestsFoldIntoOneFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto u = unit(flag, nullptr);
  u.request_keyframe();
  u.request_keyframe();
  // Both requests set the same flag, so the first exchange clears them together.
  EXPECT_TRUE(flag->exchange(false));
  EXPECT_FALSE(flag->exchange(false));
}

TEST(EncodedVideoFrameBuffer, WithoutBackChannelsRequestsDoNothing) {
  auto u = unit(nullptr, nullptr);
  u.request_keyframe();
  u.update_rates(1, 1);
  request_keyframe_for(&u);
  request_keyframe_for(nullptr);
  SUCCEED();
}

TEST(EncodedVideoFrameBuffer, InfoAndData) {
  EXPECT_EQ(encoded_info(nullptr), EncodedInfo{});
  EXPECT_TRUE(encoded_data(nullptr).empty());
  EncodedVideoFrameBuffer av1(320, 180, EncodedVideoCodec::AV1, EncodedFrameType::Key,
                              std::make_shared<const std::vector<std::uint8_t>>(5, 1), nullptr,
                              nullptr);
  av1.set_stream_id(9);
  av1.set_frame_id(4);
  EXPECT_EQ(encoded_info(&av1), (EncodedInfo{true, EncodedVideoCodec::AV1, true, 9, 4}));
  EXPECT_EQ(encoded_data(&av1).size(), 5u);
  // The numeric values are pinned, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(EncodedVideoCodec::AV1), 4);
  EXPECT_EQ(static_cast<int>(EncodedFrameType::Delta), 1);
}
