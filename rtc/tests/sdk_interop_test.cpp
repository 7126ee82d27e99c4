// Our room client and the official Node SDK in one room of the stand-in server: what one
// publishes the other receives whole. The SDK runs as a scripted peer (devserver/room/test/
// sdk_peer.js) that reports what it got as JSON lines. Runs inside a private network namespace
// with its veth pair (netns_run.sh --link): the SDK never uses loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "base/log.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/room.hpp"
#include "rtc/tests/av1_test_kit.hpp"
#include "rtc/tests/media_session.hpp"
#include "rtc/tests/publish_options.hpp"

using namespace orvel::rtc;
namespace bridge = orvel::rtc::bridge;
using namespace orvel::rtc::test_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The SDK peer as a child process; its reports are read on a thread of their own so that a wait
// can have a limit.
class SdkPeer {
 public:
  SdkPeer(const RoomServerProcess& server, const std::string& room, const std::string& identity,
          std::vector<std::string> flags = {}) {
    std::vector<std::string> args{ORVEL_SDK_PEER, server.url(), room, identity, kKey, kSecret};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto child = startNode(std::move(args));
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    reader_ = std::thread([this] { read(); });
  }
  ~SdkPeer() {
    // SIGTERM: the peer leaves the room and disposes of the SDK before it exits.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the SDK peer did not exit within 10 s of SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(in_);
    close(out_);
  }
  SdkPeer(const SdkPeer&) = delete;
  SdkPeer& operator=(const SdkPeer&) = delete;

  // The first report that `match` accepts, waiting at most `limit`.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
          if (match(e)) return e;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  std::optional<json> waitEvent(const std::string& name, std::chrono::milliseconds limit) {
    return waitFor([&](const json& e) { return e.value("event", "") == name; }, limit);
  }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The reports, for a failure's message.
  std::string transcript() {
    std::string s;
    for (const auto& e : events()) s += e.dump() + "\n";
    return s;
  }

 private:
  void read() {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        const auto line = pending.substr(0, at);
        pending.erase(0, at + 1);
        // The SDK's own log lines share the output; reports are those with an event.
        auto e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object() || !e.contains("event")) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<json> events_;
};

// Received units from the first keyframe on (what came before it joined mid-stream).
std::vector<RemoteVideoUnit> fromFirstKey(const std::vector<RemoteVideoUnit>& units) {
  auto key = std::find_if(units.begin(), units.end(), [](const RemoteVideoUnit& u) { return u.keyframe; });
  return {key, units.end()};
}

// The packets the subscriber's engine counts as lost on a track: a gap without one is ours.
double packetsLost(Room& room, const std::string& sid) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto stats = room.trackStats(sid, 5s)) return stats->rtp.number("packetsLost").value_or(0);
  }
  ADD_FAILURE() << "no inbound statistics for " << sid;
  return 0;
}

struct Path {
  const char* name;
  bool v1;  // false: /rtc/v1 answers 404 and both sides fall back to /rtc
};

class SdkInterop : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the room server did not start";
    if (!GetParam().v1) {
      ASSERT_NE(server.control("v1", R"({"enabled":false})").find("\"v1\":false"), std::string::npos);
    }
    logRoomClientIfAsked();
  }
  void TearDown() override {
    // Both came in on the path the case is about.
    if (!IsSkipped()) {
      EXPECT_EQ(server.counter(GetParam().v1 ? "joins_v1" : "joins_legacy"), server.counter("joins"))
          << server.control("counters");
    }
    ours = {};
    for (int i = 0; i < 500 && (liveRoomCount() > 0 || NetworkLoop::running()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(liveRoomCount(), 0);
    EXPECT_FALSE(NetworkLoop::running());
    orvel::base::setLogSink({});
  }

  // Our participant.
  void joinOurs(const std::string& identity) {
    ours = join(server, "interop", identity);
    ASSERT_TRUE(ours.room);
  }

  // Our subscriber's video and sound tracks from the SDK's publisher.
  std::pair<std::shared_ptr<RemoteVideoTrack>, std::shared_ptr<RemoteAudioTrack>> subscribeBoth(
      bool audio, SdkPeer& peer) {
    std::vector<RoomEvent> others;
    auto video = awaitSubscribed(*ours.events, TrackKind::video, 20s, &others);
    if (!video) {
      ADD_FAILURE() << "our client got no video track from the SDK; SDK peer:\n" << peer.transcript();
      return {};
    }
    std::shared_ptr<RemoteAudioTrack> sound;
    if (audio) {
      std::optional<std::string> sid;
      for (const auto& e : others) {
        if (auto* s = std::get_if<event::TrackSubscribed>(&e); s && s->publication.kind == TrackKind::audio)
          sid = s->publication.sid;
      }
      if (!sid) sid = awaitSubscribed(*ours.events, TrackKind::audio, 20s);
      if (!sid) {
        ADD_FAILURE() << "our client got no sound track from the SDK";
        return {};
      }
      sound = ours.room->remoteAudioTrack(*sid);
    }
    return {ours.room->remoteVideoTrack(*video), sound};
  }

  RoomServerProcess server;
  Joined ours;
};

// The SDK's encoder sends H.264 (with padding-only packets while it probes the path) and a tone
// in bursts: every unit from the first keyframe on is whole, decodes, and none is marked after a
// gap unless a packet was really lost.
TEST_P(SdkInterop, SdkH264AndToneReachOurClientWholeAndDecode) {
  joinOurs("viewer");
  SdkPeer sdk(server, "interop", "sdk", {"--video=h264", "--audio", "--no-subscribe"});
  ASSERT_TRUE(sdk.waitEvent("joined", 20s)) << sdk.transcript();
  auto [video, sound] = subscribeBoth(true, sdk);
  ASSERT_TRUE(video && sound);
  UnitCollector collector(video);
  SoundCollector listener(sound);
  // Enough for a keyframe, the path's probing and five bursts of the tone.
  for (int i = 0; i < 200 && collector.count() < 180; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  collector.stop();
  listener.stop();

  const auto units = fromFirstKey(collector.units());
  ASSERT_GE(units.size(), 90u) << collector.count() << " units, none a keyframe or too few after it; "
                               << server.control("counters");
  const auto lost = packetsLost(*ours.room, video->sid());
  H264TestDecoder decoder;
  std::size_t decoded = 0;
  std::size_t marked = 0;
  for (const auto& u : units) {
    EXPECT_EQ(u.codec, orvel::base::EncodedVideoCodec::H264);
    decoded += decoder.decode(u.view(), 640, 360) ? 1 : 0;
    marked += u.after_gap ? 1 : 0;
  }
  EXPECT_GE(static_cast<double>(decoded), 0.98 * static_cast<double>(units.size()))
      << decoded << " of " << units.size() << " units decoded at 640x360";
  if (lost == 0) {
    EXPECT_EQ(marked, 0u) << "units marked after a gap with no packet lost";
  }
  printf("SDK H.264: %zu units from the first keyframe, %zu decoded, %zu after a gap, %.0f packets lost\n",
         units.size(), decoded, marked, lost);

  // The tone: 440 Hz well above its neighbours.
  const auto heard = listener.samples();
  ASSERT_GT(heard.size(), 48000u * 2 * 3) << "less than three seconds of sound arrived";
  std::span<const std::int16_t> tail(heard.data() + heard.size() / 2, heard.size() / 2);
  const double at440 = goertzel(tail, 440);
  EXPECT_GT(at440, 50 * goertzel(tail, 1000));
  EXPECT_GT(at440, 50 * goertzel(tail, 220));
}

TEST_P(SdkInterop, OurH264AndToneReachTheSdkAtTheirSizeAndLevel) {
  joinOurs("streamer");
  SdkPeer sdk(server, "interop", "sdk");
  ASSERT_TRUE(sdk.waitEvent("joined", 20s)) << sdk.transcript();
  auto video = bridge::VideoTrackSource::create({640, 360}, false);
  auto audio = std::make_shared<NativeAudioSource>();
  const auto videoSid = sidOf(ours.room->publishTrack(localVideoTrack("screen", video), videoOptions()));
  const auto audioSid = sidOf(ours.room->publishTrack(localAudioTrack("game", audio), audioOptions()));
  ASSERT_FALSE(videoSid.empty() || audioSid.empty());
  Feeder feeder(video, audio, 30s);
  feeder.start();
  // Frames decoded by the SDK at the size we sent, and the tone at its level (8000 peak: an RMS
  // of about 5660).
  const auto frames = sdk.waitFor(
      [&](const json& e) {
        return e.value("event", "") == "video" && e.value("track", "") == videoSid &&
               e.value("frames", 0) >= 90;
      },
      25s);
  const auto tone = sdk.waitFor(
      [&](const json& e) {
        return e.value("event", "") == "audio" && e.value("track", "") == audioSid &&
               e.value("rms", 0) > 3000;
      },
      10s);
  feeder.stop();
  ASSERT_TRUE(frames) << "the SDK decoded no 90 frames; SDK peer:\n" << sdk.transcript();
  EXPECT_EQ(frames->value("width", 0), 640);
  EXPECT_EQ(frames->value("height", 0), 360);
  ASSERT_TRUE(tone) << "the SDK heard no tone; SDK peer:\n" << sdk.transcript();
  EXPECT_LT(tone->value("rms", 0), 8000);
  EXPECT_NEAR(tone->value("hz", 0), 440, 30);
}

// AV1 from the SDK's encoder: every unit from the first keyframe on is whole and dav1d makes a
// picture of each, at the size the SDK published.
TEST_P(SdkInterop, SdkAv1ReachesOurClientWholeAndDecodes) {
  joinOurs("viewer");
  SdkPeer sdk(server, "interop", "sdk", {"--video=av1", "--no-subscribe"});
  ASSERT_TRUE(sdk.waitEvent("joined", 20s)) << sdk.transcript();
  auto [video, sound] = subscribeBoth(false, sdk);
  ASSERT_TRUE(video);
  UnitCollector collector(video);
  for (int i = 0; i < 200 && collector.count() < 150; ++i) std::this_thread::sleep_for(50ms);
  collector.stop();

  const auto units = fromFirstKey(collector.units());
  ASSERT_GE(units.size(), 60u) << collector.count() << " units; " << server.control("counters");
  const auto lost = packetsLost(*ours.room, video->sid());
  Av1TestDecoder decoder;
  std::size_t decoded = 0;
  std::size_t marked = 0;
  for (const auto& u : units) {
    EXPECT_EQ(u.codec, orvel::base::EncodedVideoCodec::AV1);
    decoded += decoder.decode(u.view()) ? 1 : 0;
    marked += u.after_gap ? 1 : 0;
  }
  EXPECT_GE(static_cast<double>(decoded), 0.98 * static_cast<double>(units.size()))
      << decoded << " of " << units.size() << " AV1 units gave a picture";
  EXPECT_EQ(decoder.width(), 640);
  EXPECT_EQ(decoder.height(), 360);
  if (lost == 0) {
    EXPECT_EQ(marked, 0u) << "units marked after a gap with no packet lost";
  }
  printf("SDK AV1: %zu units from the first keyframe, %zu decoded, %zu after a gap, %.0f packets lost\n",
         units.size(), decoded, marked, lost);
}

INSTANTIATE_TEST_SUITE_P(Paths, SdkInterop,
                         testing::Values(Path{"rtc", false}, Path{"rtc_v1", true}),
                         [](const testing::TestParamInfo<Path>& p) { return std::string(p.param.name); });

}  // namespace
