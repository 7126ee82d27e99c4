// The real `orvel-stream live` with everything around it real: a private Xvfb, the stand-in room
// and Orvel servers (the Orvel server mints the tokens), the helper driven on its standard input as
// the app drives it, and a viewer in the room that decodes what arrives. Inside a network
// namespace with only loopback.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/live/live_end.hpp"
#include "helper/live/tests/live_stand.hpp"
#include "media/x11/testing/test_window.hpp"

namespace orvel::helper::live::testing {
namespace {

using ::testing::HasSubstr;

class LiveProcess : public ::testing::Test {
 protected:
  LiveStand stand;

  std::unique_ptr<LiveHelper> helper(std::map<std::string, std::optional<std::string>> env = {}) {
    return std::make_unique<LiveHelper>(stand.x.display(), stand.app.pid(), std::move(env));
  }
  std::unique_ptr<Viewer> viewer() {
    auto v = std::make_unique<Viewer>(stand.room.url(), stand.tokens.viewer);
    EXPECT_TRUE(v->joined());
    return v;
  }
  void start(LiveHelper& h, const std::string& source, int fps = 30, int maxKbps = 4000,
             bool gameAudio = false) {
    h.start(stand.room.url(), stand.tokens.streamer, source, fps, maxKbps, gameAudio);
    ASSERT_TRUE(h.until("state", 10s, "starting"));
    ASSERT_TRUE(h.until("state", 20s, "live")) << h.log();
  }
  // Stops the stream: the final line is "ended" with "stop", the last line, and the helper is
  // gone with status 0 within 4 s.
  void stopAndExpectEnded(LiveHelper& h) {
    const auto began = Clock::now();
    h.stop();
    auto ended = h.until("state", 4s, "ended");
    ASSERT_TRUE(ended) << h.log();
    EXPECT_EQ((*ended)["d"]["reason"], "stop");
    EXPECT_EQ(h.wait(4s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began)), 0);
    EXPECT_FALSE(h.next(100ms));
  }
};

TEST_F(LiveProcess, ANoiseStreamReachesAViewerWithStatsEachSecondAndEndsOnStop) {
  auto h = helper();
  auto v = viewer();
  start(*h, "test:1280x720:noise");
  std::vector<Json> stats;
  std::thread follow([&] { v->follow(8s, [&] { return v->countPictures(1280, 720) >= 60; }); });
  for (int i = 0; i < 5; ++i) {
    auto line = h->until("stats", 2s);
    ASSERT_TRUE(line);
    stats.push_back((*line)["d"]);
  }
  follow.join();
  // The first line may fall just after the publish. The later ones count what was really sent:
  // never more than the asked 30 a second. Under the sanitizers on a loaded machine the encoder
  // of a 720p noise picture falls behind that rate, but not to under a dozen.
  double fpsSum = 0;
  for (std::size_t i = 1; i < stats.size(); ++i) {
    SCOPED_TRACE(stats[i].dump());
    fpsSum += stats[i]["fps"].get<double>();
    EXPECT_GT(stats[i]["fps"].get<double>(), 0.0);
    EXPECT_GT(stats[i]["kbps"].get<int>(), 0);
    EXPECT_EQ(stats[i]["width"], 1280);
    EXPECT_EQ(stats[i]["height"], 720);
    EXPECT_EQ(stats[i]["encoder"], "x264");
    EXPECT_EQ(stats[i]["codec"], "h264");
  }
  const double meanFps = fpsSum / static_cast<double>(stats.size() - 1);
  EXPECT_LE(meanFps, 33.0);
  EXPECT_GE(meanFps, 12.0);
  EXPECT_GE(v->countPictures(1280, 720), 50u);
  stopAndExpectEnded(*h);
  const auto log = h->log();
  EXPECT_THAT(log, HasSubstr("live: unpublished and closed"));
  EXPECT_THAT(log, HasSubstr("live: done"));
  EXPECT_THAT(log, HasSubstr("app_gone=false"));
}

TEST_F(LiveProcess, TheAppsProcessKilledEndsTheHelperWithinTwoSeconds) {
  auto h = helper();
  start(*h, "test:320x180:noise");
  ASSERT_TRUE(h->until("stats", 3s));
  const auto killed = Clock::now();
  stand.app.kill();
  EXPECT_EQ(h->wait(2100ms), 0) << "still running 2.1 s after the app went";
  EXPECT_LE(Clock::now() - killed, 2100ms);
  std::optional<Json> last;
  while (auto line = h->next(100ms)) last = line;
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["d"]["state"], "ended");
  EXPECT_EQ((*last)["d"]["reason"], "stop");
  const auto log = h->log();
  EXPECT_THAT(log, HasSubstr("the app's process is gone"));
  EXPECT_THAT(log, HasSubstr("app_gone=true"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("the orderly end took too long")));
}

TEST_F(LiveProcess, CapChangesRepublishAboveTheTracksAndStopCutsARepublishShort) {
  auto h = helper();
  auto v = viewer();
  start(*h, "test:320x180:noise", 30, 4000);
  v->follow(5s, [&] { return !v->videoTracks().empty(); });
  ASSERT_EQ(v->videoTracks().size(), 1u);
  const auto first = v->videoTracks().front();

  // Lower: the encoder follows through the pump, the track stays.
  h->quality(30, 2000);
  // Higher: a new publication with a new track id, the old one gone.
  h->quality(30, 6000);
  v->follow(10s, [&] { return v->videoTracks().size() >= 2; });
  ASSERT_EQ(v->videoTracks().size(), 2u);
  EXPECT_NE(v->videoTracks()[1], first);
  EXPECT_THAT(v->unpublished(), ::testing::Contains(first));

  // Higher again, with the stop right behind: it arrives while the re-publish runs.
  h->sendTogether({LiveHelper::qualityLine(30, 9000), Json{{"t", "stop"}}});
  auto ended = h->until("state", 4s, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["d"]["reason"], "stop");
  EXPECT_EQ(h->wait(4s), 0);
  const auto log = h->log();
  // The encoder takes the lower cap, or the estimate's target when that is lower still (it starts
  // low, and may have spoken first).
  std::smatch cap;
  ASSERT_TRUE(std::regex_search(log, cap, std::regex("live: new upload cap cap_kbps=2000 to_kbps=(\\d+)"))) << log;
  EXPECT_LE(std::stoi(cap[1]), 2000);
  EXPECT_THAT(log, HasSubstr("live: upload cap above the track's; re-publishing published_kbps=4000 max_kbps=6000"));
  EXPECT_THAT(log, HasSubstr("live: cut short reason=stop app_gone=false")) << log;
}

TEST_F(LiveProcess, SyncMarksFlashAndClickTogether) {
  auto h = helper();
  auto v = viewer();
  start(*h, "test:320x180:sync", 30, 2000, true);
  v->follow(9s);
  stopAndExpectEnded(*h);

  // Flash onsets: the first bright picture after a dark one, as the viewer had it decoded.
  std::vector<std::int64_t> flashes;
  bool bright = false;
  for (const auto& d : v->pictures()) {
    const bool now = d.picture.luma > 150;
    if (now && !bright) flashes.push_back(d.receivedUs);
    bright = now;
  }
  // Click onsets: the first 10 ms frame with 2 kHz after quiet ones.
  std::vector<std::int64_t> clicks;
  bool loud = false;
  for (const auto& s : v->sound()) {
    const bool now = clickPower(s.samples) > 1.0;
    if (now && !loud) clicks.push_back(s.arrivedUs);
    loud = now;
  }
  ASSERT_GE(flashes.size(), 2u);
  ASSERT_GE(clicks.size(), 2u);
  for (std::size_t i = 1; i < clicks.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(clicks[i] - clicks[i - 1]), 2e6, 150e3);
  }
  std::size_t paired = 0;
  for (const auto flash : flashes) {
    std::int64_t nearest = INT64_MAX;
    for (const auto click : clicks) nearest = std::min(nearest, std::abs(click - flash));
    if (nearest < 1'000'000) {
      ++paired;
      EXPECT_LT(nearest, 100'000) << "flash and click apart by " << nearest / 1000 << " ms";
    }
  }
  EXPECT_GE(paired, 2u);
}

TEST_F(LiveProcess, AGameAudioCaptureThatFailsLeavesTheVideoGoing) {
  auto h = helper({{"PULSE_SERVER", "unix:/nonexistent/orvel-test-sound"}});
  start(*h, "test:320x180:noise", 30, 2000, true);
  auto error = h->until("error", 10s);
  ASSERT_TRUE(error);
  EXPECT_THAT((*error)["d"]["message"].get<std::string>(), ::testing::StartsWith("Game audio did not start: "));
  for (int i = 0; i < 2; ++i) {
    auto stats = h->until("stats", 2s);
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["d"]["game_audio"], false);
    EXPECT_GT((*stats)["d"]["fps"].get<double>(), 10.0);
  }
  stopAndExpectEnded(*h);
  EXPECT_THAT(h->log(), HasSubstr("live: game audio did not start; video only"));
}

TEST_F(LiveProcess, ARealWindowIsStreamedByItsIdFromSources) {
  media::x11::testing::TestWindow window(stand.x.display(), {.title = "Orvel live test window",
                                                      .width = 640,
                                                      .height = 360,
                                                      .paintHz = 30});
  ChildProcess sources({.argv = {ORVEL_STREAM_BINARY, "sources", "--app-pid", "0"},
                        .env = {{"DISPLAY", stand.x.display()}},
                        .pipeStdin = false});
  auto line = sources.readLine(20s);
  ASSERT_TRUE(line);
  std::string id;
  std::int64_t width = 0;
  std::int64_t height = 0;
  const Json list = Json::parse(*line);
  for (const auto& source : list["sources"]) {
    if (source["title"] == "Orvel live test window") {
      id = source["id"];
      width = source["width"];
      height = source["height"];
    }
  }
  ASSERT_FALSE(id.empty()) << *line;
  auto h = helper();
  auto v = viewer();
  start(*h, id);
  v->follow(8s, [&] { return v->pictures().size() >= 30; });
  const auto pictures = v->pictures();
  ASSERT_GE(pictures.size(), 30u);
  EXPECT_EQ(pictures.back().picture.width, width & ~1);
  EXPECT_EQ(pictures.back().picture.height, height & ~1);
  stopAndExpectEnded(*h);
}

// A still window that turns white for 100 ms once a second (a paused game, a menu): every flash
// reaches the viewer, and so does the still picture after it. A stream of a unit or two a
// second once lost the first packet of every unit at the viewer (declared lost before it was
// due), and nothing after the first change decoded.
TEST_F(LiveProcess, AStillWindowThatFlashesReachesTheViewerFlashByFlash) {
  media::x11::testing::TestWindow window(
      stand.x.display(), {.title = "Paused game", .width = 640, .height = 360, .scene = "flash"});
  auto h = helper();
  auto v = viewer();
  // OpenH264 makes nothing of a repeated still picture, so the stream is as sparse as it gets.
  h->start(stand.room.url(), stand.tokens.streamer, "w:" + std::to_string(window.id()), 30, 4000,
           false, "auto");
  ASSERT_TRUE(h->until("state", 20s, "live")) << h->log();
  const auto shown = Clock::now();
  v->follow(6s);
  int flashes = 0;
  int returns = 0;
  bool white = false;
  for (const auto& d : v->pictures()) {
    const bool now = d.picture.luma > 200;
    flashes += now && !white;
    returns += white && !now;
    white = now;
  }
  // One a second; the first may come before the viewer has its first picture.
  EXPECT_GE(flashes,
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - shown).count()) -
                2);
  EXPECT_GE(returns, flashes - 1) << "the still picture after each flash";
  stopAndExpectEnded(*h);
}

// A room server that takes the connection and never answers the join: the stream fails after
// the 20 s limit (in real time).
TEST_F(LiveProcess, AJoinThatNeverAnswersFailsAfterTwentySeconds) {
  stand.room.control("hold_joins", R"({"hold":true})");
  auto h = helper();
  h->start(stand.room.url(), stand.tokens.streamer, "test:320x180:noise", 30, 2000, false);
  ASSERT_TRUE(h->until("state", 10s, "starting"));
  const auto began = Clock::now();
  auto ended = h->until("state", 30s, "ended");
  ASSERT_TRUE(ended) << h->log();
  EXPECT_EQ((*ended)["d"]["reason"], "failed: joining the stream room took too long");
  const auto took = Clock::now() - began;
  EXPECT_GT(took, 19s);
  EXPECT_LT(took, 24s);
  EXPECT_EQ(h->wait(5s), 0);
}

// Leaving the room tells what it did: the tracks unpublished and the room closed, or that the
// room was already gone and nothing could be unpublished.
TEST(LiveLeave, LeavingTellsWhatWasDone) {
  rtc::test_support::RoomServerProcess room;
  auto joined = rtc::test_support::join(room, "leave", "streamer");
  ASSERT_TRUE(joined.room);
  auto source = rtc::bridge::VideoTrackSource::create({320, 180}, true);
  auto published = joined.room->publishTrack(
      rtc::localVideoTrack("screen", source),
      rtc::TrackPublishOptions{.video_encoding = rtc::VideoEncoding{1'000'000, 30},
                               .source = static_cast<int>(rtc::TrackSource::screen_share),
                               .video_encoder_backend = rtc::kEncoderBackendPreencoded},
      10s);
  ASSERT_TRUE(std::holds_alternative<rtc::LocalTrackPublication>(published));
  const auto sid = std::get<rtc::LocalTrackPublication>(published).sid;
  auto outcome = leaveStreamRoom(*joined.room, sid, std::nullopt, Clock::now() + 3s);
  EXPECT_EQ(outcome.video, "unpublished");
  EXPECT_EQ(outcome.gameAudio, "none");
  EXPECT_TRUE(outcome.closed);

  auto gone = rtc::test_support::join(room, "leave", "second");
  ASSERT_TRUE(gone.room);
  gone.room->close();
  for (int i = 0; i < 300 && gone.room->connected(); ++i) std::this_thread::sleep_for(10ms);
  outcome = leaveStreamRoom(*gone.room, "TR_video", "TR_audio", Clock::now() + 3s);
  EXPECT_EQ(outcome.video, "not unpublished: the room is gone");
  EXPECT_EQ(outcome.gameAudio, "not unpublished: the room is gone");
  EXPECT_TRUE(outcome.closed);
}

}  // namespace
}  // namespace orvel::helper::live::testing
