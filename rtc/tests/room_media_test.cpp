// Media through the stand-in room server: a publisher sends live-encoded H.264 and a tone over
// its webrtcbin peer connection, a subscriber receives the units and the sound over its own.
// On /rtc/v1 each client has one peer connection for both directions; on the older /rtc path, a
// publisher and a subscriber connection each. Runs inside a network namespace with only loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <utility>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "rtc/tests/av1_test_kit.hpp"
#include "rtc/tests/media_session.hpp"
#include "rtc/tests/room_media_fixture.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/room.hpp"

using namespace orvel::rtc;
namespace bridge = orvel::rtc::bridge;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;

namespace {

// Named in PULSE_SERVER before any test runs: a stream the process opened would show there.
class SoundServerEnvironment : public testing::Environment {
 public:
  void SetUp() override { gSound = new PrivateSoundServer; }
  void TearDown() override {
    delete gSound;
    gSound = nullptr;
  }
};
const auto* const kSoundServer = testing::AddGlobalTestEnvironment(new SoundServerEnvironment);

}  // namespace

// H.264 units with their trailers and a tone, published together and received whole, in order,
// with the statistics of both sides.
void test_support::RoomMedia::unitsAndToneArriveWhole() {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto audio = std::make_shared<NativeAudioSource>();
  auto [remote, sound] = publishVideoAndSound(video, audio);
  ASSERT_TRUE(remote && sound);

  // Each picture carries trailer values; the subscriber reads them and hands out units without.
  auto sendTrailer = bridge::PacketTrailerHandler::create(bridge::PacketTrailerHandler::Direction::send);
  video->setPacketTrailerHandler(sendTrailer);
  auto readTrailer =
      bridge::PacketTrailerHandler::create(bridge::PacketTrailerHandler::Direction::receive);
  std::mutex trailerMutex;
  std::vector<std::uint32_t> trailerIds;
  readTrailer->setSubscribeTimingObserver([&](const bridge::TimingEvent& e) {
    std::lock_guard lock(trailerMutex);
    if (e.stage == 1) trailerIds.push_back(e.frame_id);
  });
  remote->setPacketTrailerHandler(readTrailer);
  UnitCollector collector(remote);
  SoundCollector listener(sound);
  Feeder feeder(video, audio, 10s);
  feeder.trailer = [](int picture) {
    return bridge::FrameMetadata{1000 + static_cast<std::uint64_t>(picture),
                                 static_cast<std::uint32_t>(picture + 1), {}};
  };
  feeder.start();
  feeder.join();
  std::this_thread::sleep_for(500ms);
  collector.stop();
  listener.stop();
  const auto heard = listener.samples();

  const auto sent = feeder.sent();
  const auto got = collector.units();
  ASSERT_GE(sent.size(), 290u);
  ASSERT_FALSE(got.empty()) << "no unit arrived; server: " << server.control("counters");
  const auto m = matchUnits(sent, got);
  // The stream reaches the subscriber within the first seconds, then keeps up.
  EXPECT_GE(m.expected, 200u);
  EXPECT_GE(static_cast<double>(m.whole), 0.99 * static_cast<double>(m.expected))
      << m.whole << " of " << m.expected << " units whole and in order";
  {
    // Every unit's trailer was read, in order.
    std::lock_guard lock(trailerMutex);
    EXPECT_EQ(trailerIds.size(), got.size());
    std::size_t stepped = 0;
    for (std::size_t i = 1; i < trailerIds.size(); ++i) stepped += trailerIds[i] == trailerIds[i - 1] + 1;
    EXPECT_GE(static_cast<double>(stepped), 0.99 * static_cast<double>(trailerIds.size() - 1));
    EXPECT_TRUE(std::none_of(trailerIds.begin(), trailerIds.end(), [](auto id) { return id == 0; }));
  }
  // Whatever came before the first keyframe is marked as after a gap.
  const auto firstKey =
      std::find_if(got.begin(), got.end(), [](const RemoteVideoUnit& u) { return u.keyframe; });
  for (auto it = got.begin(); it != firstKey; ++it) EXPECT_TRUE(it->after_gap);

  H264TestDecoder decoder;
  std::size_t decoded = 0;
  for (auto it = firstKey; it != got.end(); ++it)
    decoded += decoder.decode(it->view(), 640, 360) ? 1 : 0;
  EXPECT_GE(static_cast<double>(decoded), 0.99 * static_cast<double>(got.end() - firstKey));
  // RTP time runs at 90 kHz: ten seconds of units span about 900,000 ticks.
  const auto span = got.back().rtp_timestamp - got.front().rtp_timestamp;
  EXPECT_GT(span, 90'000u * 5);
  EXPECT_LT(span, 90'000u * 11);

  auto transit = m.transit_us;
  std::sort(transit.begin(), transit.end());
  if (!transit.empty()) {
    printf("transit of a unit: median %.1f ms, p95 %.1f ms over %zu units\n",
           static_cast<double>(transit[transit.size() / 2]) / 1000,
           static_cast<double>(transit[transit.size() * 95 / 100]) / 1000, transit.size());
  }

  // The sound: a 440 Hz tone well above its neighbours.
  ASSERT_GT(heard.size(), 48000u * 2 * 3) << "less than three seconds of sound arrived";
  std::span<const std::int16_t> tail(heard.data() + heard.size() / 2, heard.size() / 2);
  const double at440 = goertzel(tail, 440);
  EXPECT_GT(at440, 50 * goertzel(tail, 1000));
  EXPECT_GT(at440, 50 * goertzel(tail, 220));
  // Sound went out and came in without a sound device: the process is no client of the sound
  // server at all (the one client listed is pactl, asking).
  if (gSound && gSound->running()) {
    EXPECT_EQ(gSound->list("clients").size(), 1u);
    EXPECT_TRUE(gSound->list("sink-inputs").empty());
    EXPECT_TRUE(gSound->list("source-outputs").empty());
  } else {
    ADD_FAILURE() << "no private sound server to watch";
  }

  // Statistics of what came in, by their W3C names.
  auto inbound = inboundVideo(*sub.room, remote->sid());
  ASSERT_TRUE(inbound) << "no inbound-rtp entry";
  EXPECT_GT(inbound->number("packetsReceived").value_or(0), 300);
  EXPECT_TRUE(inbound->number("jitter").has_value());
  // Measured by us, for every packet that left the jitter buffer.
  const auto emitted = inbound->number("jitterBufferEmittedCount").value_or(0);
  EXPECT_GT(emitted, 300);
  if (emitted > 0) {
    const double meanMs = 1000 * inbound->number("jitterBufferDelay").value_or(0) / emitted;
    printf("jitter buffer: %.1f ms on average over %.0f packets\n", meanMs, emitted);
  }
  // Our own track's record on the publisher's side, with the server's reports about it.
  auto outbound = pub.room->trackStats(remote->sid(), 5s);
  ASSERT_TRUE(outbound) << "no outbound-rtp entry for the published track";
  EXPECT_EQ(outbound->rtp.type, "outbound-rtp");
  EXPECT_GT(outbound->rtp.number("bytesSent").value_or(0), 100'000);
  // The sound has a record of its own, apart from the video's.
  auto soundStats = sub.room->trackStats(sound->sid(), 5s);
  ASSERT_TRUE(soundStats);
  EXPECT_NE(soundStats->ssrc, inbound->number("ssrc").value_or(0));
  const auto stats = sub.room->subscriberStats(5s);
  auto pair = firstOf(stats, "candidate-pair");
  ASSERT_TRUE(pair);
  // A viewer sends nothing the far end could report a round trip on: the route's round trip is
  // still known.
  EXPECT_GT(pair->number("currentRoundTripTime").value_or(0), 0);
  EXPECT_LT(pair->number("currentRoundTripTime").value_or(1), 0.5);
  EXPECT_TRUE(firstOf(stats, "transport").has_value());
  auto local = firstOf(stats, "local-candidate");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->text("candidateType").value_or(""), "host");
  // The viewer only receives: on /rtc it has no publisher connection at all, on v1 its one
  // connection answers for both sides, with what it received in either.
  const auto viewerPublishing = sub.room->publisherStats(5s);
  if (legacy()) {
    EXPECT_TRUE(viewerPublishing.empty());
  } else {
    auto in = firstOf(viewerPublishing, "inbound-rtp");
    ASSERT_TRUE(in) << "the viewer's one connection has no inbound-rtp entry";
    // And the streamer's one connection sends both tracks.
    const auto streamer = pub.room->subscriberStats(5s);
    EXPECT_GE(std::count_if(streamer.begin(), streamer.end(),
                            [](const RtcStat& s) { return s.type == "outbound-rtp"; }),
              2);
  }
}

namespace {

TEST_F(RoomMedia, H264UnitsAndToneArriveWholeInOrderAndDecode) {
  unitsAndToneArriveWhole();
}

// On the one connection the answer's map of sections to tracks is enough: an msid that names no
// track changes nothing.
TEST_F(RoomMedia, TracksAreKnownByTheAnswersMapWhenTheMsidNamesNone) {
  server.control("opaque_msid", R"({"on":true})");
  unitsAndToneArriveWhole();
}


TEST_F(RoomMediaLegacy, H264UnitsAndToneArriveWholeOnTwoPeerConnections) {
  unitsAndToneArriveWhole();
}

TEST_F(RoomMedia, KeyframeRequestReachesThePublishersFlag) {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  Feeder feeder(video, nullptr, 6s);
  feeder.start();
  // Wait for the stream to settle on a keyframe, then ask.
  for (int i = 0; i < 300 && collector.count() < 30; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(collector.count(), 30u);
  std::this_thread::sleep_for(1s);
  const auto before = feeder.keyframeFlags().size();
  const auto asked = g_get_monotonic_time();
  remote->requestKeyframe();
  std::optional<std::int64_t> seen;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(5ms);
    const auto flags = feeder.keyframeFlags();
    if (flags.size() > before) seen = flags[before];
  }
  feeder.join();
  collector.stop();
  ASSERT_TRUE(seen) << "the publisher's keyframe flag was not set within a second; server: "
                    << server.control("counters");
  printf("keyframe request to the publisher's flag: %.1f ms\n",
         static_cast<double>(*seen - asked) / 1000);
  // The answer is a keyframe on the subscriber's side.
  const auto units = collector.units();
  const auto keys = std::count_if(units.begin(), units.end(), [&](const RemoteVideoUnit& u) {
    return u.keyframe && u.received_us > asked;
  });
  EXPECT_GE(keys, 1);
  auto inbound = inboundVideo(*sub.room, remote->sid());
  ASSERT_TRUE(inbound);
  EXPECT_GE(inbound->number("pliCount").value_or(0), 1);
}

TEST_F(RoomMedia, LossIsRepairedOrMarkedAndTheStreamRecovers) {
  const auto run = streamThroughLoss(R"({"drop":0.05})", 4500ms, 12s);
  ASSERT_TRUE(run);
  const auto& remote = run->remote;
  const auto& units = run->units;
  const auto lossFrom = run->from;
  const auto lossTo = run->to;
  const auto asksDuring = run->asks;
  ASSERT_FALSE(units.empty());
  auto inbound = inboundVideo(*sub.room, remote->sid());
  ASSERT_TRUE(inbound);
  EXPECT_GT(inbound->number("nackCount").value_or(0), 0) << "no NACK was sent";
  // The path lost packets; what the engine counts lost is only what no repair brought.
  EXPECT_GT(server.counter("rtp_dropped"), 0);

  // Repairs came from the server's history.
  EXPECT_GT(server.counter("nacked_packets"), 0);
  std::size_t damaged = 0;
  for (const auto& u : units) {
    if (u.received_us > lossFrom && u.received_us < lossTo + 200'000 && u.after_gap) ++damaged;
  }
  // Keyframe asks: at most one a second (and one more for the gap at the very start).
  const double seconds = static_cast<double>(lossTo - lossFrom) / 1e6;
  EXPECT_LE(static_cast<double>(asksDuring), seconds + 1);
  if (damaged > 0) {
    EXPECT_GE(asksDuring, 1u) << "a gap asked for no keyframe";
  }
  // Every unit not marked after a gap decodes, from the first keyframe on: what was not
  // repaired is marked, never passed on as whole.
  const auto first = std::find_if(units.begin(), units.end(),
                                  [](const RemoteVideoUnit& u) { return u.keyframe; });
  ASSERT_NE(first, units.end());
  H264TestDecoder decoder;
  std::size_t unmarked = 0, decoded = 0;
  for (auto it = first; it != units.end(); ++it) {
    // A decoder that lost a unit is only whole again from a keyframe on, as the marks say.
    const bool ok = decoder.decode(it->view(), 640, 360);
    if (it->after_gap) continue;
    ++unmarked;
    decoded += ok ? 1 : 0;
  }
  EXPECT_EQ(decoded, unmarked);
  // After the loss the stream is whole again.
  EXPECT_FALSE(units.back().after_gap) << "the stream did not recover";
  const auto key = std::find_if(units.rbegin(), units.rend(),
                                [](const RemoteVideoUnit& u) { return u.after_gap; })
                       .base();
  printf(
      "loss: %.0f NACKs, %zu units after a gap, %llu keyframe asks in %.1f s; whole since %lld ms "
      "after the loss\n",
      inbound->number("nackCount").value_or(0), damaged,
      static_cast<unsigned long long>(asksDuring), seconds,
      key == units.end() ? 0LL : static_cast<long long>((key->received_us - lossTo) / 1000));
}

// A VP8 keyframe and a delta unit of that size, from the engine's encoder.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> vp8Units(std::uint32_t width,
                                                                         std::uint32_t height) {
  const auto line = "videotestsrc num-buffers=2 pattern=ball ! video/x-raw,format=I420,width=" +
                    std::to_string(width) + ",height=" + std::to_string(height) +
                    ",framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=1000 ! appsink "
                    "name=out sync=false";
  GstElement* pipeline = gst_parse_launch(line.c_str(), nullptr);
  EXPECT_TRUE(pipeline);
  if (!pipeline) return {};
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<std::uint8_t> units[2];
  for (auto& unit : units) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(out, "pull-sample", &sample);
    if (!sample) break;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      unit.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return {units[0], units[1]};
}

std::pair<std::uint32_t, std::uint32_t> vp8KeyframeSize(const RemoteVideoUnit& u) {
  const auto d = u.view();
  if (!u.keyframe || d.size() < 10 || d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return {0, 0};
  return {(d[6] | d[7] << 8) & 0x3fffu, (d[8] | d[9] << 8) & 0x3fffu};
}

// Feeds every layer of a simulcast source, 30 pictures a second; a layer's keyframe request makes
// that layer's next unit a keyframe, and is counted for it.
class LayerFeeder {
 public:
  explicit LayerFeeder(std::shared_ptr<bridge::VideoTrackSource> source)
      : source_(std::move(source)), sizes_(source_->layers()), requests_(sizes_.size()) {
    for (const auto& size : sizes_) units_.push_back(vp8Units(size.width, size.height));
    thread_ = std::thread([this] {
      std::vector<bool> started(sizes_.size(), false);
      while (!stop_) {
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
          const bool asked = source_->takeKeyframeRequest(i);
          if (asked) ++requests_[i];
          const bool key = asked || !started[i];
          started[i] = true;
          const auto& bytes = key ? units_[i].first : units_[i].second;
          source_->captureLayerFrame(i, static_cast<std::int32_t>(sizes_[i].width),
                                     static_cast<std::int32_t>(sizes_[i].height),
                                     orvel::base::EncodedVideoCodec::VP8,
                                     key ? bridge::EncodedFrameType::Key
                                         : bridge::EncodedFrameType::Delta,
                                     orvel::base::monotonicUs(), bytes);
        }
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~LayerFeeder() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t requests(std::size_t layer) const { return requests_[layer]; }

 private:
  std::shared_ptr<bridge::VideoTrackSource> source_;
  std::vector<bridge::SourceResolution> sizes_;
  std::vector<std::atomic<std::uint64_t>> requests_;
  // Each layer's keyframe and delta unit, sent again and again: only their sizes are read.
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> units_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A source with three layers published in simulcast: the server gets each as its own stream with
// the size and quality the publish request declared, sends the subscriber the full one, and the
// quality it asks takes it to the small layer (whose encoder alone is asked for a keyframe) and
// back.
void test_support::RoomMedia::simulcastLayersReachTheServer() {
  auto source = bridge::VideoTrackSource::create({1280, 720}, false);
  source->setLayers({{320, 180}, {640, 360}, {1280, 720}});
  auto options = videoOptions(1'500'000, orvel::base::EncodedVideoCodec::VP8);
  options.simulcast = true;
  const auto sid = sidOf(pub.room->publishTrack(localVideoTrack("camera", source), options));
  ASSERT_FALSE(sid.empty());
  auto got = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  ASSERT_TRUE(got);
  auto remote = sub.room->remoteVideoTrack(*got);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  LayerFeeder feeder(source);

  nlohmann::json layers;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    // The reply may come in chunks: the object is what lies between its braces.
    const auto text = server.control("layers", R"({"room":"media"})");
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
      layers = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!layers.is_object()) {
      ADD_FAILURE() << "layers: " << text;
      break;
    }
    const auto& mine = layers["published"][sid];
    if (mine.is_array() && mine.size() == 3 &&
        std::all_of(mine.begin(), mine.end(), [](const auto& l) { return l.value("packets", 0) > 0; }))
      break;
  }
  const auto mine = layers["published"][sid];
  ASSERT_TRUE(mine.is_array() && mine.size() == 3) << layers.dump();
  SCOPED_TRACE(layers.dump());
  const struct {
    const char* rid;
    const char* quality;
    int width, height;
  } expected[] = {{"q", "LOW", 320, 180}, {"h", "MEDIUM", 640, 360}, {"f", "HIGH", 1280, 720}};
  std::set<std::uint32_t> ssrcs;
  for (const auto& e : expected) {
    auto it = std::find_if(mine.begin(), mine.end(), [&](const auto& l) { return l["rid"] == e.rid; });
    ASSERT_NE(it, mine.end()) << e.rid << " missing from " << mine.dump();
    EXPECT_EQ((*it)["quality"], e.quality) << e.rid;
    EXPECT_EQ((*it)["width"], e.width) << e.rid;
    EXPECT_EQ((*it)["height"], e.height) << e.rid;
    EXPECT_GT((*it).value("packets", 0), 0) << e.rid;
    ssrcs.insert((*it).value("ssrc", 0u));
  }
  EXPECT_EQ(ssrcs.size(), 3u) << "each layer is a stream of its own";

  // Waits for a keyframe of that size among the units received after `from`.
  const auto keyframeOf = [&](std::uint32_t w, std::uint32_t h, std::size_t from) {
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      const auto units = collector.units();
      for (std::size_t i = from; i < units.size(); ++i)
        if (vp8KeyframeSize(units[i]) == std::pair{w, h}) return true;
    }
    return false;
  };
  EXPECT_TRUE(keyframeOf(1280, 720, 0)) << "the full layer by default";

  const auto asksOfMedium = feeder.requests(1);
  const auto asksOfLow = feeder.requests(0);
  sub.room->setTrackQuality(*got, VideoQuality::low);
  EXPECT_TRUE(keyframeOf(320, 180, collector.count())) << server.control("layers", R"({"room":"media"})");
  EXPECT_GT(feeder.requests(0), asksOfLow) << "the switch asks the small layer for its keyframe";
  EXPECT_EQ(feeder.requests(1), asksOfMedium) << "and no other layer";
  sub.room->setTrackQuality(*got, VideoQuality::high);
  EXPECT_TRUE(keyframeOf(1280, 720, collector.count()));
  collector.stop();
}

namespace {

TEST_F(RoomMedia, SimulcastLayersReachTheServerAndTheAskedQualityPicksOne) {
  simulcastLayersReachTheServer();
}

// Published without simulcast, a source of layers sends its top layer alone, as one stream.
TEST_F(RoomMedia, ALayeredSourceWithoutSimulcastSendsItsTopLayerAlone) {
  auto source = bridge::VideoTrackSource::create({1280, 720}, false);
  source->setLayers({{320, 180}, {640, 360}, {1280, 720}});
  auto remote = publishVideo(source, 1'500'000, orvel::base::EncodedVideoCodec::VP8);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  {
    LayerFeeder feeder(source);
    for (int i = 0; i < 300 && collector.count() < 30; ++i) std::this_thread::sleep_for(10ms);
  }
  collector.stop();
  const auto units = collector.units();
  ASSERT_GE(units.size(), 30u);
  std::size_t keys = 0;
  for (const auto& u : units) {
    if (!u.keyframe) continue;
    ++keys;
    EXPECT_EQ(vp8KeyframeSize(u), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  }
  EXPECT_GE(keys, 1u);
  const auto layers = server.control("layers", R"({"room":"media"})");
  EXPECT_EQ(layers.find("\"rid\""), std::string::npos) << layers;
}

TEST_F(RoomMediaLegacy, SimulcastLayersReachTheServerOnTwoPeerConnections) {
  simulcastLayersReachTheServer();
}

}  // namespace

// A re-publish: the unpublish waits for the server's word, the new track takes the old one's
// section (the offer does not grow) and goes on from the estimate the old one had.
void test_support::RoomMedia::republishWithAHigherMaximum() {
  auto first = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(first, 3'000'000);
  ASSERT_TRUE(remote);
  {
    UnitCollector collector(remote);
    Feeder feeder(first, nullptr, 3s);
    feeder.start();
    feeder.join();
    collector.stop();
    EXPECT_GT(collector.count(), 20u);
  }
  const auto sectionsBefore = offerSections("streamer");
  std::uint64_t heldTarget = 0;
  for (bridge::RateUpdate r; (r = first->takeRateUpdate()).updated;) heldTarget = r.target_bitrate_bps;
  const auto unpublished = pub.room->unpublishTrack(remote->sid(), 3s);
  EXPECT_EQ(unpublished.kind, UnpublishResult::Kind::unpublished) << unpublished.error;
  // The server drops the track: the subscriber hears it is gone.
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !gone && std::chrono::steady_clock::now() < end;) {
    if (auto e = sub.events->next(100ms)) {
      if (auto* u = std::get_if<event::TrackUnpublished>(&*e)) gone = u->track_sid == remote->sid();
    }
  }
  EXPECT_TRUE(gone) << "no unpublished event for the first track";
  // A new source and a new sender: its units start again at frame id 0 with a keyframe.
  auto second = bridge::VideoTrackSource::create({640, 360}, false);
  auto again = publishVideo(second, 4'000'000);
  ASSERT_TRUE(again);
  EXPECT_NE(again->sid(), remote->sid());
  // Where the first one's stood (on loopback its maximum), not the low start of a fresh one.
  const auto start = second->takeRateUpdate();
  EXPECT_TRUE(start.updated);
  EXPECT_GE(start.target_bitrate_bps, std::min<std::uint64_t>(heldTarget, 2'000'000));
  EXPECT_GT(start.target_bitrate_bps, 1'000'000u);
  EXPECT_EQ(offerSections("streamer"), sectionsBefore) << "the unpublished track's section stayed";
  UnitCollector collector(again);
  Feeder feeder(second, nullptr, 3s);
  feeder.start();
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();
  const auto m = matchUnits(feeder.sent(), collector.units());
  EXPECT_GT(m.whole, 40u) << collector.count() << " units came, " << feeder.sent().size()
                          << " sent; server " << server.control("counters");
  EXPECT_GE(static_cast<double>(m.whole), 0.95 * static_cast<double>(m.expected));
  // Our estimate never asks above the new maximum.
  const auto rate = second->takeRateUpdate();
  if (rate.updated) {
    EXPECT_LE(rate.target_bitrate_bps, 4'000'000u);
  }
  // Nothing to take away twice.
  EXPECT_EQ(pub.room->unpublishTrack(remote->sid(), 3s).kind, UnpublishResult::Kind::refused);
}

namespace {

TEST_F(RoomMedia, RepublishWithAHigherMaximumGivesTheSubscriberTheNewTrack) {
  republishWithAHigherMaximum();
}

TEST_F(RoomMediaLegacy, RepublishWithAHigherMaximumGivesTheSubscriberTheNewTrackOnTwoConnections) {
  republishWithAHigherMaximum();
}

}  // namespace

// Redundant sound: negotiated when the publish options ask for it, wrapped again by the server
// and unwrapped by the subscriber; the tone comes through a lossy hop. (On loopback NACKs repair
// lost sound as well, so the two cannot be told apart by what is lost.)
void test_support::RoomMedia::redundantSoundComesThroughLoss() {
  auto audio = std::make_shared<NativeAudioSource>();
  const auto sid =
      sidOf(pub.room->publishTrack(localAudioTrack("game", audio), audioOptions(true)));
  auto got = awaitSubscribed(*sub.events, TrackKind::audio, 15s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sid);
  SoundCollector listener(sub.room->remoteAudioTrack(*got));
  server.control("media", R"({"drop":0.05})");
  Feeder feeder(nullptr, audio, 5s);
  feeder.start();
  feeder.join();
  std::this_thread::sleep_for(300ms);
  listener.stop();
  const auto heard = listener.samples();
  EXPECT_GE(server.counter("red_subscriptions"), 1) << "redundant sound was not negotiated";
  ASSERT_GT(heard.size(), 48000u * 2 * 3) << "less than three seconds of sound arrived";
  std::span<const std::int16_t> tail(heard.data() + heard.size() / 2, heard.size() / 2);
  const double at440 = goertzel(tail, 440);
  EXPECT_GT(at440, 50 * goertzel(tail, 1000));
  EXPECT_GT(at440, 50 * goertzel(tail, 220));
}

namespace {

TEST_F(RoomMedia, RedundantSoundArrivesWithItsToneThroughLoss) {
  redundantSoundComesThroughLoss();
}

TEST_F(RoomMediaLegacy, RedundantSoundArrivesWithItsToneThroughLoss) {
  redundantSoundComesThroughLoss();
}

// The estimate from the server's transport feedback: a narrow or lossy path between the publisher
// and the server pulls the target down, and it never goes above the published maximum.
TEST_F(RoomMedia, TheTargetFollowsTheTransportFeedbackOfTheServer) {
  constexpr std::uint64_t kMax = 2'500'000;
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video, kMax);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  // Long enough for every case on a slow machine; stopped once they are done.
  Feeder feeder(video, nullptr, 40s);
  feeder.start();
  std::uint64_t target = kMax;
  std::uint64_t highest = 0;
  // Follows the target until `done` holds of it or `limit` passed; the lowest seen. A loaded
  // machine sends fewer packets, and the estimate moves only as feedback on them comes, so
  // each step gets the time it needs rather than a fixed span.
  auto follow = [&](std::chrono::milliseconds limit, auto done) {
    std::uint64_t lowest = target;
    for (auto end = std::chrono::steady_clock::now() + limit;
         !done(lowest) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      if (auto r = video->takeRateUpdate(); r.updated) {
        target = r.target_bitrate_bps;
        highest = std::max(highest, target);
        lowest = std::min(lowest, target);
      }
    }
    return lowest;
  };
  // The target grows back to where it was before a case (and so above the floor again, where
  // the next case can pull it down).
  auto recover = [&](std::uint64_t to) {
    follow(8s, [&](std::uint64_t) {
      return static_cast<double>(target) >= 0.9 * static_cast<double>(to);
    });
  };
  struct Case {
    const char* what;
    const char* ingress;
    double down_to;  // of the target before, at most
  };
  // Loss cuts a tenth at a time, as fresh packets show it again. The test encoder makes about
  // 1.5 Mbit/s whatever the target, so 400 kbit/s is a queue that keeps growing (and the target
  // goes down to the floor).
  const Case cases[] = {{"loss", R"({"drop":0.2})", 0.75},
                        {"bottleneck", R"({"rate_bps":400000})", 0.5}};
  follow(1500ms, [](std::uint64_t) { return false; });
  const auto start = target;
  for (const auto& c : cases) {
    recover(start);
    const auto before = target;
    const auto bound = c.down_to * static_cast<double>(before);
    server.control("ingress", c.ingress);
    const auto lowest =
        follow(8s, [&](std::uint64_t low) { return static_cast<double>(low) < bound; });
    server.control("ingress", R"({"drop":0,"rate_bps":0})");
    EXPECT_LT(static_cast<double>(lowest), bound)
        << c.what << "; server: " << server.control("counters");
    printf("%s: target from %llu down to %llu bit/s\n", c.what,
           static_cast<unsigned long long>(before), static_cast<unsigned long long>(lowest));
  }
  feeder.stop();
  collector.stop();
  EXPECT_LE(highest, kMax);
  EXPECT_GT(server.counter("transport_feedback"), 0);
}

// coturn on loopback, with one long-term user; ended with the test.
class TurnServer {
 public:
  explicit TurnServer(int port) : port_(port) {
    pid_ = fork();
    if (pid_ == 0) {
      const auto listen = "--listening-port=" + std::to_string(port);
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", listen.c_str(),
             "--relay-ip=127.0.0.1", "--lt-cred-mech", "--user=orvel:relay-secret",
             "--realm=orvel.test", "--no-cli", "--no-tls", "--no-dtls", "--allow-loopback-peers",
             "--min-port=49200", "--max-port=49400", "--no-stdout-log", "--log-file=/dev/null",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TurnServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Whether it listens: its UDP port shows in the kernel's table.
  bool waitListening(std::chrono::milliseconds limit) const {
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream udp("/proc/net/udp");
      std::string line;
      while (std::getline(udp, line)) {
        if (line.find(hex) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(RoomMediaRelay, RelayOnlyPublishesThroughTheTurnServer) {
  RoomServerProcess server;
  ASSERT_GT(server.port(), 0);
  TurnServer turn(3479);
  ASSERT_TRUE(turn.waitListening(5s)) << "coturn did not start";
  ConnectOptions relay;
  relay.rtc_config.ice_servers = {{{"turn:127.0.0.1:3479?transport=udp"}, "orvel", "relay-secret"}};
  relay.rtc_config.ice_transport_policy = IceTransportPolicy::relay;
  auto pub = join(server, "relay", "streamer", relay);
  auto sub = join(server, "relay", "viewer");
  ASSERT_TRUE(pub.room && sub.room);
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  const auto sid =
      sidOf(pub.room->publishTrack(localVideoTrack("screen", video), videoOptions()));
  ASSERT_FALSE(sid.empty());
  auto got = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  ASSERT_TRUE(got);
  UnitCollector collector(sub.room->remoteVideoTrack(*got));
  Feeder feeder(video, nullptr, 4s);
  feeder.start();
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();
  EXPECT_GT(collector.count(), 30u) << "no media went through the relay";

  // The publisher's selected pair starts at a relayed candidate of ours.
  const auto stats = pub.room->publisherStats();
  auto pair = firstOf(stats, "candidate-pair");
  ASSERT_TRUE(pair);
  const auto localId = pair->text("localCandidateId");
  ASSERT_TRUE(localId);
  auto local =
      std::find_if(stats.begin(), stats.end(), [&](const RtcStat& s) { return s.id == *localId; });
  ASSERT_NE(local, stats.end());
  EXPECT_EQ(local->type, "local-candidate");
  EXPECT_EQ(local->text("candidateType").value_or(""), "relay");
  pub.room->close();
  sub.room->close();
}

}  // namespace

namespace {

// Events until `done` says so or `limit` passed; all of them, in order.
std::vector<RoomEvent> eventsUntil(RoomEvents& events, std::chrono::milliseconds limit,
                                   const std::function<bool(const RoomEvent&)>& done) {
  std::vector<RoomEvent> out;
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    auto e = events.next(100ms);
    if (!e) continue;
    out.push_back(*e);
    if (done(out.back())) break;
  }
  return out;
}

template <class E>
bool has(const std::vector<RoomEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const RoomEvent& e) { return std::holds_alternative<E>(e); });
}

}  // namespace

// A signalling socket lost for 3 s: the same session is resumed, the stream never stops and
// nobody loses a track.
TEST_F(RoomMedia, ALostSignalSocketResumesTheSessionWithItsTracks) {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  Feeder feeder(video, nullptr, 7s);
  feeder.start();
  std::this_thread::sleep_for(1s);
  const auto before = collector.count();
  server.control("drop_socket", R"({"room":"media","identity":"streamer","for_ms":3000})");
  const auto dropped = g_get_monotonic_time();
  const auto seen = eventsUntil(*pub.events, 10s, [](const RoomEvent& e) {
    return std::holds_alternative<event::Reconnected>(e);
  });
  const auto back = g_get_monotonic_time();
  // Reconnecting, then Reconnected (after what came before the drop).
  const auto at = [&](auto probe) {
    return std::find_if(seen.begin(), seen.end(), [&](const RoomEvent& e) {
             return std::holds_alternative<decltype(probe)>(e);
           }) -
           seen.begin();
  };
  ASSERT_TRUE(has<event::Reconnecting>(seen));
  ASSERT_TRUE(has<event::Reconnected>(seen)) << "not back within 10 s";
  EXPECT_LT(at(event::Reconnecting{}), at(event::Reconnected{}));
  EXPECT_FALSE(has<event::Disconnected>(seen));
  EXPECT_GE(back - dropped, 2'500'000) << "resumed while the server was unreachable";
  EXPECT_TRUE(pub.room->connected());
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();
  // The subscriber lost nothing: no track went away and units kept coming.
  const auto others = eventsUntil(*sub.events, 200ms, [](const RoomEvent&) { return false; });
  EXPECT_FALSE(has<event::TrackUnpublished>(others));
  EXPECT_FALSE(has<event::TrackUnsubscribed>(others));
  EXPECT_GT(collector.count(), before + 100);
  EXPECT_EQ(server.counter("resumes"), 1);
  printf("signalling lost for 3 s: resumed %.1f s after the drop\n",
         static_cast<double>(back - dropped) / 1e6);
}

// DTLS that cannot complete (the server answers with the role it takes itself, so both sides
// start the handshake): the publish fails with a text within the caller's limit, not a success.
TEST_F(RoomMedia, APublishWhoseDtlsNeverCompletesFailsInTheCallersLimit) {
  server.control("dtls", R"({"stall":true})");
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  const auto start = std::chrono::steady_clock::now();
  const auto result = pub.room->publishTrack(localVideoTrack("screen", video), videoOptions(), 4s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "published without DTLS";
  const auto& text = std::get<std::string>(result);
  EXPECT_TRUE(text == "could not publish: the media connection failed" ||
              text == "could not publish: the media connection did not come up in time")
      << text;
  EXPECT_LT(took, 5s);
}

// AV1 units as encoders and files hand them over (IVF, Annex B) go out through our packetiser and
// arrive whole, in order, without the trailer they carried, and every one decodes.
TEST_F(RoomMedia, Av1UnitsArriveWholeWithTheirTrailersAndDecode) {
  const auto units = encodeAv1(60, 320, 180);
  ASSERT_EQ(units.size(), 60u);
  const auto ivf = asIvf(units, 320, 180);
  auto video = bridge::VideoTrackSource::create({320, 180}, false);
  auto sendTrailer = bridge::PacketTrailerHandler::create(bridge::PacketTrailerHandler::Direction::send);
  video->setPacketTrailerHandler(sendTrailer);
  auto remote = publishVideo(video, 1'000'000, orvel::base::EncodedVideoCodec::AV1);
  ASSERT_TRUE(remote);
  auto readTrailer =
      bridge::PacketTrailerHandler::create(bridge::PacketTrailerHandler::Direction::receive);
  std::mutex trailerMutex;
  std::vector<std::uint32_t> trailerIds;
  readTrailer->setSubscribeTimingObserver([&](const bridge::TimingEvent& e) {
    std::lock_guard lock(trailerMutex);
    if (e.stage == 1) trailerIds.push_back(e.frame_id);
  });
  remote->setPacketTrailerHandler(readTrailer);
  UnitCollector collector(remote);
  auto send = [&](std::vector<std::uint8_t> bytes, bool key, std::uint32_t id) {
    const orvel::base::EncodedUnit unit{.bytes = orvel::base::shareBytes(std::move(bytes)),
                                        .keyframe = key,
                                        .codec = orvel::base::EncodedVideoCodec::AV1,
                                        .width = 320,
                                        .height = 180,
                                        .capture_us = orvel::base::monotonicUs()};
    video->captureEncodedUnit(unit, bridge::FrameMetadata{0, id, {}});
  };
  // Until the subscriber's path carries media, the keyframe goes again every 100 ms.
  for (int i = 0; i < 50 && collector.count() == 0; ++i) {
    send(units[0].bytes, true, 1000);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(collector.count(), 0u) << "no AV1 unit arrived; server: " << server.control("counters");
  const auto warmup = collector.count();
  for (std::size_t i = 0; i < units.size(); ++i) {
    send(i % 2 ? asAnnexB(units[i].bytes) : ivf[i], units[i].key, static_cast<std::uint32_t>(i + 1));
    std::this_thread::sleep_for(33ms);
  }
  for (int i = 0; i < 50 && collector.count() < warmup + units.size(); ++i)
    std::this_thread::sleep_for(20ms);
  collector.stop();
  auto got = collector.units();
  // The warm-up keyframes still on the way count as warm-up.
  while (!got.empty() && got.size() > units.size() && got.front().keyframe) got.erase(got.begin());
  ASSERT_EQ(got.size(), units.size());
  Av1TestDecoder decoder;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto plain = units[i].bytes;
    bridge::normalizeAv1Unit(plain);
    EXPECT_EQ(*got[i].bytes, plain) << "unit " << i;
    EXPECT_EQ(got[i].keyframe, units[i].key) << "unit " << i;
    EXPECT_FALSE(got[i].after_gap) << "unit " << i;
    EXPECT_EQ(got[i].codec, orvel::base::EncodedVideoCodec::AV1);
    EXPECT_TRUE(decoder.decode(got[i].view())) << "unit " << i;
  }
  EXPECT_EQ(decoder.pictures(), 60);
  EXPECT_EQ(got[0].width, 320u);  // from the sequence header
  EXPECT_EQ(got[1].frame_id, got[0].frame_id + 1);
  std::lock_guard lock(trailerMutex);
  ASSERT_GE(trailerIds.size(), 60u);
  const std::vector<std::uint32_t> last(trailerIds.end() - 60, trailerIds.end());
  for (std::uint32_t i = 0; i < 60; ++i) EXPECT_EQ(last[i], i + 1);
}

