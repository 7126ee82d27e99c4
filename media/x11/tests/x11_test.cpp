// The X11 layer against a private Xvfb and windows of the test-window program.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/composite.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/x11/connection.hpp"
#include "media/x11/image.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "media/x11/testwin/game_scene.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::media::x11 {
namespace {

using testing::TestWindow;
using testing::XvfbServer;

// Gives each test a server of its own and one connection to it, so the windows and root properties
// of one test do not reach another.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = Connection::open(server_.display().c_str());
    // A fatal failure here makes gtest skip the test body, which uses conn_ without checking it.
    ASSERT_TRUE(conn_);
  }

  TestWindow window(TestWindow::Options o) { return TestWindow(server_.display(), std::move(o)); }

  // The managed flag belongs to the same look at the server as the window list, so both go on to
  // windowFacts together.
  std::vector<WindowFacts> listed() {
    const TopLevels top = topLevelWindows(*conn_);
    return windowFacts(*conn_, top.windows, top.managed);
  }

  // The result points into `facts`, so that vector has to outlive it and stay unchanged. An id
  // that is not listed gives null.
  const WindowFacts* find(const std::vector<WindowFacts>& facts, xcb_window_t id) {
    auto it = std::find_if(facts.begin(), facts.end(),
                           [&](const WindowFacts& f) { return f.window == id; });
    return it == facts.end() ? nullptr : &*it;
  }

  // Pretends to be an EWMH window manager: a check window and a client list on the root.
  void pretendWindowManager(const std::vector<xcb_window_t>& stackingBottomFirst,
                            std::optional<xcb_window_t> active) {
    xcb_connection_t* c = conn_->get();
    const xcb_window_t check = xcb_generate_id(c);
    // An input-only window must have depth 0 and border width 0. It is not mapped; it only has to
    // exist, which it does until conn_ closes.
    xcb_create_window(c, 0, check, conn_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t checkAtom = conn_->atom(Atom::netSupportingWmCheck);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn_->root(), checkAtom, XCB_ATOM_WINDOW, 32, 1,
                        &check);
    // EWMH wants the property on the check window too, naming itself. A property left on the root
    // by a manager that has gone fails that second look.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, checkAtom, XCB_ATOM_WINDOW, 32, 1, &check);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn_->root(),
                        conn_->atom(Atom::netClientListStacking), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(stackingBottomFirst.size()),
                        stackingBottomFirst.data());
    // Without an active window the property is not written at all, which differs from writing
    // window 0.
    if (active) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn_->root(),
                          conn_->atom(Atom::netActiveWindow), XCB_ATOM_WINDOW, 32, 1, &*active);
    }
    conn_->sync();
  }

  static std::array<std::uint8_t, 3> pixelAt(const Image& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed, four bytes a pixel in the order B, G, R, X, and the result is R, G, B. In
    // an image 200 wide, (10, 50) starts at byte (50 * 200 + 10) * 4 = 40040. The point must lie
    // inside the image.
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.bgrx[at + 2], image.bgrx[at + 1], image.bgrx[at]};
  }

  // Declared before conn_, so that the connection closes before its server is stopped.
  XvfbServer server_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(X11Test, ListsWindowsTopFirstWithTitlesProcessesAndRectangles) {
  TestWindow lower = window({.title = "Lower", .x = 10, .y = 20});
  // The pid is made up, which shows that the property wins over the process that really owns the
  // window.
  TestWindow upper = window(
      {.title = "Ünïcode — title", .x = 700, .y = 30, .width = 300, .height = 200, .pid = 4242});
  TestWindow anonymous = window({.title = "No pid", .pid = 0});

  const auto facts = listed();
  const auto* l = find(facts, lower.id());
  const auto* u = find(facts, upper.id());
  const auto* a = find(facts, anonymous.id());
  ASSERT_TRUE(l && u && a);
  // The pointers all lead into one vector, so their distance from its start is the place in the
  // stacking order, 0 being the top.
  EXPECT_LT(a - facts.data(), u - facts.data()) << "the newest window is on top";
  EXPECT_LT(u - facts.data(), l - facts.data());

  EXPECT_EQ(l->title, "Lower");
  EXPECT_EQ(l->pid, static_cast<std::uint32_t>(lower.pid()));
  // Rect holds left, top, right and bottom: with the default size of 640 by 480 that is 10 + 640
  // and 20 + 480.
  EXPECT_EQ(l->rect, (Rect{10, 20, 650, 500}));
  EXPECT_TRUE(l->shown());
  EXPECT_FALSE(l->toolWindow());
  EXPECT_FALSE(l->decorated);
  EXPECT_EQ(u->title, "Ünïcode — title");
  EXPECT_EQ(u->pid, 4242u);
  EXPECT_EQ(u->rect, (Rect{700, 30, 1000, 230}));
  // Without _NET_WM_PID the X server names the process behind the window's client.
  EXPECT_EQ(a->pid, static_cast<std::uint32_t>(anonymous.pid()));
}

TEST_F(X11Test, ToolWindowsAndMinimisedWindows) {
  TestWindow utility = window({.title = "Palette", .type = "UTILITY"});
  // Override-redirect alone makes a tool window here; no type is set.
  TestWindow popup = window({.title = "Menu", .overrideRedirect = true});
  TestWindow plain = window({.title = "Plain", .type = "NORMAL"});
  TestWindow later = window({.title = "Later"});
  // The program answers once it has iconified the window, so the list below can be taken without
  // polling.
  ASSERT_TRUE(later.command("iconify"));

  const auto facts = listed();
  ASSERT_TRUE(find(facts, utility.id()) && find(facts, popup.id()) && find(facts, plain.id()));
  EXPECT_TRUE(find(facts, utility.id())->toolWindow());
  EXPECT_TRUE(find(facts, popup.id())->toolWindow());
  EXPECT_FALSE(find(facts, plain.id())->toolWindow());

  const auto* iconic = find(facts, later.id());
  ASSERT_TRUE(iconic);
  EXPECT_TRUE(iconic->shown()) << "a minimised window still belongs to the desktop";
  EXPECT_TRUE(iconic->iconic);
  EXPECT_FALSE(iconic->viewable);
  EXPECT_FALSE(readWindow(*conn_, later.id())) << "nothing to read while minimised";

  ASSERT_TRUE(later.command("restore"));
  // Facts are a snapshot, so the change shows only in a new list; `iconic` still points into the
  // old one.
  const auto restored = listed();
  ASSERT_TRUE(find(restored, later.id()));
  EXPECT_FALSE(find(restored, later.id())->iconic);
  EXPECT_TRUE(find(restored, later.id())->viewable);
}

TEST_F(X11Test, FollowsTheWindowManagersStackingOrderAndActiveWindow) {
  TestWindow a = window({.title = "A"});
  TestWindow b = window({.title = "B"});
  TestWindow c = window({.title = "C"});
  // Nothing has set the root's active-window property yet, so there is no answer to give.
  EXPECT_FALSE(activeWindow(*conn_));

  // The manager's list is the truth, also where it differs from the root's children.
  pretendWindowManager({b.id(), a.id()}, a.id());
  const TopLevels top = topLevelWindows(*conn_);
  EXPECT_TRUE(top.managed);
  // The list went in bottom first as B, A and comes back top first as A, B. C is the newest window
  // but stays out, since the manager does not name it.
  EXPECT_EQ(top.windows, (std::vector<xcb_window_t>{a.id(), b.id()}));
  EXPECT_EQ(activeWindow(*conn_), a.id());
}

TEST_F(X11Test, AClientListWithoutARunningWindowManagerIsIgnored) {
  TestWindow a = window({.title = "A"});
  // Only the list is set, with no check window to vouch for it. The id is arbitrary.
  const xcb_window_t stale = 12345;
  xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, conn_->root(),
                      conn_->atom(Atom::netClientListStacking), XCB_ATOM_WINDOW, 32, 1, &stale);
  conn_->sync();
  const TopLevels top = topLevelWindows(*conn_);
  EXPECT_FALSE(top.managed);
  // The property names just the stale id, so A can only have been found among the root's children.
  EXPECT_NE(std::find(top.windows.begin(), top.windows.end(), a.id()), top.windows.end());
}

TEST_F(X11Test, MonitorsFromRandr) {
  const auto listed = monitors(*conn_);
  ASSERT_EQ(listed.size(), 1u);
  // The size is the default of XvfbServer's constructor; changing it there changes the result
  // here.
  EXPECT_EQ(listed[0].rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_NE(listed[0].name, kWholeScreenMonitor) << "RandR names it";
  // Asserted, as the next line dereferences a second lookup of the same name.
  ASSERT_TRUE(findMonitor(*conn_, listed[0].name));
  EXPECT_EQ(findMonitor(*conn_, listed[0].name)->rect, listed[0].rect);
  EXPECT_FALSE(findMonitor(*conn_, 1)) << "no monitor of that name";
}

TEST(NearestMonitor, LargestShareThenClosest) {
  // The two monitors meet at x = 960. The second is the primary one, yet the tie below goes to the
  // first, so being primary does not decide.
  const std::vector<Monitor> two{{.name = 10, .rect = {0, 0, 960, 1080}},
                                 {.name = 11, .rect = {960, 0, 1920, 1080}, .primary = true}};
  EXPECT_EQ(nearestMonitor(two, Rect{1000, 10, 1100, 50})->name, 11u);
  // 60 columns lie left of 960 and 140 right of it.
  EXPECT_EQ(nearestMonitor(two, Rect{900, 10, 1100, 50})->name, 11u) << "more of it on the right";
  // 50 columns lie on each side, and an equal share does not displace the monitor found earlier.
  EXPECT_EQ(nearestMonitor(two, Rect{910, 10, 1010, 50})->name, 10u) << "same share: the first";
  // No overlap with either, so distance decides: the first monitor's corner at (0, 0) is nearer
  // than the second's at (960, 0).
  EXPECT_EQ(nearestMonitor(two, Rect{-500, -500, -400, -400})->name, 10u) << "the closest";
  // Also without overlap, 580 columns past the right edge of the second monitor.
  EXPECT_EQ(nearestMonitor(two, Rect{2500, 10, 2600, 50})->name, 11u);
  EXPECT_FALSE(nearestMonitor({}, Rect{0, 0, 10, 10}));
}

TEST_F(X11Test, ReadsWindowAndScreenPixels) {
  // Two colours share 200 columns. The samples sit near the outer ends, so they do not depend on
  // the exact column where the stripes meet.
  TestWindow striped = window({.title = "Stripes",
                               .x = 100,
                               .y = 100,
                               .width = 200,
                               .height = 100,
                               .colours = "ff0000,00ff00"});
  const auto image = readWindow(*conn_, striped.id());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(image->height, 100u);
  EXPECT_EQ(pixelAt(*image, 10, 50), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(pixelAt(*image, 190, 50), (std::array<std::uint8_t, 3>{0, 255, 0}));

  const auto screen = readScreen(*conn_, Rect{100, 100, 300, 200});
  ASSERT_TRUE(screen);
  // Nothing covers the window and the rectangle is exactly its area, so both ways of reading must
  // agree byte for byte, the unused fourth byte included.
  EXPECT_EQ(screen->bgrx, image->bgrx);
  // The rectangle sticks out by 80 columns and is refused as a whole, not cut to fit.
  EXPECT_FALSE(readScreen(*conn_, Rect{1900, 0, 2000, 10})) << "past the screen's edge";
}

TEST_F(X11Test, AWindowPartlyOffTheScreenIsReadWhole) {
  // 1820 + 200 = 2020, so the right 100 columns lie past the 1920 wide screen. Column 150 of the
  // window would be screen column 1970.
  TestWindow edge = window(
      {.title = "Edge", .x = 1820, .y = 0, .width = 200, .height = 100, .colours = "0000ff"});
  std::string note;
  const auto image = readWindow(*conn_, edge.id(), kWindowDrawLimit, &note);
  ASSERT_TRUE(image) << note;
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(pixelAt(*image, 50, 50), (std::array<std::uint8_t, 3>{0, 0, 255}));
  // Redirected while read, the window draws the part the screen does not hold.
  EXPECT_EQ(pixelAt(*image, 150, 50), (std::array<std::uint8_t, 3>{0, 0, 255})) << note;
  EXPECT_EQ(note, "");
}

TEST_F(X11Test, ACoveredWindowIsRedirectedWhileReadAndLeftAsItWas) {
  // Above starts at (100, 50) and hides Below from there to its right and bottom edges. Of the
  // samples, (20, 20) is in the open, while (120, 150) and (280, 150) are hidden, one in each
  // stripe.
  TestWindow below = window(
      {.title = "Below", .x = 0, .y = 0, .width = 300, .height = 200, .colours = "ff0000,0000ff"});
  TestWindow above = window(
      {.title = "Above", .x = 100, .y = 50, .width = 300, .height = 200, .colours = "00ff00"});
  std::string note;
  const auto image = readWindow(*conn_, below.id(), kWindowDrawLimit, &note);
  ASSERT_TRUE(image) << note;
  EXPECT_EQ(note, "");
  EXPECT_EQ(pixelAt(*image, 20, 20), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(pixelAt(*image, 120, 150), (std::array<std::uint8_t, 3>{255, 0, 0})) << "under Above";
  EXPECT_EQ(pixelAt(*image, 280, 150), (std::array<std::uint8_t, 3>{0, 0, 255})) << "under Above";
  // Afterwards the window is back on the screen as before: not redirected, and the screen
  // shows the window on top where they overlap.
  xcb_connection_t* c = conn_->get();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Composite gives a pixmap name only for a redirected window, so the error is the wanted outcome
  // here and proves that the redirection was undone.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, below.id(), pixmap));
  EXPECT_TRUE(error) << "still redirected";
  // The error was allocated by xcb and belongs to the caller; free() also takes the null of a
  // failed expectation.
  std::free(error);
  const auto screen = readScreen(*conn_, Rect{0, 0, 400, 250});
  ASSERT_TRUE(screen);
  // (200, 100) lies in the overlap and shows Above's green; (20, 20) lies outside it and shows
  // Below's red.
  EXPECT_EQ(pixelAt(*screen, 200, 100), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(pixelAt(*screen, 20, 20), (std::array<std::uint8_t, 3>{255, 0, 0}));
}

TEST(X11WithoutComposite, HiddenPartsOfAWindowReadBlack) {
  // This test starts its own server because the fixture's one has Composite, and an extension can
  // be turned off only at start.
  XvfbServer server(1920, 1080, {"-extension", "Composite"});
  auto conn = Connection::open(server.display().c_str());
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->hasComposite());
  TestWindow edge(
      server.display(),
      {.title = "Edge", .x = 1820, .y = 0, .width = 200, .height = 100, .colours = "0000ff"});
  const auto image = readWindow(*conn, edge.id());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200u);
  // The fixture's pixelAt is out of reach in a plain TEST, so this does the same for row 50.
  const auto at = [&](std::uint32_t x) {
    const std::size_t i = (std::size_t{50} * image->width + x) * 4;
    return std::array<std::uint8_t, 3>{image->bgrx[i + 2], image->bgrx[i + 1], image->bgrx[i]};
  };
  EXPECT_EQ(at(50), (std::array<std::uint8_t, 3>{0, 0, 255}));
  // The placement is that of the test with Composite, and column 150 is again past the screen's
  // edge. The read still succeeds at full width, with black where there is nothing to read.
  EXPECT_EQ(at(150), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST_F(X11Test, ACoveredWindowReadsRightWhereWindowsAreRedirected) {
  // What a compositing manager does: every top-level window drawn off the screen first.
  xcb_composite_redirect_subwindows(conn_->get(), conn_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // The windows come from other clients, so the redirect has to reach the server before they are
  // started.
  conn_->sync();
  TestWindow below =
      window({.title = "Below", .x = 0, .y = 0, .width = 200, .height = 100, .colours = "ff0000"});
  // Covers Below exactly, so red can come only from Below's own contents off the screen.
  TestWindow above =
      window({.title = "Above", .x = 0, .y = 0, .width = 200, .height = 100, .colours = "00ff00"});
  const auto image = readWindow(*conn_, below.id());
  ASSERT_TRUE(image);
  EXPECT_EQ(pixelAt(*image, 100, 50), (std::array<std::uint8_t, 3>{255, 0, 0}));
}

// The screen's pixels of a window at the top left as 0x00RRGGBB.
std::vector<std::uint32_t> shownPixels(const Image& image) {
  // The fourth byte is dropped and the top byte stays 0, as in the pictures GameScene paints, so
  // the two compare directly. Bytes 1E 50 C8 give 0x00C8501E.
  std::vector<std::uint32_t> out(image.bgrx.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (std::uint32_t{image.bgrx[4 * i + 2]} << 16) | (std::uint32_t{image.bgrx[4 * i + 1]} << 8) |
             image.bgrx[4 * i];
  }
  return out;
}

TEST_F(X11Test, TheGameWindowShowsExactlyTheFrameItsMarkNames) {
  constexpr int kW = 640;
  constexpr int kH = 360;
  // Seed and size must match the scene painted below. The default position of (0, 0) makes screen
  // coordinates equal to picture coordinates.
  TestWindow game = window({.title = "Game", .width = kW, .height = kH, .scene = "game", .seed = 7});
  const testwin::GameScene scene(7);
  std::vector<std::uint32_t> expected(static_cast<std::size_t>(kW) * kH);
  std::vector<std::uint32_t> seen;
  for (int look = 0; look < 2; ++look) {
    const auto image = readScreen(*conn_, Rect{0, 0, kW, kH});
    ASSERT_TRUE(image);
    const auto pixels = shownPixels(*image);
    // The mark tells which frame the look happened to catch, so the comparison needs no agreement
    // on time with the other process.
    const auto frame = testwin::readFrameMark(
        [&](int x, int y) { return testwin::pixelLuma(pixels[static_cast<std::size_t>(y) * kW + x]); }, 1.0);
    ASSERT_TRUE(frame);
    // paint() stamps the mark as well, so the whole picture has to match. The number read is the
    // frame itself only below 65536.
    scene.paint(*frame, kW, kH, expected);
    EXPECT_EQ(pixels, expected) << "frame " << *frame;
    seen.push_back(*frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_GT(seen[1], seen[0]) << "the scene moves on";
}

TEST_F(X11Test, TheFlashWindowIsStillAndTurnsWhiteOnceASecond) {
  constexpr int kW = 320;
  constexpr int kH = 200;
  TestWindow flash = window({.title = "Menu", .width = kW, .height = kH, .scene = "flash", .seed = 3});
  std::vector<std::uint32_t> still(static_cast<std::size_t>(kW) * kH);
  testwin::GameScene(3).paintStill(kW, kH, still);
  // The flash fills the whole window, with no mark or picture left in it.
  const std::vector<std::uint32_t> white(still.size(), 0x00FFFFFF);
  bool sawStill = false;
  bool sawWhite = false;
  // At one flash a second, 2.5 s hold two full rounds. The loop ends early once both pictures were
  // seen.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < end && !(sawStill && sawWhite)) {
    const auto image = readScreen(*conn_, Rect{0, 0, kW, kH});
    ASSERT_TRUE(image);
    const auto pixels = shownPixels(*image);
    if (pixels == still) sawStill = true;
    else if (pixels == white) sawWhite = true;
    else ADD_FAILURE() << "neither the still picture nor white";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sawStill);
  EXPECT_TRUE(sawWhite);
}

TEST_F(X11Test, AVanishedWindowGivesNothing) {
  xcb_window_t gone = 0;
  {
    TestWindow w = window({.title = "Short-lived"});
    gone = w.id();
    // close() waits for the program, and the server destroys a client's windows when its
    // connection ends, so the id is stale afterwards.
    w.close();
  }
  EXPECT_FALSE(readWindow(*conn_, gone));
  const std::vector<xcb_window_t> ids{gone};
  const auto facts = windowFacts(*conn_, ids, false);
  // A dead id still gets its entry, so a caller has to look at `exists` before using the rest.
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_FALSE(facts[0].exists);
  EXPECT_FALSE(facts[0].shown());
}

// An event that xcb read off the socket while it waited for a reply sits in its queue: the wait
// hands it over at once instead of sleeping through its limit.
TEST_F(X11Test, AnEventAlreadyReadWakesTheWaitAtOnce) {
  xcb_connection_t* c = conn_->get();
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn_->root(), 0, 0, 8, 8, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  const auto nothing = [](xcb_generic_event_t*) {};
  // Uses up what is already waiting, until a round of 50 ms brings nothing, so that the count
  // below holds only the one property change.
  while (waitForEvents(*conn_, -1, std::chrono::milliseconds(50), nothing).events) {
  }

  // A second client makes the change, so its round trip can finish without reading anything from
  // the first client's socket.
  auto other = Connection::open(server_.display().c_str());
  ASSERT_TRUE(other);
  const char value = 'x';
  xcb_change_property(other->get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      1, &value);
  // The reply comes only after the server has handled the change before it, so the notice is on
  // its way to the first client ahead of that client's own reply.
  std::free(xcb_get_input_focus_reply(other->get(), xcb_get_input_focus(other->get()), nullptr));
  // This round trip reads the property's notice into xcb's queue.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  int notices = 0;
  const auto began = std::chrono::steady_clock::now();
  // The mask 0x7F takes off the top bit, which marks events sent by another client, and leaves the
  // event type.
  const Woken woken = waitForEvents(
      *conn_, -1, std::chrono::seconds(5),
      [&](xcb_generic_event_t* e) { notices += (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY; });
  // Half of the 5 s limit: enough slack for a slow machine, yet far from a wait that slept to its
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  EXPECT_TRUE(woken.events);
  EXPECT_EQ(notices, 1);

  // Nothing there: the limit; the other descriptor readable: woken for it.
  EXPECT_FALSE(waitForEvents(*conn_, -1, std::chrono::milliseconds(20), nothing).events);
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  // The byte is not read before the wait, so the descriptor stays readable.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const Woken byOther = waitForEvents(*conn_, fds[0], std::chrono::seconds(5), nothing);
  EXPECT_TRUE(byOther.other);
  EXPECT_FALSE(byOther.events);
  ::close(fds[0]);
  ::close(fds[1]);
  xcb_destroy_window(c, w);
}

}  // namespace
}  // namespace orvel::media::x11
