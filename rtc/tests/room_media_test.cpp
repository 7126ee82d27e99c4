// Media through the stand-in room server: a publisher sends live-encoded H.264 and a tone over
// its webrtcbin peer connection, a subscriber receives the units and the sound over its own.
// Runs inside a network namespace with only loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>

#include "log.hpp"
#include "media_session.hpp"
#include "network_loop.hpp"
#include "room.hpp"

using namespace orvel::rtc;
namespace bridge = orvel::bridge;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;

namespace {

TrackPublishOptions videoOptions(std::uint64_t max_bitrate = 2'500'000) {
  TrackPublishOptions o;
  o.video_encoding = VideoEncoding{max_bitrate, 30};
  o.video_codec = VideoCodec::h264;
  o.source = 3;
  o.video_encoder_backend = kEncoderBackendPreencoded;
  return o;
}

TrackPublishOptions audioOptions(bool red = false) {
  TrackPublishOptions o;
  o.audio_encoding = AudioEncoding{64'000};
  o.source = 4;
  o.dtx = false;
  o.red = red;
  return o;
}

std::string sidOf(const PublishResult& r) {
  if (auto* e = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<LocalTrackPublication>(r).sid;
}

std::optional<RtcStat> firstOf(const std::vector<RtcStat>& stats, const std::string& type) {
  for (const auto& s : stats) {
    if (s.type == type) return s;
  }
  return std::nullopt;
}

// The received video's entry: the engine may label every inbound stream "video", so it is the
// one with the most bytes. Asked again when the engine does not answer in time.
std::optional<RtcStat> inboundVideo(Room& room) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<RtcStat> best;
    for (const auto& s : room.subscriber_stats(5s)) {
      if (s.type != "inbound-rtp") continue;
      if (!best ||
          s.number("bytesReceived").value_or(0) > best->number("bytesReceived").value_or(0))
        best = s;
    }
    if (best) return best;
  }
  return std::nullopt;
}

class RoomMedia : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the room server did not start";
    if (std::getenv("ORVEL_RTC_TEST_LOG")) {
      set_log_sink([](LogLevel, std::string_view, std::string_view m, const LogFields& f) {
        std::string line(m);
        for (const auto& [k, v] : f) line += " " + k + "=" + v;
        fprintf(stderr, "rtc: %s\n", line.c_str());
      });
    }
    pub = join(server, "media", "streamer");
    sub = join(server, "media", "viewer");
    ASSERT_TRUE(pub.room && sub.room);
  }
  void TearDown() override {
    pub = {};
    sub = {};
    // Leaving takes everything with it: the rooms, their peer connections, the network thread.
    for (int i = 0; i < 500 && (live_room_count() > 0 || NetworkLoop::running()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_room_count(), 0);
    EXPECT_FALSE(NetworkLoop::running());
    set_log_sink(nullptr);
  }

  // Publishes the video track and waits for the subscriber to get it.
  std::shared_ptr<RemoteVideoTrack> publishVideo(std::shared_ptr<bridge::VideoTrackSource> source,
                                                 std::uint64_t max_bitrate = 2'500'000) {
    const auto sid = sidOf(
        pub.room->publish_track(local_video_track("screen", source), videoOptions(max_bitrate)));
    if (sid.empty()) return nullptr;
    auto got = awaitSubscribed(*sub.events, TrackKind::video, 15s);
    if (!got) {
      ADD_FAILURE() << "the subscriber did not get the video track";
      return nullptr;
    }
    EXPECT_EQ(*got, sid);
    return sub.room->remote_video_track(*got);
  }

  RoomServerProcess server;
  Joined pub;
  Joined sub;
};

TEST_F(RoomMedia, H264UnitsAndToneArriveWholeInOrderAndDecode) {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto audio = std::make_shared<NativeAudioSource>();
  auto remote = publishVideo(video);
  ASSERT_TRUE(remote);
  const auto audioSid =
      sidOf(pub.room->publish_track(local_audio_track("game", audio), audioOptions()));
  auto audioGot = awaitSubscribed(*sub.events, TrackKind::audio, 15s);
  ASSERT_TRUE(audioGot);
  EXPECT_EQ(*audioGot, audioSid);
  auto sound = sub.room->remote_audio_track(*audioGot);

  UnitCollector collector(remote);
  SoundCollector listener(sound);
  Feeder feeder(video, audio, 10s);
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
  // Whatever came before the first keyframe is marked as after a gap.
  const auto firstKey =
      std::find_if(got.begin(), got.end(), [](const EncodedUnit& u) { return u.is_keyframe; });
  for (auto it = got.begin(); it != firstKey; ++it) EXPECT_TRUE(it->after_gap);

  H264TestDecoder decoder;
  std::size_t decoded = 0;
  for (auto it = firstKey; it != got.end(); ++it)
    decoded += decoder.decode(it->bytes, 640, 360) ? 1 : 0;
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

  // Statistics of what came in, by their W3C names.
  auto inbound = inboundVideo(*sub.room);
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
  const auto stats = sub.room->subscriber_stats(5s);
  EXPECT_TRUE(firstOf(stats, "candidate-pair").has_value());
  EXPECT_TRUE(firstOf(stats, "transport").has_value());
  auto local = firstOf(stats, "local-candidate");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->text("candidateType").value_or(""), "host");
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
  const auto before = feeder.keyframe_flags().size();
  const auto asked = g_get_monotonic_time();
  remote->request_keyframe();
  std::optional<std::int64_t> seen;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(5ms);
    const auto flags = feeder.keyframe_flags();
    if (flags.size() > before) seen = flags[before];
  }
  feeder.join();
  collector.stop();
  ASSERT_TRUE(seen) << "the publisher's keyframe flag was not set within a second";
  printf("keyframe request to the publisher's flag: %.1f ms\n",
         static_cast<double>(*seen - asked) / 1000);
  // The answer is a keyframe on the subscriber's side.
  const auto units = collector.units();
  const auto keys = std::count_if(units.begin(), units.end(), [&](const EncodedUnit& u) {
    return u.is_keyframe && u.received_us > asked;
  });
  EXPECT_GE(keys, 1);
  auto inbound = inboundVideo(*sub.room);
  ASSERT_TRUE(inbound);
  EXPECT_GE(inbound->number("pliCount").value_or(0), 1);
}

TEST_F(RoomMedia, LossIsRepairedOrMarkedAndTheStreamRecovers) {
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  Feeder feeder(video, nullptr, 12s);
  feeder.start();
  std::this_thread::sleep_for(1500ms);
  server.control("media", R"({"drop":0.05})");
  const auto lossFrom = g_get_monotonic_time();
  const auto asksBefore = remote->keyframe_requests();
  std::this_thread::sleep_for(4500ms);
  server.control("media", R"({"drop":0})");
  const auto lossTo = g_get_monotonic_time();
  const auto asksDuring = remote->keyframe_requests() - asksBefore;
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();

  const auto units = collector.units();
  ASSERT_FALSE(units.empty());
  auto inbound = inboundVideo(*sub.room);
  ASSERT_TRUE(inbound);
  EXPECT_GT(inbound->number("nackCount").value_or(0), 0) << "no NACK was sent";
  EXPECT_GT(inbound->number("packetsLost").value_or(0), 0);

  std::size_t damaged = 0;
  for (const auto& u : units) {
    if (u.received_us > lossFrom && u.received_us < lossTo + 200'000 && u.after_gap) ++damaged;
  }
  EXPECT_GT(damaged, 0u) << "no unit was marked as after a gap";
  // Keyframe asks: at most one a second (and one more for the gap at the very start).
  const double seconds = static_cast<double>(lossTo - lossFrom) / 1e6;
  EXPECT_GE(asksDuring, 1u);
  EXPECT_LE(static_cast<double>(asksDuring), seconds + 1);
  // After the loss a keyframe ends the last gap, and everything from it on is whole and decodes.
  const auto lastDamaged =
      std::find_if(units.rbegin(), units.rend(), [](const EncodedUnit& u) { return u.after_gap; });
  ASSERT_NE(lastDamaged, units.rend());
  const auto key = lastDamaged.base();
  ASSERT_NE(key, units.end()) << "the stream did not recover";
  EXPECT_TRUE(key->is_keyframe);
  EXPECT_GE(units.end() - key, 15)
      << "less than half a second of whole units after the loss; the last gap ended "
      << (key->received_us - lossTo) / 1000 << " ms after it, " << (units.end() - key)
      << " units followed";
  H264TestDecoder decoder;
  std::size_t decoded = 0;
  for (auto it = key; it != units.end(); ++it)
    decoded += decoder.decode(it->bytes, 640, 360) ? 1 : 0;
  EXPECT_EQ(decoded, static_cast<std::size_t>(units.end() - key));
  printf(
      "loss: %.0f NACKs, %zu units after a gap, %llu keyframe asks in %.1f s; whole again %lld ms "
      "after the loss\n",
      inbound->number("nackCount").value_or(0), damaged,
      static_cast<unsigned long long>(asksDuring), seconds,
      static_cast<long long>((key->received_us - lossTo) / 1000));
}

TEST_F(RoomMedia, RepublishWithAHigherMaximumGivesTheSubscriberTheNewTrack) {
  auto first = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(first, 1'000'000);
  ASSERT_TRUE(remote);
  {
    UnitCollector collector(remote);
    Feeder feeder(first, nullptr, 2s);
    feeder.start();
    feeder.join();
    collector.stop();
    EXPECT_GT(collector.count(), 20u);
  }
  pub.room->unpublish_track(remote->sid());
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
  const auto rate = second->take_rate_update();
  if (rate.updated) {
    EXPECT_LE(rate.target_bitrate_bps, 4'000'000u);
  }
}

// Redundant sound: negotiated when the publish options ask for it, wrapped again by the server
// and unwrapped by the subscriber; the tone comes through a lossy hop. (On loopback NACKs repair
// lost sound as well, so the two cannot be told apart by what is lost.)
TEST_F(RoomMedia, RedundantSoundArrivesWithItsToneThroughLoss) {
  auto audio = std::make_shared<NativeAudioSource>();
  const auto sid =
      sidOf(pub.room->publish_track(local_audio_track("game", audio), audioOptions(true)));
  auto got = awaitSubscribed(*sub.events, TrackKind::audio, 15s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sid);
  SoundCollector listener(sub.room->remote_audio_track(*got));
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

// The estimate from the server's transport feedback: a narrow or lossy path between the publisher
// and the server pulls the target down, and it never goes above the published maximum.
TEST_F(RoomMedia, TheTargetFollowsTheTransportFeedbackOfTheServer) {
  constexpr std::uint64_t kMax = 2'500'000;
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto remote = publishVideo(video, kMax);
  ASSERT_TRUE(remote);
  UnitCollector collector(remote);
  Feeder feeder(video, nullptr, 14s);
  feeder.start();
  std::uint64_t target = kMax;
  std::uint64_t highest = 0;
  // Follows the target for a while; the lowest seen.
  auto follow = [&](std::chrono::milliseconds length) {
    std::uint64_t lowest = target;
    for (auto end = std::chrono::steady_clock::now() + length;
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      if (auto r = video->take_rate_update(); r.updated) {
        target = r.target_bitrate_bps;
        highest = std::max(highest, target);
        lowest = std::min(lowest, target);
      }
    }
    return lowest;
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
  follow(1500ms);
  for (const auto& c : cases) {
    const auto before = target;
    server.control("ingress", c.ingress);
    const auto lowest = follow(3s);
    server.control("ingress", R"({"drop":0,"rate_bps":0})");
    EXPECT_LT(static_cast<double>(lowest), c.down_to * static_cast<double>(before))
        << c.what << "; server: " << server.control("counters");
    printf("%s: target from %llu down to %llu bit/s\n", c.what,
           static_cast<unsigned long long>(before), static_cast<unsigned long long>(lowest));
    follow(1500ms);
  }
  feeder.join();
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
  bool wait_listening(std::chrono::milliseconds limit) const {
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
  ASSERT_TRUE(turn.wait_listening(5s)) << "coturn did not start";
  ConnectOptions relay;
  relay.rtc_config.ice_servers = {{{"turn:127.0.0.1:3479?transport=udp"}, "orvel", "relay-secret"}};
  relay.rtc_config.ice_transport_policy = IceTransportPolicy::relay;
  auto pub = join(server, "relay", "streamer", relay);
  auto sub = join(server, "relay", "viewer");
  ASSERT_TRUE(pub.room && sub.room);
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  const auto sid =
      sidOf(pub.room->publish_track(local_video_track("screen", video), videoOptions()));
  ASSERT_FALSE(sid.empty());
  auto got = awaitSubscribed(*sub.events, TrackKind::video, 15s);
  ASSERT_TRUE(got);
  UnitCollector collector(sub.room->remote_video_track(*got));
  Feeder feeder(video, nullptr, 4s);
  feeder.start();
  feeder.join();
  std::this_thread::sleep_for(300ms);
  collector.stop();
  EXPECT_GT(collector.count(), 30u) << "no media went through the relay";

  // The publisher's selected pair starts at a relayed candidate of ours.
  const auto stats = pub.room->publisher_stats();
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
