/*
 * Checks how the windows and monitors of a desktop become the list of sources offered to the user.
 * Most tests hand made-up facts to a single step, be it listing, filtering, ordering around a
 * detected game or gathering one record per process, so they need no display. The last ones run
 * buildSourceList as a whole through listWith, which steers it by environment variables and takes
 * DISPLAY away so that the real list is empty. The environment belongs to the whole process, so
 * these tests must not run on several threads at once.
 */
#include "helper/sources/source_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "helper/sources/tests/png_check.hpp"
#include "helper/sources/activity_scan.hpp"
#include "helper/sources/source_id.hpp"
#include "helper/sources/thumbnail.hpp"

namespace orvel::helper::sources {
namespace {

// The default size of 800 × 600 passes the size filter, so a test that gives no size is about
// something else.
WindowInfo win(std::int64_t handle, std::uint32_t pid, std::string title, std::int32_t w = 800,
               std::int32_t h = 600, std::optional<std::string> exe = std::nullopt) {
  return WindowInfo{std::move(title), std::move(exe), handle, pid, w, h};
}

// Keeps the order, so one comparison checks both which windows were kept and how they are sorted.
std::vector<std::int64_t> handlesOf(const std::vector<WindowInfo>& windows) {
  std::vector<std::int64_t> out;
  for (const auto& w : windows) out.push_back(w.handle);
  return out;
}

TEST(FilterWindows, LeavesOutTheAppBlankTitlesAndSmallWindows) {
  // The smallest size is inclusive and both sides must reach it: 160 × 90 stays, while 159 × 1000
  // and 1000 × 89 go. A title of spaces alone counts as blank, but spaces around a word do not
  // matter.
  const std::vector<WindowInfo> windows{win(1, 100, "App window"),
                                        win(2, 200, "   "),
                                        win(3, 200, ""),
                                        win(4, 200, "Narrow", 159, 1000),
                                        win(5, 200, "Flat", 1000, 89),
                                        win(6, 200, "Smallest", 160, 90),
                                        win(7, 200, " Padded "),
                                        win(8, 0, "No app known")};
  EXPECT_EQ(handlesOf(filterWindows(windows, 100)), (std::vector<std::int64_t>{6, 7, 8}));
  EXPECT_EQ(handlesOf(filterWindows(windows, 0)), (std::vector<std::int64_t>{1, 6, 7}))
      << "pid 0 means no app, so a window without a pid would match it";
}

TEST(DetectGameSources, DetectedWindowsFirstThenTheRestThenMonitors) {
  // Windows 2 and 4 belong to the game by pid 20. Window 3 has pid 30 and matches by executable
  // name, whatever the letter case. Window 5 has the game's pid too, but at 100 × 50 it is
  // filtered out, which leaves four windows and two monitors: six entries.
  const std::vector<WindowInfo> windows{
      win(1, 10, "Mail", 800, 600, "thunderbird"), win(2, 20, "Deep Cave", 800, 600, "deep_cave"),
      win(3, 30, "Other copy", 800, 600, "DEEP_CAVE"),
      win(4, 20, "Deep Cave map", 800, 600, "deep_cave"), win(5, 20, "tiny", 100, 50, "deep_cave")};
  const std::vector<MonitorInfo> monitors{{"Display 1", 0, 77, 1920, 1080, 60, true},
                                          {"Display 2", 1, 78, 1280, 1024, 60, false}};
  const GameDetection game{"Deep Cave", "/g/steamapps/common/deep cave/deep_cave", 20u,
                           std::nullopt};

  const auto found = detectGameSources(windows, monitors, game, 0);
  ASSERT_EQ(found.size(), 6u);
  // std::get throws when the entry holds a monitor, so reading a handle also checks that the entry
  // is a window.
  auto handle = [&](std::size_t i) { return std::get<WindowInfo>(found[i].source).handle; };
  EXPECT_EQ(handle(0), 2);
  EXPECT_EQ(handle(1), 3) << "same executable name, another process";
  EXPECT_EQ(handle(2), 4);
  EXPECT_EQ(handle(3), 1);
  EXPECT_TRUE(found[0].detected && found[1].detected && found[2].detected);
  EXPECT_FALSE(found[3].detected);
  EXPECT_EQ(std::get<MonitorInfo>(found[4].source).title, "Display 1");
  EXPECT_EQ(std::get<MonitorInfo>(found[5].source).title, "Display 2");
  EXPECT_FALSE(found[4].detected);

  // With no game nothing is moved forward, so Mail, first in the input, is first in the result.
  const auto undetected = detectGameSources(windows, monitors, std::nullopt, 0);
  EXPECT_EQ(std::get<WindowInfo>(undetected[0].source).handle, 1);
  EXPECT_FALSE(undetected[0].detected);

  const auto noWindows = detectGameSources({}, monitors, game, 0);
  EXPECT_EQ(std::get<MonitorInfo>(noWindows[0].source).title, "Display 1");
}

// Builds an ordinary visible window. A test then changes just the fact it is about, so a window
// that is left out is left out for that reason.
media::x11::WindowFacts facts(xcb_window_t id, std::uint32_t pid, std::string title,
                       media::x11::Rect rect = {0, 0, 800, 600}) {
  media::x11::WindowFacts f;
  f.window = id;
  f.exists = true;
  f.viewable = true;
  f.pid = pid;
  f.title = std::move(title);
  f.rect = rect;
  return f;
}

TEST(ListWindows, KeepsDesktopWindowsWithSizeAndProcess) {
  // The real pid of the test process stands for the app's own, since listWindows recognises its
  // own windows by it and gives them a fixed title instead of the real one.
  const auto self = static_cast<std::uint32_t>(getpid());
  Desktop desktop;
  desktop.windows.push_back(facts(1, self, "Our real title"));
  auto tool = facts(2, 500, "Tool");
  tool.type = media::x11::WindowType::utility;
  desktop.windows.push_back(tool);
  // A minimised window is not viewable either; the iconic mark is what keeps it, and the withdrawn
  // window below lacks that mark.
  auto minimised = facts(3, 500, "Minimised");
  minimised.viewable = false;
  minimised.iconic = true;
  desktop.windows.push_back(minimised);
  auto withdrawn = facts(4, 500, "Withdrawn");
  withdrawn.viewable = false;
  desktop.windows.push_back(withdrawn);
  desktop.windows.push_back(facts(5, 0, "No process"));
  // The last two numbers of a Rect are its right and bottom edges, not its width and height. Here
  // left and right are both 10, so the width is 0 and the window is left out.
  desktop.windows.push_back(facts(6, 500, "Empty", {10, 10, 10, 50}));
  desktop.windows.push_back(facts(7, 500, ""));

  const auto listed = listWindows(desktop);
  ASSERT_EQ(handlesOf(listed), (std::vector<std::int64_t>{1, 3, 7}));
  EXPECT_EQ(listed[0].title, "Orvel");
  EXPECT_EQ(listed[0].exe, ownExeName()) << "our own exe is still looked up";
  EXPECT_EQ(listed[1].title, "Minimised");
  EXPECT_EQ(listed[1].width, 800);
  EXPECT_EQ(listed[2].title, "") << "only the sources filter drops empty titles";
}

TEST(ListWindows, TitlesAreCutAt511Utf16Units) {
  std::string title(600, 'a');
  EXPECT_EQ(windowTitleText(title), std::string(511, 'a'));
  // A character beyond the basic plane takes two units and is never split.
  std::string astral(510, 'a');
  // 510 letters and this two-unit character make 512 units. Cutting at 511 would keep half of the
  // character, so the whole of it goes and 510 letters remain.
  astral += "\U0001F600";
  EXPECT_EQ(windowTitleText(astral), std::string(510, 'a'));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, and the text after it is kept.
  EXPECT_EQ(windowTitleText("bad \xff byte"), "bad \uFFFD byte");
}

TEST(ListMonitors, PrimaryFirstThenServerOrder) {
  Desktop desktop;
  // The edges 1280 and 3200 make the second monitor 1920 wide. The third has its right edge at -5,
  // left of its left edge, which gives the negative width checked below.
  desktop.monitors = {{.name = 11, .rect = {0, 0, 1280, 1024}, .refreshHz = 75},
                      {.name = 12, .rect = {1280, 0, 3200, 1080}, .primary = true, .refreshHz = 60},
                      {.name = 13, .rect = {0, 0, -5, 100}}};
  const auto listed = listMonitors(desktop);
  ASSERT_EQ(listed.size(), 3u);
  // Titles and indexes follow the sorted order, not the server's: monitor 12 is second on the
  // server but becomes "Display 1" with index 0.
  EXPECT_EQ(listed[0].handle, 12u);
  EXPECT_EQ(listed[0].title, "Display 1");
  EXPECT_EQ(listed[0].index, 0u);
  EXPECT_EQ(listed[0].width, 1920u);
  EXPECT_EQ(listed[0].refreshRate, 60u);
  EXPECT_TRUE(listed[0].primary);
  EXPECT_EQ(listed[1].handle, 11u);
  EXPECT_EQ(listed[1].title, "Display 2");
  EXPECT_EQ(listed[2].title, "Display 3");
  EXPECT_EQ(listed[2].width, 0u) << "a negative size becomes 0";

  desktop.monitors[1].primary = false;
  EXPECT_EQ(listMonitors(desktop)[0].handle, 11u) << "no primary: server order";
}

TEST(ProcessRecords, OneRecordPerProcessWithTheForegroundWindowsFacts) {
  const auto self = static_cast<std::uint32_t>(getpid());
  Desktop desktop;
  desktop.monitors = {{.name = 1, .rect = {0, 0, 1920, 1080}}};
  // Process 600 has two windows, the first without a title, so its record must take the title from
  // the second. Process 700 has two as well, and there the focused one must win.
  desktop.windows.push_back(facts(1, 600, ""));
  desktop.windows.push_back(facts(2, 600, "Later title"));
  auto focused = facts(3, 700, "Focused", {0, 0, 1920, 1080});
  focused.type = media::x11::WindowType::utility;  // a tool window counts when it has the focus
  focused.decorated = true;
  desktop.windows.push_back(focused);
  desktop.windows.push_back(facts(4, 700, "Other title"));
  desktop.windows.push_back(facts(5, self, "Ours"));
  auto tool = facts(6, 800, "Tool");
  // An override-redirect window without the focus gives its process no record. That is why four
  // processes end up as three records.
  tool.overrideRedirect = true;
  desktop.windows.push_back(tool);
  desktop.active = 3;

  const auto records = processRecords(desktop);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].pid, 600u);
  EXPECT_EQ(records[0].title, "Later title") << "a blank title is replaced";
  EXPECT_FALSE(records[0].foreground);
  // The monitor is filled in for the foreground process. This one keeps the default rectangle
  // although its windows lie on the monitor too.
  EXPECT_EQ(records[0].monitor, ScreenRect{});
  EXPECT_EQ(records[1].pid, 700u);
  EXPECT_EQ(records[1].title, "Focused");
  EXPECT_TRUE(records[1].foreground);
  EXPECT_TRUE(records[1].decorated);
  EXPECT_EQ(records[1].monitor, (ScreenRect{0, 0, 1920, 1080}));
  // Our own process keeps its record but is only marked as own: the title "Ours" and the
  // executable are not passed on.
  EXPECT_TRUE(records[2].own);
  EXPECT_EQ(records[2].title, "");
  EXPECT_FALSE(records[2].exe);
}

TEST(TestSourceEntry, FromASpecOrNothing) {
  // Blanks around the spec are cut off, here a space in front and a tab behind, and the id is
  // built from what remains.
  const auto entry = testSourceEntry(" 640x480:sync\t");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, "test:640x480:sync");
  EXPECT_EQ(entry->kind, proto::SourceKind::testPattern);
  EXPECT_EQ(entry->title, "Test pattern, sync marks");
  EXPECT_EQ(entry->width, 640);
  EXPECT_EQ(entry->height, 480);
  EXPECT_FALSE(entry->exe);
  EXPECT_FALSE(entry->detected);
  EXPECT_EQ(entry->thumbnail, testPatternThumbnail(640, 480, 8));
  EXPECT_FALSE(testSourceEntry("hello"));
  EXPECT_FALSE(testSourceEntry(""));
}

// Runs with the given variables set (none: unset) and without a display.
std::vector<proto::SourceInfo> listWith(std::optional<std::string> fake,
                                        std::optional<std::string> test) {
  // Unsetting is not the same as setting an empty text, so a missing value gets a call of its own.
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const char* display = std::getenv("DISPLAY");
  // Copied before the environment changes, since the pointer from getenv may not stay valid after
  // setenv or unsetenv.
  const std::optional<std::string> savedDisplay =
      display ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");
  set(kFakeSourcesVariable, fake);
  set(kTestSourceVariable, test);
  auto out = buildSourceList(0);
  // Both variables end up unset whatever they held before, so nothing leaks into the next test.
  // DISPLAY alone gets its old value back.
  unsetenv(kFakeSourcesVariable);
  unsetenv(kTestSourceVariable);
  set("DISPLAY", savedDisplay);
  return out;
}

TEST(BuildSourceList, TheFakeList) {
  const auto fake = listWith(" 1 ", std::nullopt);
  ASSERT_EQ(fake.size(), 5u);
  // The ids skip 4, so an entry's place in the list does not give its id: the monitors are fake:5
  // and fake:6 at places 3 and 4.
  const char* ids[] = {"fake:1", "fake:2", "fake:3", "fake:5", "fake:6"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(fake[i].id, ids[i]);
  EXPECT_EQ(fake[0].title, "Notes");
  EXPECT_EQ(fake[0].exe, "notes.exe");
  EXPECT_EQ(fake[0].width, 1280);
  EXPECT_EQ(fake[0].thumbnail, testPatternThumbnail(1280, 800, 1));
  EXPECT_EQ(fake[1].exe, "jot.exe");
  EXPECT_EQ(fake[2].title, "Minimized window");
  EXPECT_FALSE(fake[2].thumbnail);
  EXPECT_EQ(fake[3].kind, proto::SourceKind::monitor);
  EXPECT_EQ(fake[3].title, "Display 1");
  EXPECT_FALSE(fake[3].exe);
  EXPECT_EQ(fake[4].height, 1920);
  EXPECT_EQ(fake[4].thumbnail, testPatternThumbnail(1080, 1920, 6));
  for (const auto& entry : fake) {
    EXPECT_FALSE(entry.detected);
    EXPECT_FALSE(parseSourceId(entry.id)) << "fake ids are not source ids";
  }

  // The test entry goes in front of the fake list and does not replace any of it: 1 + 5 = 6
  // entries.
  const auto withTest = listWith("1", "640x480:sync");
  ASSERT_EQ(withTest.size(), 6u);
  EXPECT_EQ(withTest[0].title, "Test pattern, sync marks");
  EXPECT_EQ(withTest[1].id, "fake:1");
}

TEST(BuildSourceList, OnlyOneCountsForTheFakeList) {
  // Without a display the real list is empty: that tells the two apart.
  EXPECT_TRUE(listWith("true", std::nullopt).empty());
  EXPECT_TRUE(listWith("11", std::nullopt).empty());
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one, the 1 would become part of the escape.
  EXPECT_TRUE(listWith("\xff"
                       "1",
                       std::nullopt)
                  .empty())
      << "not UTF-8: unset";
  // The test source does not depend on a display, so it is the single entry of an otherwise empty
  // list.
  EXPECT_EQ(listWith(std::nullopt, "1280x720").size(), 1u);
  EXPECT_TRUE(listWith(std::nullopt, "hello").empty());
  EXPECT_TRUE(listWith(std::nullopt,
                       "\xff"
                       "1280x720")
                  .empty());
}

}  // namespace
}  // namespace orvel::helper::sources
