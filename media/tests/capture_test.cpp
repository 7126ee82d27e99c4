// Capture against a private Xvfb and windows of the test-window program: pictures at the
// window's paint rate with its colours, a covered window read whole, textures that follow the
// window's size, the pointer, monitors, and the closed notices.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "media/capture.hpp"
#include "media/capture_fit.hpp"
#include "media/capture_watch.hpp"
#include "media/test_window_source.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using x11::testing::TestWindow;
using x11::testing::XvfbServer;

std::uint32_t pixelAt(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const BgraTexture& t = *frame.texture;
  const std::uint8_t* p = t.pixels.data() + std::size_t{y} * t.stride + std::size_t{x} * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Pixels of the content area that differ from `colour`.
std::size_t pixelsOtherThan(const CapturedFrame& frame, std::uint32_t colour) {
  std::size_t other = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) other += pixelAt(frame, x, y) != colour;
  }
  return other;
}

class CaptureTest : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<WindowCapture> capture;
    base::Receiver<CapturedFrame> frames;
    base::Receiver<CaptureClosed> closed;
  };

  Running start(const CaptureTarget& target, std::uint32_t rate = 60) {
    auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(2);
    auto [closedTx, closedRx] = base::makeChannel<CaptureClosed>();
    auto capture = startWindowCapture(target, rate, std::move(frameTx), std::move(closedTx),
                                      {.display = server_.display()});
    if (!capture) ADD_FAILURE() << capture.error();
    return {capture ? capture.take() : nullptr, std::move(frameRx), std::move(closedRx)};
  }

  TestWindow window(TestWindow::Options o) { return TestWindow(server_.display(), std::move(o)); }

  // The newest picture that arrives within `limit` after the ones already queued.
  static std::optional<CapturedFrame> freshFrame(base::Receiver<CapturedFrame>& frames,
                                                 std::chrono::milliseconds limit = 5s) {
    while (frames.tryRecv()) {
    }
    return frames.recvFor(limit);
  }

  XvfbServer server_{1280, 800};
};

TEST_F(CaptureTest, PicturesComeAtThePaintRateWithThePaintedColour) {
  TestWindow painted = window(
      {.title = "Painted", .x = 40, .y = 30, .width = 320, .height = 240, .colours = "3366CC",
       .paintHz = 30});
  auto run = start(CaptureTarget::window(painted.id()));
  ASSERT_TRUE(run.capture);
  EXPECT_EQ(run.capture->width(), 320u);
  EXPECT_EQ(run.capture->height(), 240u);

  // Settle on the first picture, then count over two seconds.
  ASSERT_TRUE(run.frames.recvFor(5s));
  const auto& stats = *run.capture->stats();
  const auto paintsBefore = painted.paints();
  const auto arrivedBefore = stats.arrived.load();
  std::size_t received = 0;
  std::size_t wrongPixels = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = run.frames.recvFor(100ms);
    if (!frame) continue;
    ++received;
    ASSERT_TRUE(frame->texture);
    EXPECT_EQ(frame->texture->width, 320u);
    EXPECT_EQ(frame->texture->height, 240u);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    wrongPixels += pixelsOtherThan(*frame, 0x3366CC);
  }
  const auto paintsAfter = painted.paints();
  ASSERT_TRUE(paintsBefore && paintsAfter);
  const long paints = *paintsAfter - *paintsBefore;
  const auto arrived = static_cast<long>(stats.arrived.load() - arrivedBefore);
  EXPECT_GT(paints, 30);
  // One picture per paint: a picture never comes without one, and few paints are missed (two
  // paints that land before the capture has read the first make one picture).
  EXPECT_LE(arrived, paints + 2);
  EXPECT_GE(arrived, paints * 2 / 3);
  EXPECT_LE(stats.delivered.load(), stats.arrived.load());
  EXPECT_GE(received, static_cast<std::size_t>(paints) * 2 / 3);
  EXPECT_EQ(wrongPixels, 0u);
  EXPECT_GT(stats.delay_sum_us.load(), 0u);
  EXPECT_GE(stats.delay_max_us.load() * stats.arrived.load(), stats.delay_sum_us.load());
}

TEST_F(CaptureTest, ACoveredWindowIsCapturedWhole) {
  TestWindow below = window(
      {.title = "Below", .x = 100, .y = 100, .width = 300, .height = 200, .colours = "CC2020"});
  TestWindow above = window(
      {.title = "Above", .x = 150, .y = 150, .width = 400, .height = 300, .colours = "20CC20"});
  auto run = start(CaptureTarget::window(below.id()));
  ASSERT_TRUE(run.capture);
  // The first picture can be read before the window has repainted the part that the
  // redirection found covered; its repaint must then come through whole. Read from the
  // screen, the covered part would never be the window's own.
  std::size_t other = 0;
  int pictures = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = run.frames.recvFor(100ms);
    if (!frame) continue;
    ++pictures;
    other = pixelsOtherThan(*frame, 0xCC2020);
    if (other == 0) break;
  }
  ASSERT_GT(pictures, 0);
  EXPECT_EQ(other, 0u);
}

TEST_F(CaptureTest, TheTexturesFollowAResizedWindowOnceItsSizeHolds) {
  TestWindow resized = window(
      {.title = "Resized", .width = 320, .height = 240, .colours = "808080", .paintHz = 30});
  auto run = start(CaptureTarget::window(resized.id()));
  ASSERT_TRUE(run.capture);
  ASSERT_TRUE(run.frames.recvFor(5s));

  // Smaller, wider, taller and back: each size ends up in textures of its own, filled whole.
  // Until then pictures come in the old textures, the content fitted in with black around it,
  // and tell the whole texture as their size.
  for (const auto& [w, h] : {std::pair{160u, 120u}, {640u, 240u}, {320u, 480u}, {320u, 240u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ASSERT_TRUE(resized.command("resize " + std::to_string(w) + " " + std::to_string(h)));
    std::optional<CapturedFrame> frame;
    for (int i = 0; i < 100; ++i) {
      frame = freshFrame(run.frames);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, frame->texture->width);
      EXPECT_EQ(frame->height, frame->texture->height);
      if (frame->texture->width == w && frame->texture->height == h) break;
    }
    ASSERT_EQ(frame->texture->width, w);
    ASSERT_EQ(frame->texture->height, h);
    EXPECT_EQ(pixelsOtherThan(*frame, 0x808080), 0u);
  }
  EXPECT_EQ(run.capture->width(), 320u) << "the size the capture started with";
}

TEST_F(CaptureTest, AWindowDraggedLargerGetsOneNewSizeNotOneAPicture) {
  TestWindow dragged =
      window({.title = "Dragged", .width = 320, .height = 240, .colours = "406080", .paintHz = 60});
  auto run = start(CaptureTarget::window(dragged.id()));
  ASSERT_TRUE(run.capture);
  ASSERT_TRUE(run.frames.recvFor(5s));
  for (int step = 1; step <= 8; ++step) {
    ASSERT_TRUE(dragged.command("resize " + std::to_string(320 + step * 10) + " " +
                                std::to_string(240 + step * 10)));
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> sizes;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = run.frames.recvFor(100ms);
    if (!frame) continue;
    sizes.emplace(frame->texture->width, frame->texture->height);
    if (frame->texture->width == 400) break;
  }
  EXPECT_EQ(sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}, {400, 320}}));
}

TEST_F(CaptureTest, AMonitorIsReadFromTheScreenWithThePointerWhenAsked) {
  TestWindow shown = window(
      {.title = "Shown", .x = 200, .y = 100, .width = 200, .height = 200, .colours = "2040A0"});
  auto conn = x11::Connection::open(server_.display().c_str());
  ASSERT_TRUE(conn);
  const auto monitors = x11::monitors(*conn);
  ASSERT_FALSE(monitors.empty());
  auto run = start(CaptureTarget::monitor(monitors.front().name));
  ASSERT_TRUE(run.capture);
  EXPECT_EQ(run.capture->width(), static_cast<std::uint32_t>(monitors.front().rect.width()));
  EXPECT_EQ(run.capture->height(), static_cast<std::uint32_t>(monitors.front().rect.height()));
  auto frame = run.frames.recvFor(5s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixelAt(*frame, 250, 150), 0x2040A0u);
  EXPECT_EQ(pixelAt(*frame, 10, 10), 0u);  // Xvfb's black root

  // The pointer over the window shows up in the pictures only once switched on.
  xcb_warp_pointer(conn->get(), XCB_NONE, conn->root(), 0, 0, 0, 0, 300, 200);
  conn->sync();
  auto inArea = [](const CapturedFrame& f) {
    std::size_t other = 0;
    for (std::uint32_t y = 190; y < 230; ++y) {
      for (std::uint32_t x = 290; x < 330; ++x) other += pixelAt(f, x, y) != 0x2040A0;
    }
    return other;
  };
  ASSERT_TRUE(shown.command("title repaint"));
  auto without = freshFrame(run.frames, 1s);
  if (without) {
    EXPECT_EQ(inArea(*without), 0u);
  }
  ASSERT_TRUE(run.capture->setCursorCapture(true));
  xcb_warp_pointer(conn->get(), XCB_NONE, conn->root(), 0, 0, 0, 0, 301, 201);
  conn->sync();
  std::optional<CapturedFrame> with;
  for (int i = 0; i < 20 && !(with && inArea(*with) > 0); ++i) with = freshFrame(run.frames, 1s);
  ASSERT_TRUE(with);
  EXPECT_GT(inArea(*with), 0u);
}

TEST_F(CaptureTest, AFullChannelDropsPicturesAndTheCaptureNeverWaits) {
  TestWindow painted = window({.title = "Busy", .width = 64, .height = 64, .paintHz = 60});
  auto run = start(CaptureTarget::window(painted.id()));
  ASSERT_TRUE(run.capture);
  const auto& stats = *run.capture->stats();
  for (int i = 0; i < 100 && stats.arrived.load() < 10; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(stats.arrived.load(), 10u);
  EXPECT_EQ(stats.delivered.load(), 2u);
}

TEST_F(CaptureTest, ClosingTheWindowGivesANoticeWithinHalfASecond) {
  TestWindow closing = window({.title = "Closing", .width = 100, .height = 100});
  auto run = start(CaptureTarget::window(closing.id()));
  ASSERT_TRUE(run.capture);
  ASSERT_TRUE(run.frames.recvFor(5s));
  closing.close();
  EXPECT_TRUE(run.closed.recvFor(500ms));
  // The watch may add its own notice; the owner acts on the first. Closing the session ends
  // both channels.
  run.capture->closeCaptureSession();
  while (run.closed.recvFor(1s)) {
  }
  while (run.frames.recvFor(1s)) {
  }
  SUCCEED();
}

TEST_F(CaptureTest, UnknownSourcesAreRefused) {
  auto attempt = [&](const CaptureTarget& target) {
    auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(2);
    auto [closedTx, closedRx] = base::makeChannel<CaptureClosed>();
    return startWindowCapture(target, 60, std::move(frameTx), std::move(closedTx),
                              {.display = server_.display()});
  };
  auto noWindow = attempt(CaptureTarget::window(0x7FFFFF));
  ASSERT_FALSE(noWindow);
  EXPECT_EQ(noWindow.error(), "GetGeometry: no such window");
  auto noMonitor = attempt(CaptureTarget::monitor(0x7FFF));
  ASSERT_FALSE(noMonitor);
  EXPECT_EQ(noMonitor.error(), "CreateForMonitor: no such monitor");
}

TEST_F(CaptureTest, TheTestSourceWindowPaintsItsColoursAndIsCapturedLikeAnyWindow) {
  auto source = openTestWindowCapture(160, 120, server_.display());
  ASSERT_TRUE(source) << source.error();
  auto run = start(CaptureTarget::window(source.value()->window()));
  ASSERT_TRUE(run.capture);
  std::set<std::uint32_t> painted;
  for (std::uint32_t n = 0; n < 20'000; ++n) painted.insert(testWindowPixel(n));
  for (int i = 0; i < 5; ++i) {
    auto frame = freshFrame(run.frames);
    ASSERT_TRUE(frame);
    const std::uint32_t colour = pixelAt(*frame, 0, 0);
    EXPECT_TRUE(painted.count(colour)) << std::hex << colour;
    EXPECT_EQ(pixelsOtherThan(*frame, colour), 0u);
  }
  EXPECT_EQ(testWindowPixel(0), 0u);
  EXPECT_EQ(testWindowPixel(1), 0xEF1E00u) << "7919 is 0x001EEF as 0x00BBGGRR";
  run.capture->closeCaptureSession();
  source.value().reset();
}

TEST_F(CaptureTest, ThePaintLoopFillsAWindowFromItsCallback) {
  TestWindow canvas = window({.title = "Canvas", .width = 200, .height = 100, .colours = "000000"});
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> paints{0};
  std::thread painter([&] {
    driveTestWindow(server_.display(), canvas.id(), 200, 100, stop, paints,
                    [](std::uint32_t* pixels, std::size_t count, std::uint32_t width, std::uint32_t) {
                      for (std::size_t i = 0; i < count; ++i) {
                        pixels[i] = (i % width) < width / 2 ? 0x00FF00u : 0x0000FFu;
                      }
                    });
  });
  auto run = start(CaptureTarget::window(canvas.id()));
  ASSERT_TRUE(run.capture);
  std::optional<CapturedFrame> frame;
  for (int i = 0; i < 50 && !(frame && pixelAt(*frame, 150, 50) == 0x0000FFu); ++i) frame = freshFrame(run.frames);
  stop = true;
  painter.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixelAt(*frame, 10, 10), 0x00FF00u);
  EXPECT_EQ(pixelAt(*frame, 150, 50), 0x0000FFu);
  EXPECT_GT(paints.load(), 0u);
}

// The watch runs on a fake clock against a real window that the script minimises and restores
// at given moments.
class MinimisedWatchTest : public CaptureTest {
 protected:
  // Runs the watch for up to `until` of fake time; gives how many notices it sent.
  int watchWith(TestWindow& watched, std::map<int, std::string> script, int untilMs) {
    auto conn = x11::Connection::open(server_.display().c_str());
    EXPECT_TRUE(conn);
    const auto origin = std::chrono::steady_clock::time_point{};
    int nowMs = 0;
    std::atomic<bool> stop{false};
    auto act = [&] {
      for (auto it = script.begin(); it != script.end() && it->first <= nowMs;) {
        EXPECT_TRUE(watched.command(it->second));
        it = script.erase(it);
      }
    };
    act();
    CaptureWatchHooks hooks{
        .look = [&] { return lookAtCapturedWindow(*conn, watched.id()); },
        .now = [&] { return origin + std::chrono::milliseconds(nowMs); },
        .sleep =
            [&](std::chrono::milliseconds period) {
              nowMs += static_cast<int>(period.count());
              act();
              if (nowMs >= untilMs) stop = true;
            }};
    auto [tx, rx] = base::makeChannel<CaptureClosed>();
    watchCapturedWindow(hooks, stop, tx);
    tx.reset();
    // What the script still had to do, so the next run starts from a shown window.
    nowMs = 1 << 30;
    act();
    int notices = 0;
    while (rx.recvFor(0ms)) ++notices;
    return notices;
  }
};

TEST_F(MinimisedWatchTest, MinimisedForTwoSecondsIsClosedAndForLessItIsNot) {
  TestWindow game = window({.title = "Game", .width = 100, .height = 100});
  EXPECT_EQ(watchWith(game, {{500, "iconify"}, {2400, "restore"}}, 6000), 0)
      << "minimised 1.9 s";
  EXPECT_EQ(watchWith(game, {{500, "iconify"}, {2700, "restore"}}, 6000), 1)
      << "minimised 2.2 s";
  EXPECT_EQ(watchWith(game, {{500, "iconify"}, {2400, "restore"}, {3000, "iconify"},
                             {4900, "restore"}},
                      8000),
            0)
      << "two spells of 1.9 s";
}

TEST_F(MinimisedWatchTest, AWindowThatIsGoneGivesOneNotice) {
  TestWindow game = window({.title = "Game", .width = 100, .height = 100});
  game.close();
  EXPECT_EQ(watchWith(game, {}, 3000), 1);
}

TEST(CaptureFit, ContentLandsTopLeftOrIsScaledDownToFit) {
  struct Case {
    ContentSize content, pool, fitted;
  };
  for (const Case& c : {
           Case{{320, 240}, {320, 240}, {320, 240}},
           Case{{100, 50}, {320, 240}, {100, 50}},
           Case{{640, 480}, {320, 240}, {320, 240}},
           Case{{640, 240}, {320, 240}, {320, 120}},
           Case{{320, 480}, {320, 240}, {160, 240}},
           Case{{1921, 1081}, {1920, 1080}, {1919, 1080}},
           Case{{10000, 1}, {320, 240}, {320, 1}},
           Case{{0, 100}, {320, 240}, {0, 0}},
       }) {
    EXPECT_EQ(fittedSize(c.content, c.pool), c.fitted)
        << c.content.width << "x" << c.content.height;
  }
}

TEST(CaptureFit, PaddingIsBlackAndTheRestIsTheSource) {
  auto texture = BgraTexture::make(8, 6);
  std::fill(texture->pixels.begin(), texture->pixels.end(), 0xAB);
  std::vector<std::uint8_t> source(4 * 5 * 3, 0x11);
  const ContentSize area = fitIntoTexture(source.data(), 4 * 5, {5, 3}, *texture);
  EXPECT_EQ(area, (ContentSize{5, 3}));
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::uint8_t expected = x < 5 && y < 3 ? 0x11 : 0x00;
      EXPECT_EQ(texture->pixels[y * texture->stride + x * 4], expected) << x << "," << y;
    }
  }
}

TEST(CaptureClock, DelaysAndIntervalsInTheirUnits) {
  EXPECT_EQ(minUpdateInterval(0), 0);
  EXPECT_EQ(minUpdateInterval(60), 166'666);
  EXPECT_EQ(arrivalDelayUs(1'000, 1'019), 1u);
  EXPECT_EQ(arrivalDelayUs(1'000, 900), 0u);
  CaptureStats stats;
  stats.noteArrival(5);
  stats.noteArrival(3);
  EXPECT_EQ(stats.arrived.load(), 2u);
  EXPECT_EQ(stats.delay_sum_us.load(), 8u);
  EXPECT_EQ(stats.delay_max_us.load(), 5u);
}

// A source painting at 60 Hz (±1.5 ms) or 120 Hz into a capture at 60 a second: the capture
// takes a picture when one was painted and the rate allows it, at the next whole millisecond
// (its wait is in milliseconds); a paint while one waits replaces it. A 60 Hz source whose
// paints come just before the rate's pace (12 ms before it) is read at its paints within a
// second, not 12 ms late for good; a faster one is held to the rate, give or take its leeway.
TEST(CaptureClock, ASixtyHertzSourceGetsEveryPictureThroughAtOnceAndAFasterOneTheRate) {
  struct Case {
    std::int64_t paintEvery;
    int paints;
    std::int64_t firstAllowed;
    int least, most;
    std::int64_t longestWait;  // after the first second; negative: not weighed
  };
  const std::int64_t spacing = minUpdateInterval(60);
  const Case cases[] = {
      {166'667, 600, 0, 599, 600, 10'000},
      {166'667, 600, 10'120'000, 599, 600, 10'000},
      {83'333, 1200, 0, 598, 611, -1},
  };
  for (const Case& c : cases) {
    std::int64_t allowed = c.firstAllowed;
    std::optional<std::int64_t> waiting;
    int pictures = 0;
    std::int64_t longest = 0;
    auto take = [&](std::int64_t at) {
      at = (at + 9'999) / 10'000 * 10'000;
      if (*waiting >= 20'000'000) longest = std::max(longest, at - *waiting);
      ++pictures;
      allowed = nextPictureAllowed(allowed, at, spacing);
      waiting.reset();
    };
    for (int i = 0; i < c.paints; ++i) {
      const std::int64_t paint = 10'000'000 + i * c.paintEvery + (i % 2 ? 15'000 : -15'000);
      if (waiting && allowed <= paint) take(std::max(*waiting, allowed));
      waiting = paint;
    }
    EXPECT_GE(pictures, c.least) << c.paintEvery << " from " << c.firstAllowed;
    EXPECT_LE(pictures, c.most) << c.paintEvery << " from " << c.firstAllowed;
    if (c.longestWait >= 0) {
      EXPECT_LE(longest, c.longestWait) << c.paintEvery << " from " << c.firstAllowed;
    }
  }
}

}  // namespace
}  // namespace orvel::media
