// The viewer window's update function driven by scripted messages on a fake clock: the lines it
// writes to the app, the commands it sends to the session, and the window tasks it asks for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/lines/line_writer.hpp"
#include "helper/watch/viewer_state.hpp"

namespace orvel::helper::watch {
namespace {

using namespace std::chrono_literals;
namespace vm = viewer_message;

// Stands in for everything around the update function. The links handed over in open() write into
// the fields here, so a test sends messages and then reads `lines`, `commands` and `watchdogs`.
// `state` is null until open() is called. `now`, `real` and `monitors` are read at each call of
// their link, so a test can change them while the viewer runs.
class Viewer : public ::testing::Test {
public:
  Instant now{};
  std::vector<std::string> lines;
  std::vector<WatchCommand> commands;
  int watchdogs = 0;
  std::vector<std::pair<int, int>> monitors{{0, 0}};  // top-left corners of 1920 × 1080 monitors
  // Declared before `state`, which is given a plain pointer to it, so that at the end of a test it
  // is destroyed after the viewer.
  std::unique_ptr<WatchLines> sink;
  std::shared_ptr<media::PictureSlot> slot = std::make_shared<media::PictureSlot>();
  std::shared_ptr<ReceiveStats> receive = std::make_shared<ReceiveStats>();
  std::shared_ptr<SoundControl> sound = std::make_shared<SoundControl>();
  std::unique_ptr<ViewerState> state;
  std::uint64_t serial = 0;
  std::optional<WindowGeometry> real;  // where the window system says the window is

  // May be called again within a test for a fresh viewer. The clock, the collected lines and
  // commands, the picture slot and the sound control carry over, so a test that counts them must
  // clear them itself.
  void open(ViewerStart start = {"alice", "Test", std::nullopt, 1.0f, false, true}) {
    sink = std::make_unique<WatchLines>(
        [this](const proto::FromWatch& line) { lines.push_back(orvel::helper::lines::writeFromWatch(line)); });
    ViewerLinks links;
    links.now = [this] { return now; };
    links.slot = slot;
    links.receive = receive;
    links.sound = sound;
    links.command = [this](WatchCommand c) { commands.push_back(c); };
    links.lines = sink.get();
    links.onMonitor = [this](std::int32_t x, std::int32_t y) {
      for (auto [mx, my] : monitors) {
        // The right and bottom edges are outside: on the first monitor x = 1919 is on it and x =
        // 1920 is not.
        if (x >= mx && x < mx + 1920 && y >= my && y < my + 1080) return true;
      }
      return false;
    };
    links.startWatchdog = [this] { ++watchdogs; };
    links.geometry = [this] { return real; };
    links.keepAwakeEnabled = false;
    state = std::make_unique<ViewerState>(std::move(start), std::move(links));
  }
  std::vector<WindowTask> send(ViewerMessage message) { return viewerUpdate(*state, message); }
  std::vector<WindowTask> app(AppCommand command) { return send(vm::App{std::move(command)}); }
  std::vector<WindowTask> event(WatchEvent e) { return send(vm::Session{std::move(e)}); }
  // A decoded picture published and its event handled at `now`.
  void picture(std::uint32_t w = 1280, std::uint32_t h = 720) {
    auto frame = std::make_shared<media::DecodedFrame>();
    frame->width = w;
    frame->height = h;
    // A new generation for each call, so that no two pictures pass for the same one.
    frame->generation = ++serial;
    frame->pixels = media::Nv12Pixels{std::make_shared<const media::Bytes>(w * h, 60),
                                      std::make_shared<const media::Bytes>(w * ((h + 1) / 2), 128)};
    // Published before the event is sent, so that the picture is already in the slot when the
    // update function hears of it.
    media::publishPicture(*slot, frame);
    send(vm::Decoder{DecoderEvent{now, DecoderEvent::Kind::picture, StreamCodecKind::h264, DecoderKind::gpu}});
  }
  // Ticks every 100 ms until `until`.
  std::vector<WindowTask> tickUntil(Instant until) {
    std::vector<WindowTask> tasks;
    // Whole steps only: a rest shorter than 100 ms is not ticked and `now` stops before `until`.
    // From 0, a target of 250 ms gives ticks at 100 and 200.
    while (now + 100ms <= until) {
      now += 100ms;
      auto t = send(vm::Tick{});
      tasks.insert(tasks.end(), t.begin(), t.end());
    }
    return tasks;
  }
  std::vector<std::string> closedLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(R"("t":"closed")") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Gives the two answers a real window would: its id, then its scale. The tasks they cause are
  // thrown away, so a test about those tasks sends the messages itself.
  void knowWindow(float scale = 1.0f) {
    send(vm::WindowKnown{7});
    send(vm::ScaleFactor{scale});
  }
};

// Each case brings a fresh viewer into one phase, closes it one way and then tries to provoke more
// output. One closing line, one Close command and one watchdog must be all that comes of it.
TEST_F(Viewer, ACloseGivesTheReasonOfItsPhaseOnceAndNothingAfterIt) {
  struct Case {
    const char* name;
    std::function<void(Viewer&)> into;
    ViewerMessage close;
    const char* reason;
  };
  // The viewer's own ways of closing take their reason from the phase: "user" while connecting or
  // showing, "no_picture" when the stream does not arrive, "failed" after an error. Messages from
  // the app's side carry their own reason, so AppGone gives "stop" even though the stream had
  // already been marked as ended.
  const std::vector<Case> cases{
      {"connecting", [](Viewer&) {}, vm::StopWatching{}, "user"},
      {"showing", [](Viewer& v) { v.picture(); }, vm::Window{window_event::CloseRequested{}}, "user"},
      {"not reaching",
       [](Viewer& v) {
         v.event(watch_event::Joined{});
         // Long enough for both waits of 8 s, the one before the resubscribe and the one after it,
         // with a second to spare.
         v.tickUntil(v.now + 17s);
       },
       vm::StopWatching{}, "no_picture"},
      {"cannot decode",
       [](Viewer& v) { v.send(vm::Decoder{DecoderEvent{v.now, DecoderEvent::Kind::cannotDecode}}); },
       vm::StopWatching{}, "failed"},
      {"connection lost", [](Viewer& v) { v.event(watch_event::RoomEnded{false}); }, vm::Pressed{}, "failed"},
      {"could not join", [](Viewer& v) { v.event(watch_event::JoinFailed{"x"}); }, vm::StopWatching{}, "failed"},
      {"app stop", [](Viewer&) {}, vm::App{shell::watch_command::Stop{}}, "stop"},
      {"app gone while over", [](Viewer& v) { v.app(shell::watch_command::Ended{}); }, vm::App{shell::AppGone{}}, "stop"},
      {"end of input", [](Viewer&) {}, vm::App{shell::watch_command::Eof{}}, "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one fixture object, so what the case before left behind is cleared; the
    // clock simply runs on.
    lines.clear();
    commands.clear();
    watchdogs = 0;
    open();
    c.into(*this);
    auto tasks = send(c.close);
    EXPECT_THAT(tasks, ::testing::Contains(WindowTask{window_task::Close{}}));
    // A second close of any kind changes nothing.
    EXPECT_TRUE(send(vm::App{shell::watch_command::Stop{}}).empty());
    // A volume release, two seconds of ticks and a net event each write a line in an open viewer;
    // after the close they must not, which the check on the last line proves.
    send(vm::VolumeReleased{});
    tickUntil(now + 2s);
    event(watch_event::Net{});
    EXPECT_EQ(closedLines(), (std::vector<std::string>{std::string(R"({"t":"closed","d":{"reason":")") + c.reason + "\"}}"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), closedLines().back());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), WatchCommand::Close), 1);
    EXPECT_EQ(watchdogs, 1);
  }
}

TEST_F(Viewer, TheStreamEndedClosesFourSecondsLaterWithTheFirstReason) {
  open();
  picture();
  event(watch_event::RoomEnded{true});
  app(shell::watch_command::Ended{});  // the first marking wins
  EXPECT_EQ(phaseText(*state), "stream ended");
  // The limit is tested from both sides: 39 ticks reach 3.9 s and leave the window open, and the
  // next one, at exactly 4 s, closes it.
  tickUntil(now + 3900ms);
  EXPECT_TRUE(closedLines().empty());
  auto tasks = tickUntil(now + 100ms);
  EXPECT_THAT(tasks, ::testing::ElementsAre(WindowTask{window_task::Close{}}));
  EXPECT_EQ(closedLines(), (std::vector<std::string>{R"({"t":"closed","d":{"reason":"ended"}})"}));
}

TEST_F(Viewer, NoPictureForEightSecondsResubscribesOnceThenGivesUpAndAPictureComesBack) {
  open();
  event(watch_event::Joined{});
  // 7.9 s is one tick short of the limit, so nothing may have been asked for yet.
  tickUntil(now + 7900ms);
  EXPECT_TRUE(commands.empty());
  tickUntil(now + 100ms);
  EXPECT_EQ(commands, std::vector<WatchCommand>{WatchCommand::RequestPicture});
  // The second wait runs from here: at 15.9 s on the test's clock the viewer is still connecting,
  // at 16 s it gives up.
  event(watch_event::PictureRequestHandled{});
  tickUntil(now + 7900ms);
  EXPECT_EQ(state->phase, ViewerPhase::Connecting);
  tickUntil(now + 100ms);
  EXPECT_EQ(state->phase, ViewerPhase::NotReaching);
  EXPECT_EQ(phaseText(*state), "The stream is not reaching you");
  // Giving up sends no second request; the count is still the one from the first wait.
  EXPECT_EQ(commands.size(), 1u);
  picture();
  EXPECT_EQ(state->phase, ViewerPhase::Showing);
  // A new gap gets its own single resubscribe, counted from the last picture.
  tickUntil(now + 8s);
  EXPECT_EQ(commands.size(), 2u);
}

TEST_F(Viewer, StatusLinesCarryTheRatesMeasuredBetweenPictures) {
  open();
  // The first status line comes after a full second. With no picture decoded, the codec is null
  // and the decoder is left out.
  tickUntil(now + 1s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"t":"status","d":{"width":0,"height":0,"fps":0.0,"kbps":0,"codec":null,"frames":0,"freezes":0}})");
  // Ten pictures 100 ms apart, then one after a gap of 400 ms: one freeze.
  for (int i = 0; i < 10; ++i) {
    picture();
    // Ten times 12500 bytes are 125000 bytes, a million bits; over the second between the two
    // status lines that makes the 1000 kbps expected below.
    receive->bytes += 12500;
    now += 100ms;
  }
  // Takes back the loop's last step, so that the gap counts from the tenth picture at 1.9 s and
  // the eleventh comes at 2.3 s.
  now -= 100ms;
  now += 400ms;
  picture();
  lines.clear();
  // The clock goes back to 2 s so that the status covers exactly one second of bytes. The frame
  // rate comes from the pictures' own times instead: ten gaps over 1.3 s are 7.7 fps, shown as 8
  // in the stats line.
  now = Instant{} + 2s;
  send(vm::Tick{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"t":"status","d":{"width":1280,"height":720,"fps":7.7,"kbps":1000,"codec":"h264","frames":11,"freezes":1,"decoder":"gpu"}})");
  EXPECT_EQ(statsLine(*state), "1280\u00D7720 \u00B7 8 fps \u00B7 1.0 Mbps \u00B7 H.264");
  // A second without pictures: 0 fps.
  lines.clear();
  tickUntil(now + 1s);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("fps":0.0,"kbps":0)"));
}

TEST_F(Viewer, TheRememberedPlaceIsUsedOnlyOnAMonitorAndFullscreenAfterIt) {
  open({"alice", "", proto::WindowRect{300, 150, 1280, 720}, 5.0f, true, false});
  // The volume of 5 it was started with is held to the limit of 2.
  EXPECT_EQ(sound->volume(), 2.0f);
  EXPECT_EQ(viewerTitle(*state), "alice");
  EXPECT_EQ(send(vm::WindowKnown{7}), std::vector<WindowTask>{window_task::AskScale{}});
  auto tasks = send(vm::ScaleFactor{1.5f});
  ASSERT_EQ(tasks.size(), 3u);
  // The remembered place is in physical pixels and the tasks are in logical ones: at a scale of
  // 1.5, (300, 150) becomes (200, 100) and 1280 × 720 becomes 853.33 × 480. This is why nothing is
  // moved before the scale is known. Fullscreen comes last, after the window has its place.
  EXPECT_EQ(tasks[0], WindowTask{(window_task::Move{200, 100})});
  const auto& size = std::get<window_task::Resize>(tasks[1]);
  EXPECT_NEAR(size.width, 853.33f, 0.01f);
  EXPECT_EQ(size.height, 480.0f);
  EXPECT_EQ(tasks[2], WindowTask{window_task::SetMode{true}});

  // (-40, 10) is looked up at (8, 58): on the monitor. Off every monitor: left where it opened.
  open({"", "", proto::WindowRect{-40, 10, 800, 600}, 1.0f, false, false});
  EXPECT_EQ(viewerTitle(*state), "Orvel stream");
  send(vm::WindowKnown{7});
  // Move and Resize, with no SetMode as this start is not fullscreen.
  EXPECT_EQ(send(vm::ScaleFactor{1.0f}).size(), 2u);
  open({"alice", "T", proto::WindowRect{-1000, 10, 800, 600}, 1.0f, false, false});
  EXPECT_EQ(viewerTitle(*state), "alice \u00B7 T");
  send(vm::WindowKnown{7});
  // Here x is looked up at -1000 + 48 = -952, which no monitor covers, so the remembered size is
  // not used either.
  EXPECT_TRUE(send(vm::ScaleFactor{1.0f}).empty());
}

TEST_F(Viewer, MovesAreReportedInPhysicalPixelsAndNotWhileFullscreen) {
  open();
  knowWindow(1.25f);
  // Scaled by 1.25 and rounded: 100.4 gives 125.5 and so 126, 50.5 gives 63.125 and so 63.
  send(vm::Window{window_event::Moved{{100.4f, 50.5f}}});
  tickUntil(now + 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"t":"window","d":{"rect":{"x":126,"y":63,"width":1400,"height":875}}})");
  send(vm::ToggleFullscreen{});
  send(vm::Window{window_event::Moved{{0, 0}}});
  lines.clear();
  tickUntil(now + 1s);
  // Just the status line: the move to (0, 0) is held back while fullscreen, but it is remembered
  // and comes out after Escape.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(send(vm::Escape{}), std::vector<WindowTask>{window_task::SetMode{false}});
  lines.clear();
  tickUntil(now + 1s);
  EXPECT_EQ(lines[1], R"({"t":"window","d":{"rect":{"x":0,"y":0,"width":1400,"height":875}}})");
}

std::vector<std::string> windowLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(R"("t":"window")") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(Viewer, TheWindowLineSaysWhereTheWindowSettledNotWhatTheToolkitLastSaid) {
  open();
  knowWindow();
  // A window manager put the window elsewhere than the toolkit's notice says.
  real = WindowGeometry{{200, 150}, {900, 600}};
  // The toolkit says (240, 75) while `real` says (200, 150); the line must carry the second.
  send(vm::Window{window_event::Moved{{240, 75}}});
  tickUntil(now + 1s);
  EXPECT_TRUE(windowLines(lines).empty()) << "one status to see it settle";
  tickUntil(now + 1s);
  EXPECT_EQ(windowLines(lines),
            std::vector<std::string>{R"({"t":"window","d":{"rect":{"x":200,"y":150,"width":900,"height":600}}})"});

  // Fullscreen and back: while the window manager still shows the screen's size, nothing.
  lines.clear();
  send(vm::ToggleFullscreen{});
  real = WindowGeometry{{0, 0}, {1920, 1080}};
  send(vm::Window{window_event::Resized{{1920, 1080}}});
  tickUntil(now + 2s);
  send(vm::Escape{});
  // One status passes while the window system still shows the whole screen, and that size must not
  // be saved as the window's.
  tickUntil(now + 1s);
  real = WindowGeometry{{200, 150}, {900, 600}};
  // Three more statuses pass, yet one line is expected: a settled place is written once and not
  // repeated.
  tickUntil(now + 3s);
  EXPECT_EQ(windowLines(lines),
            std::vector<std::string>{R"({"t":"window","d":{"rect":{"x":200,"y":150,"width":900,"height":600}}})"});
}

TEST_F(Viewer, ADoublePressTogglesFullscreenAndAPressClosesOnlyOnceOver) {
  open();
  knowWindow();
  EXPECT_TRUE(send(vm::Pressed{}).empty());
  now += 399ms;
  EXPECT_EQ(send(vm::Pressed{}), std::vector<WindowTask>{window_task::SetMode{true}});
  now += 100ms;  // a third press starts a new pair
  EXPECT_TRUE(send(vm::Pressed{}).empty());
  // Exactly 400 ms after the third press is too late for a pair, where 399 ms was still in time.
  now += 400ms;
  EXPECT_TRUE(send(vm::Pressed{}).empty());
  EXPECT_TRUE(state->fullscreen);
  EXPECT_TRUE(closedLines().empty());
  app(shell::watch_command::Ended{});
  // The clock has not moved since the last press, so this would be a double press; once the stream
  // is over it closes the window instead of toggling.
  EXPECT_EQ(send(vm::Pressed{}), std::vector<WindowTask>{window_task::Close{}});
  EXPECT_EQ(closedLines(), (std::vector<std::string>{R"({"t":"closed","d":{"reason":"ended"}})"}));
}

TEST_F(Viewer, NetLinesCarryTheWindowsWorstLagAndVolumeLinesTheSlider) {
  open();
  const auto handed = now;
  // The picture was handed over 35 ms before the window handles it, and that is the lag the next
  // net line reports.
  now += 35ms;
  send(vm::Decoder{DecoderEvent{handed, DecoderEvent::Kind::picture, StreamCodecKind::h264, DecoderKind::cpu}});
  NetFigures f;
  f.packets = 900;
  f.nacks = 3;
  f.jitterMs = 1.5f;
  f.route = "host";
  f.afterGap = 2;
  event(watch_event::Net{f});
  EXPECT_EQ(lines.back(),
            R"({"t":"net","d":{"packets":900,"lost":0,"nacks":3,"plis":0,"jitter_ms":1.5,"route":"host","after_gap":2,"window_lag_ms":35,"window_handle_ms":0}})");
  event(watch_event::Net{f});
  // Writing a net line starts the worst lag afresh, so with no picture in between the next one
  // says 0.
  EXPECT_THAT(lines.back(), ::testing::HasSubstr(R"("window_lag_ms":0)"));
  // The slider counts in percent and takes effect at once; the line for the app is checked after
  // the release.
  send(vm::VolumeChanged{35});
  EXPECT_EQ(sound->volume(), 0.35f);
  send(vm::VolumeReleased{});
  EXPECT_EQ(lines.back(), R"({"t":"volume","d":{"volume":0.35}})");
  app(shell::watch_command::Prefs{false, 3.5f});
  EXPECT_EQ(sound->volume(), 2.0f);
  EXPECT_FALSE(state->statsShown);
  send(vm::ToggleMute{});
  // Muting shows in the gain, the figure the sound output multiplies by.
  EXPECT_EQ(sound->gain(), 0.0f);
  // The decoder's keyframe asks all go to the session, which thins them.
  send(vm::Decoder{DecoderEvent{now, DecoderEvent::Kind::needsKeyframe}});
  send(vm::Decoder{DecoderEvent{now, DecoderEvent::Kind::needsKeyframe}});
  EXPECT_EQ(std::count(commands.begin(), commands.end(), WatchCommand::RequestKeyframe), 2);
}

TEST(ViewerText, TimeWatchedAndPhaseWords) {
  EXPECT_EQ(timeWatched(7s), "0:07");
  EXPECT_EQ(timeWatched(725s), "12:05");
  // Minutes run on past the hour: 4500 s are 75 minutes, not 1:15:00. The negative time below
  // shows as zero.
  EXPECT_EQ(timeWatched(4500s), "75:00");
  EXPECT_EQ(timeWatched(-1s), "0:00");
}

}  // namespace
}  // namespace orvel::helper::watch
