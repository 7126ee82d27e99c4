/*
 * Drives sources with hand-made units and checks what reaches the sink, what comes back to the
 * publisher, and what the gate lets through. The sinks are lambdas that run inside the capture
 * call, on the same thread, so results can be checked straight after feed(). The aligner test
 * passes its own now values, while source tests go through the real monotonic clock and compare
 * only the order of times.
 */
#include "encoded_video_source.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orvel::bridge;

namespace {

struct Delivered {
  std::shared_ptr<const EncodedVideoFrameBuffer> unit;
  std::int64_t at = 0;
};

bool feed(VideoTrackSource& s, EncodedFrameType type, std::int64_t ts = 1000, int w = 640,
          int h = 360) {
  // Neither the source nor the gate parses the bytes; type alone marks a unit as key or delta.
  const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65, 1, 2};
  return s.capture_encoded_frame(w, h, EncodedVideoCodec::H264, type, ts, bytes);
}

}  // namespace

TEST(VideoTrackSource, StampsFrameIdsFromZeroAndOwnStreamIds) {
  auto a = VideoTrackSource::create({0, 0}, false);
  auto b = VideoTrackSource::create({1280, 720}, false);
  std::vector<Delivered> got;
  a->set_sink([&](auto u, std::int64_t at) { got.push_back({u, at}); });
  b->set_sink([&](auto u, std::int64_t at) { got.push_back({u, at}); });
  EXPECT_TRUE(feed(*a, EncodedFrameType::Delta, 1000));
  EXPECT_TRUE(feed(*a, EncodedFrameType::Key, 2000, 100, 50));
  EXPECT_TRUE(feed(*a, EncodedFrameType::Delta, 3000));
  EXPECT_TRUE(feed(*b, EncodedFrameType::Key, 1000, 16, 16));
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].unit->frame_id(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(got[3].unit->frame_id(), 0u);
  EXPECT_NE(got[0].unit->stream_id(), got[3].unit->stream_id());
  // Holds even if both captures fall in the same microsecond, since the aligner moves each result
  // at least 1 past the last.
  EXPECT_LT(got[0].at, got[1].at);
  // Units are delivered as they came, whatever their size.
  EXPECT_EQ(got[1].unit->width(), 100);
  // The first unit set 640x360 because a started at 0x0; the later 100x50 unit does not change it.
  EXPECT_EQ(a->video_resolution(), (SourceResolution{640, 360}));
  EXPECT_EQ(b->video_resolution(), (SourceResolution{1280, 720}));
}

TEST(VideoTrackSource, BackChannelsReachThePublisherOnce) {
  auto s = VideoTrackSource::create({0, 0}, false);
  std::shared_ptr<const EncodedVideoFrameBuffer> last;
  s->set_sink([&](auto u, std::int64_t) { last = u; });
  feed(*s, EncodedFrameType::Key);
  EXPECT_FALSE(s->take_keyframe_request());
  last->request_keyframe();
  last->request_keyframe();
  EXPECT_TRUE(s->take_keyframe_request());
  EXPECT_FALSE(s->take_keyframe_request());
  last->update_rates(800'000, 30);
  last->update_rates(1'200'000, 30);
  EXPECT_EQ(s->take_rate_update(), (RateUpdate{true, 1'200'000, 30}));
  // A unit in flight keeps the back-channels alive after its source is gone.
  s.reset();
  // last owns shares of the flag and rate state, so this store still has a live target.
  last->request_keyframe();
}

TEST(TimestampAligner, NeverAheadOfNowNorBackwards) {
  TimestampAligner a;
  EXPECT_EQ(a.translate(5'000, 100'000), 100'000);
  // The first call fixed the offset at 95'000, so 15'000 maps to 110'000, below now.
  EXPECT_EQ(a.translate(15'000, 120'000), 110'000);
  EXPECT_EQ(a.translate(14'000, 121'000), 110'001);  // producer went back: still forward
  // 90'000 + 95'000 = 185'000 is past now, so the offset drops to 40'000.
  EXPECT_EQ(a.translate(90'000, 130'000), 130'000);  // producer ran ahead: pulled to now
}

TEST(PassthroughGate, HoldsDeltasAfterAGapUntilTheNextKey) {
  auto s = VideoTrackSource::create({0, 0}, false);
  auto other = VideoTrackSource::create({0, 0}, false);
  std::vector<std::shared_ptr<const EncodedVideoFrameBuffer>> units;
  s->set_sink([&](auto u, std::int64_t) { units.push_back(u); });
  other->set_sink([&](auto u, std::int64_t) { units.push_back(u); });
  using O = PassthroughGate::Outcome;
  struct Step {
    VideoTrackSource* from;
    EncodedFrameType type;
    bool skip;  // deliver to nobody: a frame id lost before the gate
    O want;
  };
  const auto K = EncodedFrameType::Key;
  const auto D = EncodedFrameType::Delta;
  // Ids from s run 0 to 7 in step order: the skipped delta takes 3, so the gate sees 2 and then 4.
  // The last unit comes from other and has id 0 under another stream id.
  const std::vector<Step> steps = {
      {s.get(), D, false, O::hold},              // first unit is a delta
      {s.get(), K, false, O::send},              // key
      {s.get(), D, false, O::send},              // continues
      {s.get(), D, true, O::send},               // (not shown to the gate)
      {s.get(), D, false, O::hold_gap_started},  // frame id skipped
      {s.get(), D, false, O::hold},              // still held, no new gap
      {s.get(), K, false, O::send},
      {s.get(), D, false, O::send},
      {other.get(), D, false, O::hold_gap_started},  // another stream
  };
  PassthroughGate gate;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    feed(*st.from, st.type);
    if (st.skip) continue;
    // Clears both flags so that a request found after admit() comes from this step.
    s->take_keyframe_request();
    other->take_keyframe_request();
    EXPECT_EQ(gate.admit(*units.back()), st.want) << "step " << i;
    const bool asked = s->take_keyframe_request() || other->take_keyframe_request();
    EXPECT_EQ(asked, st.want != O::send) << "step " << i;
  }
}
