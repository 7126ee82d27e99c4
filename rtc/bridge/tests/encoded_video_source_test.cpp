#include "rtc/bridge/encoded_video_source.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log_capture.hpp"
#include "rtc/bridge/passthrough_video_encoder.hpp"

using namespace orvel::rtc::bridge;

namespace {

struct Delivered {
  std::shared_ptr<const EncodedVideoFrameBuffer> unit;
  std::int64_t at = 0;
};

bool feed(VideoTrackSource& s, EncodedFrameType type, std::int64_t ts = 1000, int w = 640,
          int h = 360) {
  const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65, 1, 2};
  return s.captureEncodedFrame(w, h, EncodedVideoCodec::H264, type, ts, bytes);
}

}  // namespace

TEST(VideoTrackSource, StampsFrameIdsFromZeroAndOwnStreamIds) {
  auto a = VideoTrackSource::create({0, 0}, false);
  auto b = VideoTrackSource::create({1280, 720}, false);
  std::vector<Delivered> got;
  a->setSink([&](auto u, std::int64_t at) { got.push_back({u, at}); });
  b->setSink([&](auto u, std::int64_t at) { got.push_back({u, at}); });
  EXPECT_TRUE(feed(*a, EncodedFrameType::Delta, 1000));
  EXPECT_TRUE(feed(*a, EncodedFrameType::Key, 2000, 100, 50));
  EXPECT_TRUE(feed(*a, EncodedFrameType::Delta, 3000));
  EXPECT_TRUE(feed(*b, EncodedFrameType::Key, 1000, 16, 16));
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].unit->frameId(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(got[3].unit->frameId(), 0u);
  EXPECT_NE(got[0].unit->streamId(), got[3].unit->streamId());
  EXPECT_LT(got[0].at, got[1].at);
  // Units are delivered as they came, whatever their size.
  EXPECT_EQ(got[1].unit->width(), 100);
  EXPECT_EQ(a->videoResolution(), (SourceResolution{640, 360}));
  EXPECT_EQ(b->videoResolution(), (SourceResolution{1280, 720}));
}

TEST(VideoTrackSource, BackChannelsReachThePublisherOnce) {
  auto s = VideoTrackSource::create({0, 0}, false);
  std::shared_ptr<const EncodedVideoFrameBuffer> last;
  s->setSink([&](auto u, std::int64_t) { last = u; });
  feed(*s, EncodedFrameType::Key);
  EXPECT_FALSE(s->takeKeyframeRequest());
  last->requestKeyframe();
  last->requestKeyframe();
  EXPECT_TRUE(s->takeKeyframeRequest());
  EXPECT_FALSE(s->takeKeyframeRequest());
  last->updateRates(800'000, 30);
  last->updateRates(1'200'000, 30);
  EXPECT_EQ(s->takeRateUpdate(), (RateUpdate{true, 1'200'000, 30}));
  // A unit in flight keeps the back-channels alive after its source is gone.
  s.reset();
  last->requestKeyframe();
}

// Simulcast layers interleave through one source: each numbers its units on its own (so a
// pass-through encoder per layer sees no gap) and its keyframe requests reach its own flag; the
// top layer's flag is the source's, which is what a sender of the top layer alone asks.
TEST(VideoTrackSource, LayersNumberTheirOwnUnitsAndTakeTheirOwnKeyframeRequests) {
  auto s = VideoTrackSource::create({1280, 720}, false);
  s->setLayers({{320, 180}, {640, 360}, {1280, 720}});
  EXPECT_EQ(s->layers().size(), 3u);
  std::vector<std::shared_ptr<const EncodedVideoFrameBuffer>> got;
  s->setSink([&](auto u, std::int64_t) { got.push_back(u); });
  const std::uint8_t bytes[] = {0x10, 0x02, 0x00};
  for (int picture = 0; picture < 3; ++picture) {
    for (std::size_t layer = 0; layer < 3; ++layer) {
      const auto size = s->layers()[layer];
      s->captureLayerFrame(layer, static_cast<int>(size.width), static_cast<int>(size.height),
                           EncodedVideoCodec::VP8, EncodedFrameType::Delta, 1000 + picture, bytes);
    }
  }
  ASSERT_EQ(got.size(), 9u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->layer(), i % 3);
    EXPECT_EQ(got[i]->frameId(), i / 3) << "unit " << i;
  }
  EXPECT_EQ(s->videoResolution(), (SourceResolution{1280, 720}));

  got[0]->requestKeyframe();  // the lowest layer's
  EXPECT_FALSE(s->takeKeyframeRequest(1));
  EXPECT_FALSE(s->takeKeyframeRequest(2));
  EXPECT_FALSE(s->takeKeyframeRequest());
  EXPECT_TRUE(s->takeKeyframeRequest(0));
  EXPECT_FALSE(s->takeKeyframeRequest(0));
  s->layerKeyframeFlag(1)->store(true);  // as a request by the middle layer's SSRC sets it
  EXPECT_TRUE(s->takeKeyframeRequest(1));
  got[2]->requestKeyframe();  // the top layer's
  EXPECT_TRUE(s->takeKeyframeRequest());
  s->keyframeFlag()->store(true);
  EXPECT_TRUE(s->takeKeyframeRequest(2));
}

TEST(TimestampAligner, NeverAheadOfNowNorBackwards) {
  TimestampAligner a;
  EXPECT_EQ(a.translate(5'000, 100'000), 100'000);
  EXPECT_EQ(a.translate(15'000, 120'000), 110'000);
  EXPECT_EQ(a.translate(14'000, 121'000), 110'001);  // producer went back: still forward
  EXPECT_EQ(a.translate(90'000, 130'000), 130'000);  // producer ran ahead: pulled to now
}

// The sources' stream and frame ids drive the pass-through encoder's gap rule.
TEST(VideoTrackSource, IdsDriveThePassThroughEncodersGapRule) {
  auto s = VideoTrackSource::create({0, 0}, false);
  auto other = VideoTrackSource::create({0, 0}, false);
  std::vector<std::shared_ptr<const EncodedVideoFrameBuffer>> units;
  s->setSink([&](auto u, std::int64_t) { units.push_back(u); });
  other->setSink([&](auto u, std::int64_t) { units.push_back(u); });
  struct Count : EncodeCompleteCallback {
    int sent = 0;
    int onEncodedImage(const EncodedImage&, const CodecSpecificInfo&) override { return ++sent, 0; }
    void onDroppedFrame(std::uint32_t) override {}
  } out;
  PassthroughVideoEncoder enc({"H264", {}, {}});
  enc.registerEncodeCompleteCallback(&out);
  enum class O { send, hold_gap_started, hold };
  struct Step {
    VideoTrackSource* from;
    EncodedFrameType type;
    bool skip;  // deliver to nobody: a frame id lost before the encoder
    O want;
  };
  const auto K = EncodedFrameType::Key;
  const auto D = EncodedFrameType::Delta;
  const std::vector<Step> steps = {
      {s.get(), D, false, O::hold},              // first unit is a delta
      {s.get(), K, false, O::send},              // key
      {s.get(), D, false, O::send},              // continues
      {s.get(), D, true, O::send},               // (not shown to the encoder)
      {s.get(), D, false, O::hold_gap_started},  // frame id skipped
      {s.get(), D, false, O::hold},              // still held, no new gap
      {s.get(), K, false, O::send},
      {s.get(), D, false, O::send},
      {other.get(), D, false, O::hold_gap_started},  // another stream
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    feed(*st.from, st.type);
    if (st.skip) continue;
    s->takeKeyframeRequest();
    other->takeKeyframeRequest();
    orvel::base::LogCapture log;
    const int before = out.sent;
    EXPECT_EQ(enc.encode({units.back(), 0, 0}, nullptr), kCodecOk);
    const O got = out.sent > before ? O::send : log.events().empty() ? O::hold : O::hold_gap_started;
    EXPECT_EQ(got, st.want) << "step " << i;
    const bool asked = s->takeKeyframeRequest() || other->takeKeyframeRequest();
    EXPECT_EQ(asked, st.want != O::send) << "step " << i;
  }
}

TEST(VideoTrackSource, TrailerValuesAreStoredByCaptureTimeAndStageZeroReported) {
  auto s = VideoTrackSource::create({0, 0}, false);
  std::vector<std::int64_t> at;
  s->setSink([&](auto, std::int64_t t) { at.push_back(t); });
  auto h = PacketTrailerHandler::create(PacketTrailerHandler::Direction::send);
  std::vector<TimingEvent> events;
  h->setPublishTimingObserver([&](const TimingEvent& e) { events.push_back(e); });
  s->setPacketTrailerHandler(h);
  const orvel::base::EncodedUnit unit{.bytes = orvel::base::shareBytes({0, 0, 0, 1, 0x65}),
                                      .keyframe = true,
                                      .capture_us = 1000};
  s->captureEncodedUnit(unit, FrameMetadata{99, 3, {1}});
  s->captureEncodedUnit(unit);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(h->lookup(at[0]), (FrameMetadata{99, 3, {1}}));
  EXPECT_EQ(h->storedCount(), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, 0u);
  EXPECT_EQ(events[0].user_timestamp, 99u);
  EXPECT_EQ(events[1].user_timestamp, 0u);
  EXPECT_EQ(events[1].frame_id, 0u);
}
