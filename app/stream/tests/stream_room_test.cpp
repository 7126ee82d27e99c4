// The stream room's companions: the byte rate and the counted audio-session hold, and the codec
// of a mime type.

#include "app/stream/stream_room.hpp"

#include <gtest/gtest.h>

namespace orvel::stream {
namespace {

using std::chrono::microseconds;

TEST(ByteRate, RatesOnlyBetweenTwoGoodSamples) {
  struct Step {
    std::optional<double> bytes;
    std::int64_t atUs;
    std::uint32_t kbps;
  };
  // 125000 bytes in 1 s are 1000 kbit/s.
  const std::vector<Step> steps = {
      {std::nullopt, 0, 0},       // no count: nothing kept
      {1000, 0, 0},               // the first sample
      {126000, 1'000'000, 1000},  // a second later
      {126000, 1'000'000, 0},     // no time passed
      {500, 2'000'000, 0},        // the counter went back
      {63000, 2'500'000, 1000},   // from the sample that went back
  };
  ByteRate rate;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(rate.kbps(steps[i].bytes, microseconds(steps[i].atUs)), steps[i].kbps) << i;
  rate.reset();
  EXPECT_EQ(rate.kbps(200000, microseconds(3'000'000)), 0u) << "after a reset, a first sample";
}

TEST(PhoneAudioHold, TheFirstTakeAndTheLastReleaseSwitchTheSession) {
  auto session = std::make_shared<DesktopAudioSession>();
  bool inCall = false;
  PhoneAudioHold hold(session, [&] { return inCall; });
  hold.release();
  EXPECT_EQ(hold.count(), 0) << "a release at 0 changes nothing";
  EXPECT_EQ(session->stops(), 0);
  hold.take();
  hold.take();
  EXPECT_TRUE(session->manual());
  hold.release();
  EXPECT_TRUE(session->manual()) << "one room is still up";
  hold.release();
  EXPECT_FALSE(session->manual());
  EXPECT_EQ(session->stops(), 1);
  // With a call running the native management stays for it.
  inCall = true;
  hold.take();
  hold.release();
  EXPECT_EQ(session->stops(), 1);
}

TEST(StreamRoom, TheCodecOfAMimeType) {
  EXPECT_EQ(codecOfMime("video/H264"), proto::VideoCodec::h264);
  EXPECT_EQ(codecOfMime("video/av1"), proto::VideoCodec::av1);
  EXPECT_EQ(codecOfMime("h264"), proto::VideoCodec::h264);
  EXPECT_EQ(codecOfMime("video/VP8"), std::nullopt);
  EXPECT_EQ(codecOfMime(""), std::nullopt);
}

}  // namespace
}  // namespace orvel::stream
