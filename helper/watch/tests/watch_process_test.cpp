// The real `orvel-stream watch` beside a real `orvel-stream live` in one stream room, both driven on
// their standard input as the app drives them, with everything around them real: a private Xvfb
// with Mesa's software GL, the stand-in room and Orvel servers, coturn for the relay case. Inside
// a network namespace with only loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include "helper/watch/tests/watch_stand.hpp"
#include "helper/watch/tests/window_shot.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/image.hpp"
#include "rtc/network_loop.hpp"

namespace orvel::helper::watch::testing {
namespace {

using live::testing::LiveHelper;
using live::testing::LiveStand;
using ::testing::HasSubstr;

class WatchProcess : public ::testing::Test {
 protected:
  LiveStand stand;

  std::unique_ptr<LiveHelper> goLive(const std::string& source = "test:1280x720:sync") {
    auto live = std::make_unique<LiveHelper>(stand.x.display(), stand.app.pid());
    live->start(stand.room.url(), stand.tokens.streamer, source, 30, 3000, true);
    EXPECT_TRUE(live->until("state", 20s, "live"));
    return live;
  }
  std::unique_ptr<WatchHelper> watch(std::map<std::string, std::optional<std::string>> env = {}) {
    auto w = std::make_unique<WatchHelper>(stand.x.display(), stand.app.pid(), std::move(env));
    w->hello(stand.room.url(), stand.tokens.viewer);
    return w;
  }
  // The stop: `closed` "stop" as the last line, exit 0.
  void stopAndExpectClosed(WatchHelper& w, const std::string& reason = "stop") {
    w.stop();
    auto closed = w.until("closed", 4s);
    ASSERT_TRUE(closed) << w.log();
    EXPECT_EQ((*closed)["d"]["reason"], reason);
    EXPECT_EQ(w.wait(4s), 0);
    w.drain(200ms);
    EXPECT_EQ(w.lines().back()["t"], "closed");
    EXPECT_EQ(w.count("closed"), 1u);
  }
};

TEST_F(WatchProcess, PicturesAtTheLiveSizeGameSoundWithItsClicksSyncMarksAndNetFigures) {
  auto live = goLive();
  SoundServer sound;
  sound.record();
  auto w = watch({{"SDL_AUDIODRIVER", "pulseaudio"},
                  {"PULSE_SERVER", sound.address()},
                  {"ORVEL_DEV_STREAM_SYNC_MARKS", "1"}});

  // Pictures at the live size, decoded and counted in the status lines.
  auto shown = w->until("status", 20s, [](const Json& d) { return d["width"] == 1280 && d["frames"] > 10; });
  ASSERT_TRUE(shown) << w->log();
  EXPECT_EQ((*shown)["d"]["height"], 720);
  EXPECT_EQ((*shown)["d"]["codec"], "h264");
  EXPECT_GT((*shown)["d"]["kbps"].get<int>(), 0);

  // Two net lines 10 s apart, with packets over the host route.
  auto first = w->until("net", 12s, [](const Json& d) { return d["packets"] > 0; });
  ASSERT_TRUE(first);
  const auto firstAt = Clock::now();
  auto second = w->until("net", 12s);
  ASSERT_TRUE(second);
  EXPECT_NEAR(std::chrono::duration<double>(Clock::now() - firstAt).count(), 10.0, 1.0);
  for (const auto* net : {&*first, &*second}) {
    SCOPED_TRACE(net->dump());
    EXPECT_GT((*net)["d"]["packets"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*net)["d"]["route"], "host");
    EXPECT_FALSE((*net)["d"].contains("relay"));
    EXPECT_GT((*net)["d"].value("rtt_ms", 0.0), 0.0);
  }

  stopAndExpectClosed(*w);
  live->stop();
  const auto log = w->log();
  EXPECT_THAT(log, HasSubstr("watch: sync marks on"));
  EXPECT_THAT(log, HasSubstr("watch: game audio output open channels=2"));
  EXPECT_THAT(log, HasSubstr("watch: sync mark mark=1 audio_after_video_ms="));
  EXPECT_THAT(log, HasSubstr("watch: first picture"));

  // The sound that reached the output: a 2 kHz click every 2 s.
  sound.stopRecording();
  const auto onsets = clickOnsets(sound.recording());
  // The output may drop a late block to catch up on a loaded machine, which moves one click;
  // most of them keep the beat.
  ASSERT_GE(onsets.size(), 5u) << log;
  std::size_t onBeat = 0;
  std::string intervals;
  for (std::size_t i = 1; i < onsets.size(); ++i) {
    const double interval = static_cast<double>(onsets[i] - onsets[i - 1]) / 48000.0;
    onBeat += std::abs(interval - 2.0) <= 0.15;
    intervals += std::to_string(interval) + " ";
  }
  EXPECT_GE(onBeat * 3, (onsets.size() - 1) * 2) << intervals;
}

// Runs a command with the stand's display; its standard output.
std::string run(const std::string& display, std::vector<std::string> argv) {
  ChildProcess p({.argv = std::move(argv), .env = {{"DISPLAY", display}}, .pipeStdin = false});
  auto out = p.readAll(10s).value_or("");
  p.wait(5s);
  return out;
}

// The viewer window's id as xdotool names it; empty when there is none.
std::string viewerWindow(const std::string& display) {
  const auto found = run(display, {"/usr/bin/xdotool", "search", "--name", "alice"});
  return found.substr(0, found.find('\n'));
}

TEST_F(WatchProcess, TheWindowShowsTheTitleAndThePictureAndClosesForTheUser) {
  auto live = goLive("test:1280x720:sync");
  auto w = watch();
  ASSERT_TRUE(w->until("status", 40s, [](const Json& d) { return d["frames"] > 20; })) << w->log();
  const auto id = viewerWindow(stand.x.display());
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(run(stand.x.display(), {"/usr/bin/xprop", "-id", id, "_NET_WM_NAME"}),
              HasSubstr("\"alice \u00B7 Test\""));
  if (const char* shot = std::getenv("ORVEL_WATCH_SCREENSHOT")) {
    const auto window = static_cast<std::uint32_t>(std::stoul(id));
    const auto failed = saveWindowPng(stand.x.display(), window, shot);
    EXPECT_FALSE(failed) << "no picture of the viewer window at " << shot << ": " << *failed;
  }
  // No window manager here to carry a title-bar close: the user presses "Stop watching", at the
  // right end of the bottom bar.
  run(stand.x.display(), {"/usr/bin/xdotool", "mousemove", "--window", id, "1060", "677", "click", "1"});
  auto closed = w->until("closed", 4s);
  ASSERT_TRUE(closed) << w->log();
  EXPECT_EQ((*closed)["d"]["reason"], "user");
  EXPECT_EQ(w->wait(4s), 0);
  w->drain(200ms);
  EXPECT_EQ(w->lines().back()["t"], "closed");
}

// The window's place and size on the screen as the window manager keeps it (its inner area).
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.x << "," << g.y << " " << g.width << "x" << g.height;
}
std::optional<Geometry> geometryOf(const std::string& display, const std::string& id) {
  const auto text = run(display, {"/usr/bin/xwininfo", "-id", id});
  std::smatch m;
  if (!std::regex_search(text, m,
                         std::regex("Absolute upper-left X:\\s+(-?\\d+)\\s+Absolute upper-left Y:\\s+(-?\\d+)"
                                    "[\\s\\S]*Width:\\s+(\\d+)\\s+Height:\\s+(\\d+)"))) {
    return std::nullopt;
  }
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}
Geometry geometryOf(const Json& windowLine) {
  const auto& r = windowLine["d"]["rect"];
  return {r["x"].get<int>(), r["y"].get<int>(), r["width"].get<int>(), r["height"].get<int>()};
}

// A small window manager on the stand's display, as a desktop has one.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display)
      : process_(ChildProcess::Options{.argv = {"/usr/bin/openbox", "--sm-disable"},
                                       .env = {{"DISPLAY", display}},
                                       .pipeStdin = false,
                                       .captureStderr = true}) {
    for (int i = 0; i < 100; ++i) {
      if (run(display, {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  ChildProcess process_;
};

TEST_F(WatchProcess, UnderAWindowManagerTheWindowLineSaysWhereTheWindowReallyIs) {
  WindowManager wm(stand.x.display());
  auto live = goLive("test:320x180:noise");
  WatchHelper w(stand.x.display(), stand.app.pid());
  w.send(WatchHelper::helloLine(stand.room.url(), stand.tokens.viewer, "Test",
                                Json{{"x", 200}, {"y", 150}, {"width", 900}, {"height", 600}}));
  ASSERT_TRUE(w.until("status", 20s, [](const Json& d) { return d["frames"] > 0; })) << w.log();
  const auto id = viewerWindow(stand.x.display());
  ASSERT_FALSE(id.empty());
  // The remembered place is where the window stands.
  EXPECT_EQ(geometryOf(stand.x.display(), id), (Geometry{200, 150, 900, 600}));

  // Moved by the user: the line says the new place (after the one for the remembered place).
  w.until("never", 2500ms);
  run(stand.x.display(), {"/usr/bin/xdotool", "windowmove", "--sync", id, "320", "240"});
  auto moved = w.until("window", 5s);
  ASSERT_TRUE(moved) << w.log();
  const auto real = geometryOf(stand.x.display(), id);
  ASSERT_TRUE(real);
  EXPECT_EQ(geometryOf(*moved), *real);

  // Fullscreen and back: the windowed place and size again, not the screen's.
  run(stand.x.display(), {"/usr/bin/xdotool", "mousemove", "--window", id, "450", "300", "click", "--repeat", "2",
                          "--delay", "80", "1"});
  std::this_thread::sleep_for(1s);
  run(stand.x.display(), {"/usr/bin/xdotool", "key", "--window", id, "Escape"});
  std::this_thread::sleep_for(1500ms);
  const auto after = geometryOf(stand.x.display(), id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, 900);
  EXPECT_EQ(after->height, 600);
  const auto lines = w.lines();
  w.drain(300ms);
  for (std::size_t i = lines.size(); i < w.lines().size(); ++i) {
    if (w.lines()[i]["t"] == "window") {
      EXPECT_EQ(geometryOf(w.lines()[i]), *after) << w.lines()[i].dump();
    }
  }
  stopAndExpectClosed(w);
}

// Pixels of the live badge's red in the window's top-left corner.
std::size_t badgeRed(const std::string& display, std::uint32_t window) {
  auto conn = media::x11::Connection::open(display.c_str());
  if (!conn) return 0;
  const auto image = media::x11::readWindow(*conn, window);
  if (!image) return 0;
  std::size_t red = 0;
  for (std::uint32_t y = 0; y < std::min<std::uint32_t>(40, image->height); ++y) {
    for (std::uint32_t x = 0; x < std::min<std::uint32_t>(160, image->width); ++x) {
      const auto* p = &image->bgrx[4 * (static_cast<std::size_t>(y) * image->width + x)];
      red += p[2] > 200 && p[1] < 150 && p[0] < 150;
    }
  }
  return red;
}

TEST_F(WatchProcess, AnEndedStreamDropsTheLiveBadgeForItsWords) {
  auto live = goLive("test:640x360:noise");
  auto w = watch();
  ASSERT_TRUE(w->until("status", 20s, [](const Json& d) { return d["frames"] > 5; })) << w->log();
  const auto id = viewerWindow(stand.x.display());
  ASSERT_FALSE(id.empty());
  const auto window = static_cast<std::uint32_t>(std::stoul(id));
  EXPECT_GT(badgeRed(stand.x.display(), window), 20u) << "the red dot and LIVE while it runs";
  w->send(Json{{"t", "ended"}});
  // The badge is dozens of pixels; a loaded machine may take a while to paint the ended view.
  std::size_t red = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if ((red = badgeRed(stand.x.display(), window)) <= 2) break;
  }
  EXPECT_LE(red, 2u) << "no LIVE beside \"stream ended\"";
  if (const char* shot = std::getenv("ORVEL_WATCH_SCREENSHOT_ENDED")) {
    const auto failed = saveWindowPng(stand.x.display(), window, shot);
    EXPECT_FALSE(failed) << *failed;
  }
  auto closed = w->until("closed", 6s);
  ASSERT_TRUE(closed) << w->log();
  EXPECT_EQ((*closed)["d"]["reason"], "ended");
}

TEST_F(WatchProcess, TheRoomDeletedEndsTheWatchAboutFourSecondsLater) {
  auto live = goLive("test:320x180:noise");
  auto w = watch();
  ASSERT_TRUE(w->until("status", 20s, [](const Json& d) { return d["frames"] > 0; })) << w->log();
  const auto deleted = Clock::now();
  stand.room.control("delete_room", Json{{"room", stand.tokens.room}}.dump());
  auto closed = w->until("closed", 8s);
  ASSERT_TRUE(closed) << w->log();
  const double after = std::chrono::duration<double>(Clock::now() - deleted).count();
  EXPECT_EQ((*closed)["d"]["reason"], "ended");
  EXPECT_NEAR(after, 4.0, 0.7);
  EXPECT_EQ(w->wait(4s), 0);
  EXPECT_THAT(w->log(), HasSubstr("watch: disconnected reason=RoomDeleted"));
}

TEST_F(WatchProcess, EndOfInputBeforeHelloWritesOneClosedEof) {
  WatchHelper w(stand.x.display(), stand.app.pid());
  w.closeInput();
  EXPECT_EQ(w.wait(3s), 0);
  w.drain(200ms);
  ASSERT_EQ(w.lines().size(), 1u);
  EXPECT_EQ(w.lines()[0], (Json{{"t", "closed"}, {"d", {{"reason", "eof"}}}}));
}

// coturn on loopback with one long-term user; ended with the test.
class TurnServer {
 public:
  explicit TurnServer(int port)
      : port_(port),
        process_(ChildProcess::Options{
            .argv = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                     "--listening-port=" + std::to_string(port), "--relay-ip=127.0.0.1", "--lt-cred-mech",
                     "--user=orvel:relay-secret", "--realm=orvel.test", "--no-cli", "--no-tls", "--no-dtls",
                     "--allow-loopback-peers", "--min-port=49200", "--max-port=49400", "--no-stdout-log",
                     "--log-file=/dev/null"},
            .pipeStdin = false}) {}
  // Whether its UDP port shows in the kernel's table.
  bool waitListening(std::chrono::milliseconds limit) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port_);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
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
  ChildProcess process_;
};

TEST_F(WatchProcess, RelayOnlyGoesThroughTheTurnServer) {
  TurnServer turn(3479);
  ASSERT_TRUE(turn.waitListening(5s)) << "coturn did not start";
  auto live = goLive("test:320x180:noise");
  auto w = watch({{"ORVEL_STREAM_ICE", "turn:127.0.0.1:3479?user=orvel&pass=relay-secret"},
                  {"ORVEL_STREAM_FORCE_RELAY", "1"}});
  auto net = w->until("net", 25s, [](const Json& d) { return d["packets"] > 0; });
  ASSERT_TRUE(net) << w->log();
  EXPECT_EQ((*net)["d"]["route"], "relay");
  stopAndExpectClosed(*w);
}

TEST_F(WatchProcess, WithFivePercentLossRepairsAreAskedForAndThePictureGoesOn) {
  auto live = goLive("test:640x360:noise");
  stand.room.control("media", R"({"drop":0.05})");
  auto w = watch();
  ASSERT_TRUE(w->until("status", 20s, [](const Json& d) { return d["frames"] > 0; })) << w->log();
  std::uint64_t nacks = 0;
  for (int i = 0; i < 2 && nacks == 0; ++i) {
    auto net = w->until("net", 12s);
    ASSERT_TRUE(net);
    nacks += (*net)["d"]["nacks"].get<std::uint64_t>();
  }
  EXPECT_GT(nacks, 0u);
  // The picture keeps coming under loss.
  auto status = w->until("status", 3s);
  ASSERT_TRUE(status);
  EXPECT_GT((*status)["d"]["fps"].get<double>(), 5.0);
  const auto framesUnderLoss = (*status)["d"]["frames"].get<std::uint64_t>();
  stand.room.control("media", R"({"drop":0})");
  auto later = w->until("status", 4s, [&](const Json& d) { return d["frames"] > framesUnderLoss + 30; });
  EXPECT_TRUE(later);
  stopAndExpectClosed(*w);
}

TEST_F(WatchProcess, ABogusSoundDriverLeavesTheVideoGoing) {
  auto live = goLive("test:320x180:sync");
  auto w = watch({{"SDL_AUDIODRIVER", "bogus"}});
  auto first = w->until("status", 20s, [](const Json& d) { return d["frames"] > 0; });
  ASSERT_TRUE(first) << w->log();
  auto later = w->until("status", 4s, [&](const Json& d) { return d["frames"] > (*first)["d"]["frames"].get<int>() + 20; });
  EXPECT_TRUE(later);
  stopAndExpectClosed(*w);
  // Either the driver refused at once or, on a busy machine, the audio owner ran out of time: both
  // leave the stream without sound.
  EXPECT_THAT(w->log(), HasSubstr("watch: game audio has nothing to play through error="));
}

TEST_F(WatchProcess, AViewersTokenCannotPublish) {
  auto live = goLive("test:320x180:noise");
  {
    live::testing::Viewer viewer(stand.room.url(), stand.tokens.viewer);
    ASSERT_TRUE(viewer.joined());
    auto source = std::make_shared<rtc::NativeAudioSource>();
    rtc::TrackPublishOptions options;
    options.source = static_cast<int>(rtc::TrackSource::screen_share_audio);
    // The room says no at once, with its reason; a publish that only ran out of time would not.
    const auto asked = Clock::now();
    auto published =
        viewer.room().publishTrack(rtc::localAudioTrack("game-audio", source), options, 5s);
    ASSERT_TRUE(std::holds_alternative<std::string>(published));
    EXPECT_THAT(std::get<std::string>(published),
                HasSubstr("could not publish: the server refused the track: not allowed to publish"));
    EXPECT_LT(Clock::now() - asked, 4s);
  }
  // The room's leave runs on the network thread: it ends before the process does (a publisher
  // connection torn down while the process exits would meet the crypto library already gone).
  const auto left = Clock::now() + 10s;
  while ((rtc::liveRoomCount() > 0 || rtc::NetworkLoop::running()) && Clock::now() < left)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rtc::liveRoomCount(), 0);
  EXPECT_FALSE(rtc::NetworkLoop::running());
}

}  // namespace
}  // namespace orvel::helper::watch::testing
