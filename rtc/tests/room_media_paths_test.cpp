// Media through the stand-in room server on paths that go wrong: loss that retransmission
// repairs, a path cut for seconds, subscriptions taken back and given again. Runs inside a network
// namespace with only loopback, as the other media tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rtc/tests/av1_test_kit.hpp"
#include "rtc/tests/room_media_fixture.hpp"

using namespace orvel::rtc;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;

namespace orvel::rtc::test_support {

// Loss on the subscriber's leg: retransmission repairs AV1 as it does H.264 (small pictures, a
// packet or two each, so few reports carry the repair asks); what is not repaired is never handed
// out as whole, the gap asks for a keyframe, and the stream is whole again after the loss.
void RoomMedia::av1LossIsRepaired() {
  auto video = bridge::VideoTrackSource::create({320, 180}, false);
  auto remote = publishVideo(video, 1'000'000, orvel::base::EncodedVideoCodec::AV1);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    Av1TestEncoder encoder(320, 180);
    const auto t0 = std::chrono::steady_clock::now();
    for (int picture = 0; !stop && picture < 30 * 7; ++picture) {
      std::this_thread::sleep_until(t0 + picture * 33ms);
      if (video->takeKeyframeRequest()) encoder.forceKey();
      auto unit = encoder.encode(picture);
      if (unit.bytes.empty()) continue;
      video->captureEncodedUnit({.bytes = orvel::base::shareBytes(std::move(unit.bytes)),
                                 .keyframe = unit.key,
                                 .codec = orvel::base::EncodedVideoCodec::AV1,
                                 .width = 320,
                                 .height = 180,
                                 .capture_us = orvel::base::monotonicUs()});
    }
  });
  std::this_thread::sleep_for(1500ms);
  server.control("media", R"({"drop":0.05})");
  const auto asksBefore = remote->keyframeRequests();
  std::this_thread::sleep_for(3s);
  server.control("media", R"({"drop":0})");
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();
  // A gap from the last lost packets is seen, and asked for, after the loss has ended.
  const auto asksDuring = remote->keyframeRequests() - asksBefore;
  const auto units = collector.units();
  ASSERT_FALSE(units.empty());
  const auto first = std::find_if(units.begin(), units.end(),
                                  [](const RemoteVideoUnit& u) { return u.keyframe; });
  ASSERT_NE(first, units.end());
  Av1TestDecoder decoder;
  std::size_t unmarked = 0, decoded = 0, marked = 0;
  for (auto it = first; it != units.end(); ++it) {
    const bool ok = decoder.decode(it->view());
    if (it->after_gap) {
      ++marked;
      continue;
    }
    ++unmarked;
    decoded += ok ? 1 : 0;
  }
  EXPECT_EQ(decoded, unmarked);
  EXPECT_GT(server.counter("nacked_packets"), 0);
  if (marked > 0) {
    EXPECT_GE(asksDuring, 1u) << "a gap asked for no keyframe";
  }
  EXPECT_FALSE(units.back().after_gap) << "the stream did not recover";
  // Without repairs about one unit in twenty is lost, and every unit after it until the next
  // keyframe is marked.
  EXPECT_LT(marked * 20, units.size()) << marked << " of " << units.size() << " units after a gap";
  printf("AV1 loss: %zu units, %zu after a gap, %llu keyframe asks\n", units.size(), marked,
         static_cast<unsigned long long>(asksDuring));
}

// The viewer's media cut for longer than the engine keeps a silent stream, with the watch's
// resubscribe meanwhile (off, half a second, on): once the path is back, the picture and the
// sound come again, and of the receive branches only the new subscription's are left.
void RoomMedia::resubscribeAcrossACut() {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto audio = std::make_shared<NativeAudioSource>();
  auto [remote, sound] = publishVideoAndSound(video, audio);
  ASSERT_TRUE(remote && sound);
  UnitCollector collector(remote);
  SoundCollector listener(sound);
  Feeder feeder(video, audio, 30s);
  feeder.start();
  for (int i = 0; i < 100 && collector.count() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(collector.count(), 0u) << "no picture before the cut";
  EXPECT_EQ(liveReceiveBranches(), 2);

  server.control("media", R"({"drop":1})");
  std::this_thread::sleep_for(8s);
  for (const auto& sid : {remote->sid(), sound->sid()}) sub.room->setSubscribed(sid, false);
  std::this_thread::sleep_for(500ms);
  for (const auto& sid : {remote->sid(), sound->sid()}) sub.room->setSubscribed(sid, true);
  std::this_thread::sleep_for(2s);
  server.control("media", R"({"drop":0})");
  const auto back = orvel::base::monotonicUs();
  const auto heardBefore = listener.samples().size();

  auto pictureAgain = [&] {
    const auto units = collector.units();
    return std::any_of(units.begin(), units.end(), [&](const RemoteVideoUnit& u) {
      return u.received_us > back && u.keyframe && !u.after_gap;
    });
  };
  for (int i = 0; i < 160 && !pictureAgain(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(pictureAgain()) << "no whole keyframe after the path came back";
  for (int i = 0; i < 40 && listener.samples().size() < heardBefore + 48000; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(listener.samples().size(), heardBefore + 48000) << "no sound after the path came back";
  EXPECT_EQ(liveReceiveBranches(), 2);
  feeder.stop();
}

// A window that stands still and changes once a second, as a paused game or a menu does: few
// units, most of them tiny, one big change a second. On loopback nothing is lost: every unit
// arrives whole and none is marked after a gap.
void RoomMedia::nearlyStillContentArrivesWhole() {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> sent;
  std::thread feeder([&] {
    H264TestEncoder encoder;
    const auto t0 = std::chrono::steady_clock::now();
    for (int tick = 0; !stop && tick < 30 * 8; ++tick) {
      std::this_thread::sleep_until(t0 + tick * 33ms);
      if (video->takeKeyframeRequest()) encoder.forceKey();
      // Still but for 100 ms a second; while still, the capture gives a picture only every half
      // second (the source's repeat), which makes a tiny unit.
      const bool flash = tick % 30 < 3;
      if (!flash && tick % 15 != 5) continue;
      auto unit = encoder.encode(flash ? 1000 + tick : 0);
      if (unit.bytes.empty()) continue;
      sent.push_back(orvel::base::monotonicUs());
      video->captureEncodedUnit({.bytes = orvel::base::shareBytes(std::move(unit.bytes)),
                                 .keyframe = unit.key,
                                 .codec = orvel::base::EncodedVideoCodec::H264,
                                 .width = 640,
                                 .height = 360,
                                 .capture_us = orvel::base::monotonicUs()});
    }
  });
  feeder.join();
  std::this_thread::sleep_for(500ms);
  collector.stop();
  const auto units = collector.units();
  ASSERT_FALSE(units.empty());
  const auto first = std::find_if(units.begin(), units.end(),
                                  [](const RemoteVideoUnit& u) { return u.keyframe; });
  ASSERT_NE(first, units.end());
  const auto marked = std::count_if(first, units.end(),
                                    [](const RemoteVideoUnit& u) { return u.after_gap; });
  auto inbound = inboundVideo(*sub.room, remote->sid());
  ASSERT_TRUE(inbound);
  printf("nearly still: %zu sent, %zu received, %td after a gap, %.0f packets lost of %.0f\n",
         sent.size(), units.size(), marked, inbound->number("packetsLost").value_or(-1),
         inbound->number("packetsReceived").value_or(-1));
  EXPECT_EQ(marked, 0);
  EXPECT_LE(inbound->number("packetsLost").value_or(0), 0);
  EXPECT_GE(units.size() + 5, sent.size());
}

// Sound through heavy loss on the viewer's leg, so heavy that repairs are lost too: every lost
// packet is made up (from the next one's redundancy, or concealed), so the sound that comes out
// is as long as what went in, with no hole for the listener to fill with silence.
void RoomMedia::lostSoundIsMadeUp() {
  auto audio = std::make_shared<NativeAudioSource>();
  sidOf(pub.room->publishTrack(localAudioTrack("game", audio), audioOptions()));
  auto got = awaitSubscribed(*sub.events, TrackKind::audio, 15s);
  ASSERT_TRUE(got);
  SoundCollector listener(sub.room->remoteAudioTrack(*got));
  Feeder feeder(nullptr, audio, 7s);
  feeder.start();
  for (int i = 0; i < 100 && listener.samples().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  const auto from = listener.samples().size();
  const auto t0 = std::chrono::steady_clock::now();
  server.control("media", R"({"drop":0.3})");
  std::this_thread::sleep_for(4s);
  server.control("media", R"({"drop":0})");
  std::this_thread::sleep_for(1s);
  const auto span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto heard = static_cast<double>(listener.samples().size() - from) / (48000.0 * 2);
  feeder.join();
  listener.stop();
  EXPECT_GT(server.counter("rtp_dropped"), 100);
  // Within a few frames of the time that passed: a hole a lost packet left would be 10 ms each.
  printf("lost sound: %.2f s heard in %.2f s\n", heard, span);
  EXPECT_GT(heard, span - 0.06) << "holes where packets were lost";
}

// Loss on the viewer's leg where the first repairs of every lost packet are lost as well: asking
// again still brings each packet before the jitter buffer gives up on it, so no unit is marked
// after a gap and no keyframe is asked for. Three lost repairs in a row take four asks, each one
// out with the next report: reports far apart would leave too few in the wait.
void RoomMedia::lostRepairsAreAskedForAgain(int lostRepairs) {
  const auto run = streamThroughLoss(R"({"drop":0.05,"drop_repairs":)" + std::to_string(lostRepairs) + "}", 4s, 6s);
  ASSERT_TRUE(run);
  EXPECT_GE(server.counter("repairs_dropped"), 5);
  const auto damaged = std::count_if(run->units.begin(), run->units.end(), [&](const RemoteVideoUnit& u) {
    return u.received_us > run->from && u.received_us < run->to + 300'000 && u.after_gap;
  });
  EXPECT_EQ(damaged, 0) << "of " << run->units.size() << " units";
  EXPECT_EQ(run->asks, 0u);
}

}  // namespace orvel::rtc::test_support

namespace {

TEST_F(RoomMedia, LostRepairsAreAskedForAgainInTime) { lostRepairsAreAskedForAgain(1); }

TEST_F(RoomMedia, ThreeLostRepairsInARowAreAskedForInTime) { lostRepairsAreAskedForAgain(3); }

TEST_F(RoomMedia, LostSoundIsMadeUpNotLeftAsAHole) { lostSoundIsMadeUp(); }

TEST_F(RoomMedia, NearlyStillContentArrivesWholeOnLoopback) { nearlyStillContentArrivesWhole(); }

TEST_F(RoomMedia, AResubscribeAcrossAMediaCutGivesThePictureAndSoundBack) {
  resubscribeAcrossACut();
}

TEST_F(RoomMediaLegacy, AResubscribeAcrossAMediaCutGivesThePictureAndSoundBackOnTwoConnections) {
  resubscribeAcrossACut();
}

TEST_F(RoomMedia, Av1LossIsRepairedByRetransmission) { av1LossIsRepaired(); }

TEST_F(RoomMediaLegacy, Av1LossIsRepairedByRetransmissionOnTwoPeerConnections) {
  av1LossIsRepaired();
}

}  // namespace
