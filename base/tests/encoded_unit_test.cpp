/*
 * Checks the codec name lookups, the fixed enum values and the sharing of a unit's bytes.
 */
#include "base/encoded_unit.hpp"

#include <gtest/gtest.h>

using namespace orvel::base;

TEST(EncodedUnit, EncodingNamesRoundTripAndMediaTypesAreRead) {
  for (auto c : {EncodedVideoCodec::H264, EncodedVideoCodec::H265, EncodedVideoCodec::VP8,
                 EncodedVideoCodec::VP9, EncodedVideoCodec::AV1})
    EXPECT_EQ(codecOfEncodingName(encodingName(c)), c);
  // The part up to the slash is cut off and case is ignored, so "video/vp8" is compared as "VP8".
  EXPECT_EQ(codecOfEncodingName("video/vp8"), EncodedVideoCodec::VP8);
  EXPECT_EQ(codecOfEncodingName("hevc"), EncodedVideoCodec::H265);
  EXPECT_EQ(codecOfEncodingName("video/AV1"), EncodedVideoCodec::AV1);
  EXPECT_EQ(codecOfEncodingName("opus"), std::nullopt);
  EXPECT_EQ(codecOfEncodingName(""), std::nullopt);
  // The values cross process and library borders.
  EXPECT_EQ(static_cast<int>(EncodedVideoCodec::AV1), 4);
  EXPECT_EQ(static_cast<int>(EncodedFrameType::Delta), 1);
}

TEST(EncodedUnit, SharedBytesAreNotCopiedAndAnEmptyUnitHasNone) {
  EncodedUnit unit{.bytes = shareBytes({1, 2, 3}), .keyframe = true};
  EncodedUnit copy = unit;
  // Equal data pointers show that both units refer to one vector; equal contents would not prove
  // that.
  EXPECT_EQ(copy.view().data(), unit.view().data());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.frameType(), EncodedFrameType::Key);
  // Its byte pointer is null, which view() and size() must turn into an empty span and 0.
  EncodedUnit none;
  EXPECT_TRUE(none.view().empty());
  EXPECT_EQ(none.size(), 0u);
}
