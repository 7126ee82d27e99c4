// The real `orvel-publish` against the stand-in room and Orvel servers on loopback, under a
// private Xvfb whose screen is 16:10 and painted white as a game would: a viewer in the room decodes what it sends.
// Inside a network namespace with only loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/publish/tests/publisher_stand.hpp"
#include "media/x11/testing/test_window.hpp"
#include "rtc/tests/private_sound_server.hpp"

namespace orvel::publish {
namespace {

using namespace std::chrono_literals;
using helper::live::testing::Clock;
using helper::live::testing::Json;
using helper::live::testing::Viewer;
using testing::PublisherProcess;
using testing::Stand;

// The window fills the 1280x800 screen, so the expected brightness can be worked out: at height
// 720 the picture is 1152 wide, nine tenths of the frame. White at luma 235 and bars at 16 give
// 0.9 × 235 + 0.1 × 16, about 213. Stretched, the mean would be 235, well outside the tolerance of
// 8.
TEST(PublisherProcess, AWideScreenArrivesAsSixteenByNineAtTheAskedSizeWithItsFigures) {
  Stand stand;
  // A white window over the whole screen that paints itself as often as a game would.
  media::x11::testing::TestWindow game(stand.x.display(), {.width = 1280,
                                                            .height = 800,
                                                            .colours = "FFFFFF",
                                                            .overrideRedirect = true,
                                                            .paintHz = 60});
  PublisherProcess publisher(stand.x.display());
  ASSERT_TRUE(publisher.ready());
  ASSERT_TRUE(publisher.goLive(stand.room.url(), stand.tokens.streamer,
                               {{"fps", 60}, {"max_kbps", 3000}, {"max_height", 720}}))
      << publisher.finish();

  Viewer viewer(stand.room.url(), stand.tokens.viewer);
  ASSERT_TRUE(viewer.joined());
  // Ten pictures first, so that joining and the wait for a keyframe do not count against the rate
  // measured below.
  viewer.follow(20s, [&] { return viewer.pictures().size() >= 10; });
  ASSERT_GE(viewer.pictures().size(), 10u) << publisher.finish();
  const auto from = viewer.pictures().size();
  const auto began = Clock::now();
  viewer.follow(2s);
  // The rate is taken over the time that really passed, since follow() may run somewhat longer
  // than the two seconds asked for.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const auto pictures = viewer.pictures();
  EXPECT_EQ(viewer.countPictures(1280, 720), pictures.size()) << "every frame 1280 × 720";
  const double fps = static_cast<double>(pictures.size() - from) / seconds;
  EXPECT_LE(fps, 33.0) << "at most 30 fps";
  EXPECT_GE(fps, 10.0) << "a screen that changes is sent at its rate, not once a second";
  // A white 16:10 screen kept in shape covers 1152 of the 1280 columns; stretched it would fill
  // them all (luma 235).
  EXPECT_NEAR(pictures.back().picture.luma, 213.0, 8.0) << "black bars on both sides";

  // The figures of every second: 0 kbps at the first sample, the rate from the second on.
  std::vector<Json> stats;
  // goLive() read no further than the "live" line, so the stats lines sent while the viewer was
  // watching are still waiting and the first one read here is the first sample.
  while (stats.size() < 3) {
    auto line = publisher.until("stats", 5s);
    ASSERT_TRUE(line) << publisher.finish();
    stats.push_back((*line)["d"]);
  }
  EXPECT_EQ(stats[0]["kbps"], 0);
  // The third sample is used because it has an earlier byte count to subtract; the first has none
  // and must be 0.
  EXPECT_GT(stats[2]["kbps"].get<int>(), 0);
  for (const auto& s : stats) {
    EXPECT_EQ(s["codec"], "h264");
    EXPECT_EQ(s["width"], 1280);
    EXPECT_EQ(s["height"], 720);
    EXPECT_EQ(s["target_kbps"], 3000);
    EXPECT_EQ(s["keyframes"], 0);
    EXPECT_EQ(s["game_audio"], false);
  }
  // One second's count swings with the timer; the viewer above shows the ceiling.
  EXPECT_GT(stats[2]["fps"].get<double>(), 10.0);

  // Sent before the stop on the same input, so it is handled while the stream is live. It must
  // change nothing and leave only the diagnostic line checked below.
  publisher.line({{"t", "quality"}, {"d", {{"quality", {{"fps", 15}, {"max_kbps", 500}}}}}});
  publisher.line({{"t", "stop"}});
  // The "live" state was already consumed by goLive(), so the next state line is the one the stop
  // causes.
  const auto ended = publisher.until("state", 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["d"]["state"], "ended");
  EXPECT_FALSE((*ended)["d"].contains("reason")) << "a stop ends with no reason";
  // finish() also reads the lines still under way, so the count of states at the end of the test
  // covers the whole run.
  const std::string log = publisher.finish();
  EXPECT_NE(log.find("orvel stream: going live: 1280x720 at 30 fps, 3000 kbps, game sound off"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("orvel stream: screen share published"), std::string::npos);
  EXPECT_NE(log.find("orvel stream: quality not taken while live"), std::string::npos);
  EXPECT_NE(log.find("orvel stream: ended (asked)"), std::string::npos);
  EXPECT_EQ(publisher.count("state"), 2) << "live, then ended once";
}

TEST(PublisherProcess, WithASoundServerTheGameSoundIsTheScreenSharesAudio) {
  // Has to exist before the publisher is started, because a child gets its environment at the
  // moment it is created.
  rtc::test_support::PrivateSoundServer sound;  // named in PULSE_SERVER, which the child inherits
  if (!sound.running()) GTEST_SKIP() << "no pulseaudio here";
  Stand stand;
  PublisherProcess publisher(stand.x.display());
  ASSERT_TRUE(publisher.ready());
  ASSERT_TRUE(publisher.goLive(stand.room.url(), stand.tokens.streamer, {{"fps", 30}, {"max_kbps", 2000}}, true))
      << publisher.finish();
  // The first figures already carry the flag, so the sound was published by then, and the viewer
  // that joins afterwards finds both tracks in place without waiting.
  const auto stats = publisher.until("stats", 5s);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["d"]["game_audio"], true);

  Viewer viewer(stand.room.url(), stand.tokens.viewer);
  ASSERT_TRUE(viewer.joined());
  std::vector<rtc::TrackPublicationInfo> tracks;
  for (const auto& member : viewer.room().remoteParticipants())
    tracks.insert(tracks.end(), member.publications.begin(), member.publications.end());
  // Exactly two: a microphone track or a second video would fail here, before the kinds and
  // sources are checked.
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_TRUE(std::any_of(tracks.begin(), tracks.end(), [](const auto& t) {
    return t.kind == rtc::TrackKind::video && t.source == rtc::TrackSource::screen_share;
  }));
  EXPECT_TRUE(std::any_of(tracks.begin(), tracks.end(), [](const auto& t) {
    return t.kind == rtc::TrackKind::audio && t.source == rtc::TrackSource::screen_share_audio;
  }));
  publisher.line({{"t", "stop"}});
  const std::string log = publisher.finish();
  EXPECT_NE(log.find("orvel stream: game sound published"), std::string::npos) << log;
}

TEST(PublisherProcess, WithoutASoundServerItGoesLiveSilentAndALostRoomEndsIt) {
  Stand stand;
  // The path does not exist, so connecting to the sound server fails whatever runs on the machine.
  // The stream must still go live, with game_audio false in its figures although it was asked for.
  PublisherProcess publisher(stand.x.display(), {{"PULSE_SERVER", "unix:/nonexistent/pulse"}});
  ASSERT_TRUE(publisher.ready());
  ASSERT_TRUE(publisher.goLive(stand.room.url(), stand.tokens.streamer, {{"fps", 30}, {"max_kbps", 2000}}, true))
      << publisher.finish();
  const auto stats = publisher.until("stats", 5s);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["d"]["game_audio"], false);

  // Deleting the room on the server drops the publisher from outside. With no stop sent, the end
  // must carry the reason "lost", unlike an asked end, which carries none.
  stand.room.control("delete_room", Json{{"room", stand.tokens.room}}.dump());
  const auto ended = publisher.until("state", 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["d"]["state"], "ended");
  EXPECT_EQ((*ended)["d"]["reason"], "lost");
  const std::string log = publisher.finish();
  EXPECT_NE(log.find("orvel stream: game sound not published: GameSoundError"), std::string::npos)
      << log;
  EXPECT_NE(log.find("orvel stream: room disconnected: "), std::string::npos) << log;
  EXPECT_NE(log.find("orvel stream: ended (lost)"), std::string::npos) << log;
  EXPECT_EQ(publisher.count("error"), 0) << "a silent stream is no failure";
}

// The kernel completes the TCP handshake for a listening socket even though accept() is never
// called. The client is therefore connected but gets no reply to its WebSocket request, which
// holds the publisher in its connect for as long as the test needs.
TEST(PublisherProcess, AStopDuringTheConnectEndsOnceAndNeverGoesLive) {
  // A server that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length);
  // The port was left at 0 in the bind, so the kernel chose a free one; getsockname() reads it
  // back in network byte order.
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  media::x11::testing::XvfbServer x{640, 400};
  PublisherProcess publisher(x.display());
  ASSERT_TRUE(publisher.ready());
  publisher.start(url, "token", {{"fps", 30}, {"max_kbps", 2000}});
  // Silence for half a second shows that the connect has neither succeeded nor failed, so the stop
  // that follows really arrives in the middle of it.
  EXPECT_FALSE(publisher.next(500ms)) << "still connecting";
  publisher.line({{"t", "stop"}});
  const auto ended = publisher.until("state", 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["d"]["state"], "ended");
  EXPECT_FALSE((*ended)["d"].contains("reason"));
  // The abandoned connect may still unwind after the stop; its outcome must not add an error or a
  // second state.
  EXPECT_FALSE(publisher.next(1500ms)) << "nothing after the end";
  const std::string log = publisher.finish();
  EXPECT_EQ(publisher.count("state"), 1) << log;
  EXPECT_EQ(log.find("go live failed"), std::string::npos) << log;
  ::close(silent);
}

}  // namespace
}  // namespace orvel::publish
