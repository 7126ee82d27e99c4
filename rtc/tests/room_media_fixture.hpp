#pragma once

// The media tests' room: the stand-in server with a streamer and a viewer joined on /rtc/v1 (one
// peer connection each) or on the older /rtc path (two each), and what the tests ask of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/room.hpp"
#include "rtc/tests/media_session.hpp"
#include "rtc/tests/private_sound_server.hpp"
#include "rtc/tests/publish_options.hpp"

namespace orvel::rtc::test_support {

namespace bridge = orvel::rtc::bridge;

// The private sound server the process is a client of, named in PULSE_SERVER before any test.
inline PrivateSoundServer* gSound = nullptr;

inline std::optional<RtcStat> firstOf(const std::vector<RtcStat>& stats, const std::string& type) {
  for (const auto& s : stats) {
    if (s.type == type) return s;
  }
  return std::nullopt;
}

// The received video track's own record, by its SSRC. Asked again when the engine does not
// answer in time.
inline std::optional<RtcStat> inboundVideo(Room& room, const std::string& sid) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto stats = room.trackStats(sid, 5s)) {
      EXPECT_EQ(stats->rtp.type, "inbound-rtp");
      EXPECT_EQ(static_cast<std::uint32_t>(stats->rtp.number("ssrc").value_or(0)), stats->ssrc);
      return stats->rtp;
    }
  }
  return std::nullopt;
}

class RoomMedia : public testing::Test {
 protected:
  // Joins on the older /rtc path (two peer connections each) instead of /rtc/v1.
  virtual bool legacy() const { return false; }

  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the room server did not start";
    if (legacy()) server.control("v1", R"({"enabled":false})");
    logRoomClientIfAsked();
    pub = join(server, "media", "streamer");
    sub = join(server, "media", "viewer");
    ASSERT_TRUE(pub.room && sub.room);
    EXPECT_EQ(server.counter(legacy() ? "joins_legacy" : "joins_v1"), 2);
  }
  void TearDown() override {
    pub = {};
    sub = {};
    // Leaving takes everything with it: the rooms, their peer connections, the network thread.
    for (int i = 0; i < 500 && (liveRoomCount() > 0 || NetworkLoop::running()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(liveRoomCount(), 0);
    EXPECT_FALSE(NetworkLoop::running());
    orvel::base::setLogSink({});
  }

  // Publishes the video track and waits for the subscriber to get it.
  std::shared_ptr<RemoteVideoTrack> publishVideo(
      std::shared_ptr<bridge::VideoTrackSource> source, std::uint64_t max_bitrate = 2'500'000,
      orvel::base::EncodedVideoCodec codec = orvel::base::EncodedVideoCodec::H264) {
    const auto sid = sidOf(pub.room->publishTrack(localVideoTrack("screen", source),
                                                  videoOptions(max_bitrate, codec)));
    if (sid.empty()) return nullptr;
    auto got = awaitSubscribed(*sub.events, TrackKind::video, 15s);
    if (!got) {
      ADD_FAILURE() << "the subscriber did not get the video track";
      return nullptr;
    }
    EXPECT_EQ(*got, sid);
    return sub.room->remoteVideoTrack(*got);
  }

  // Publishes the video track and a sound track and waits for the subscriber to get both.
  std::pair<std::shared_ptr<RemoteVideoTrack>, std::shared_ptr<RemoteAudioTrack>> publishVideoAndSound(
      std::shared_ptr<bridge::VideoTrackSource> video, std::shared_ptr<NativeAudioSource> audio) {
    auto remote = publishVideo(video);
    if (!remote) return {};
    const auto sid = sidOf(pub.room->publishTrack(localAudioTrack("game", audio), audioOptions()));
    auto got = awaitSubscribed(*sub.events, TrackKind::audio, 15s);
    if (!got || *got != sid) {
      ADD_FAILURE() << "the subscriber did not get the sound track";
      return {};
    }
    return {remote, sub.room->remoteAudioTrack(*got)};
  }

  // A 640x360 H.264 stream for `length`; 1.5 s in, the viewer's leg goes through `path` (the
  // server's media control) for `lossy`, then is clean again.
  struct LossyRun {
    std::shared_ptr<RemoteVideoTrack> remote;
    std::vector<RemoteVideoUnit> units;
    std::int64_t from = 0;  // the lossy span, monotonic microseconds
    std::int64_t to = 0;
    std::uint64_t asks = 0;  // keyframe asks made during it
  };
  std::optional<LossyRun> streamThroughLoss(const std::string& path, std::chrono::milliseconds lossy,
                                            std::chrono::milliseconds length) {
    LossyRun run;
    auto video = bridge::VideoTrackSource::create({640, 360}, false);
    run.remote = publishVideo(video);
    if (!run.remote) return std::nullopt;
    UnitCollector collector(run.remote);
    Feeder feeder(video, nullptr, length);
    feeder.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.control("media", path);
    run.from = base::monotonicUs();
    const auto asksBefore = run.remote->keyframeRequests();
    std::this_thread::sleep_for(lossy);
    server.control("media", R"({"drop":0,"drop_repairs":0})");
    run.to = base::monotonicUs();
    run.asks = run.remote->keyframeRequests() - asksBefore;
    feeder.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    collector.stop();
    run.units = collector.units();
    return run;
  }

  void unitsAndToneArriveWhole();
  void simulcastLayersReachTheServer();
  void av1LossIsRepaired();
  void lostRepairsAreAskedForAgain(int lostRepairs);
  void resubscribeAcrossACut();
  void republishWithAHigherMaximum();
  void nearlyStillContentArrivesWhole();
  void lostSoundIsMadeUp();
  void redundantSoundComesThroughLoss();

  // How many sections the participant's last offer had.
  int offerSections(const std::string& identity) {
    const auto j = nlohmann::json::parse(
        server.control("offer_sections", R"({"room":"media","identity":")" + identity + "\"}"),
        nullptr, false);
    return j.is_object() ? j.value("sections", -1) : -1;
  }

  RoomServerProcess server;
  Joined pub;
  Joined sub;
};

// The older path: a publisher and a subscriber connection each carry the same media.
class RoomMediaLegacy : public RoomMedia {
 protected:
  bool legacy() const override { return true; }
};

}  // namespace orvel::rtc::test_support
