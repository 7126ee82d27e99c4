// `orvel-stream sources` as the app runs it, against a private Xvfb with test windows.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/composite.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/sources/tests/png_check.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/testing/child_process.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "proto/helper_lines.hpp"

namespace orvel::helper::sources {
namespace {

namespace fs = std::filesystem;
using media::x11::testing::ChildProcess;
using media::x11::testing::TestWindow;
using media::x11::testing::XvfbServer;

// When the command does not print exactly one line, `list` stays empty while `log` still holds
// what the command wrote to stderr.
struct HelperRun {
  proto::SourceList list;
  std::string log;
};

// Googletest builds a new fixture for each test, so each has its own X server and its own home
// folder, and no window or Steam file of one test reaches another. Windows are locals of the test
// body and are therefore gone before the server they live on.
class SourcesCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvel-sources-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and
    // `pattern` holds the real path only after this call. If it fails, the test body does not run.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }

  TestWindow window(TestWindow::Options o) { return TestWindow(server_.display(), std::move(o)); }

  // One run of the command; fails the test unless it prints exactly one line and ends with 0.
  HelperRun sources(std::uint32_t appPid,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ChildProcess::Options options;
    // The command leaves out the windows of the process given here. Tests that want to see all
    // their windows pass 1, which is not the pid of a test window.
    options.argv = {ORVEL_STREAM_BINARY, "sources", "--app-pid", std::to_string(appPid)};
    options.env = {{"DISPLAY", server_.display()},
                   {"HOME", home_.string()},
                   {"ORVEL_STREAM_LOG", "info,orvel_client::activity=debug"},
                   {"ORVEL_DEV_STREAM_FAKE_SOURCES", std::nullopt},
                   {"ORVEL_DEV_STREAM_TEST_SOURCE", std::nullopt}};
    // Entries of the caller replace the defaults above, which is how a test chooses another log
    // filter or switches on a development source.
    for (auto& [name, value] : env) options.env[name] = value;
    options.pipeStdin = false;
    options.captureStderr = true;
    ChildProcess helper(std::move(options));
    // Output is read before waiting for the exit: a child that fills the pipe while nobody reads
    // would block and not end.
    const auto out = helper.readAll(std::chrono::seconds(20));
    const auto status = helper.wait(std::chrono::seconds(10));
    HelperRun run;
    run.log = helper.stderrText();
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(status, 0) << run.log;
    // The first newline must also be the last character. That refuses empty output, a line without
    // an end and a second line in one condition.
    if (!out || out->empty() || out->back() != '\n' || out->find('\n') != out->size() - 1) {
      ADD_FAILURE() << "not one line: " << out.value_or("(none)");
      return run;
    }
    run.list = proto::SourceList::fromJson(proto::Json::parse(*out));
    return run;
  }

  // The pointer leads into `list`, so the list must outlive it: keep the HelperRun in a variable
  // and do not pass the list of a temporary. Null means that the id is not listed.
  static const proto::SourceInfo* find(const proto::SourceList& list, const std::string& id) {
    for (const auto& s : list.sources) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  static std::string windowId(const TestWindow& w) { return "w:" + std::to_string(w.id()); }

  XvfbServer server_;
  fs::path home_;
};

TEST_F(SourcesCommandTest, ListsWindowsAndTheMonitorWithThumbnails) {
  // Windows are opened from bottom to top, so the order of these lines is the reverse of the order
  // expected in the list. The two colours fill the left and the right half.
  TestWindow big = window({.title = "Big window",
                           .x = 0,
                           .y = 0,
                           .width = 640,
                           .height = 480,
                           .colours = "ff0000,0000ff"});
  TestWindow tiny = window({.title = "Tiny", .x = 700, .y = 0, .width = 100, .height = 50});
  TestWindow app = window({.title = "Orvel", .x = 700, .y = 100, .width = 640, .height = 480});
  TestWindow blank = window(
      {.title = "Blank", .x = 0, .y = 500, .width = 300, .height = 200, .colours = "808080"});

  const HelperRun run = sources(1);
  const auto& list = run.list;
  const auto* entry = find(list, windowId(big));
  ASSERT_TRUE(entry) << run.log;
  EXPECT_EQ(entry->kind, proto::SourceKind::window);
  EXPECT_EQ(entry->title, "Big window");
  EXPECT_EQ(entry->width, 640);
  EXPECT_EQ(entry->height, 480);
  EXPECT_EQ(entry->exe, "orvel_testwin");
  EXPECT_FALSE(entry->detected);
  ASSERT_TRUE(entry->thumbnail);
  const auto png = testing::decodeThumbnail(*entry->thumbnail);
  ASSERT_TRUE(png);
  // The picture is 135 high and keeps the shape of the window: 640 × 135 / 480 = 180. For the
  // screen below it is 1920 × 135 / 1080 = 240.
  EXPECT_EQ(png->width, 180u);
  EXPECT_EQ(png->height, 135u);
  EXPECT_EQ(png->colourType, 2);
  // The area average may round a little.
  const auto left = png->at(20, 60), right = png->at(160, 60);
  EXPECT_TRUE(left[0] > 240 && left[1] < 10 && left[2] < 10) << int(left[0]);
  EXPECT_TRUE(right[0] < 10 && right[1] < 10 && right[2] > 240) << int(right[2]);

  EXPECT_FALSE(find(list, windowId(tiny))) << "100 × 50 is too small";
  ASSERT_TRUE(find(list, windowId(app))) << "app pid 1 leaves no window out";
  ASSERT_TRUE(find(list, windowId(blank)));
  EXPECT_FALSE(find(list, windowId(blank))->thumbnail) << "one colour shows nothing";

  // Windows top first, then the monitor.
  ASSERT_GE(list.sources.size(), 4u);
  // The window opened last is on top, so Blank comes first and Big window last. Tiny, opened
  // between them, is missing because of its size.
  EXPECT_EQ(list.sources[0].id, windowId(blank));
  EXPECT_EQ(list.sources[1].id, windowId(app));
  EXPECT_EQ(list.sources[2].id, windowId(big));
  const auto& monitor = list.sources.back();
  EXPECT_EQ(monitor.id, "m:0");
  EXPECT_EQ(monitor.kind, proto::SourceKind::monitor);
  EXPECT_EQ(monitor.title, "Display 1");
  EXPECT_EQ(monitor.width, 1920);
  EXPECT_EQ(monitor.height, 1080);
  EXPECT_FALSE(monitor.exe);
  ASSERT_TRUE(monitor.thumbnail);
  const auto screen = testing::decodeThumbnail(*monitor.thumbnail);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 240u);
  EXPECT_EQ(screen->height, 135u);

  // Now the window of the app's own process is left out.
  const HelperRun withApp = sources(static_cast<std::uint32_t>(app.pid()));
  EXPECT_FALSE(find(withApp.list, windowId(app)));
  EXPECT_TRUE(find(withApp.list, windowId(big)));
}

TEST_F(SourcesCommandTest, StackedWindowsWithoutAWindowManagerEachShowTheirOwnPicture) {
  // Ten windows piled up without a window manager or a compositing manager: all but the top one
  // are mostly covered, so the screen does not hold their pictures.
  const char* colours[] = {"e6194b", "3cb44b", "ffe119", "4363d8", "f58231",
                           "911eb4", "46f0f0", "f032e6", "bcf60c", "fabebe"};
  std::vector<TestWindow> windows;
  for (int i = 0; i < 10; ++i) {
    // Each window lies 40 right of and 30 below the one before, so the next one covers 600 × 450
    // of its 640 × 480, about 88 percent. A picture cut out of the screen would show mostly the
    // neighbour's colours.
    windows.push_back(window({.title = "Stacked " + std::to_string(i),
                              .x = 40 * i,
                              .y = 30 * i,
                              .width = 640,
                              .height = 480,
                              .colours = std::string(colours[i]) + ",000000"}));
  }
  // The left half is the window's own colour to the level, the right half black. A program that a
  // loaded machine keeps from drawing within the read's limit leaves its covered part black, never
  // another window's picture; such a window is looked at again in the next listing.
  const auto ownPicture = [&](const proto::SourceInfo& entry, int i, std::string& why) {
    why = "no thumbnail";
    if (!entry.thumbnail) return false;
    const auto png = testing::decodeThumbnail(*entry.thumbnail);
    EXPECT_TRUE(png && png->width == 180u) << "window " << i;
    if (!png || png->width != 180u) return false;
    // The middle of the left half: column 45 of 90, row 67 of 135. Column 135 below is the middle
    // of the right half.
    const auto own = png->at(45, 67);
    const unsigned wanted = std::stoul(colours[i], nullptr, 16);
    // Splits the hex colour into bytes: "e6194b" gives 230, 25 and 75.
    const int expected[3] = {int(wanted >> 16), int((wanted >> 8) & 0xff), int(wanted & 0xff)};
    bool black = true;
    bool mine = true;
    for (int k = 0; k < 3; ++k) {
      black = black && own[k] == 0;
      mine = mine && int(own[k]) == expected[k];
    }
    why = "left half " + std::to_string(own[0]) + "," + std::to_string(own[1]) + "," +
          std::to_string(own[2]);
    EXPECT_TRUE(mine || black) << "window " << i << " shows another picture: " << why;
    EXPECT_EQ(png->at(135, 67), (std::vector<std::uint8_t>{0, 0, 0})) << "window " << i;
    return mine;
  };
  std::vector<bool> seen(10, false);
  std::vector<std::string> last(10);
  std::string log;
  // Up to three listings, fewer once each window has shown its own colour. A window that has done
  // so is not checked again, so a later black picture cannot undo it.
  for (int attempt = 0; attempt < 3 && std::count(seen.begin(), seen.end(), false) > 0; ++attempt) {
    const HelperRun run = sources(1, {{"ORVEL_STREAM_LOG", "info,orvel_stream::thumbnail=debug"}});
    log = run.log;
    for (int i = 0; i < 10; ++i) {
      const auto* entry = find(run.list, windowId(windows[i]));
      ASSERT_TRUE(entry) << "window " << i;
      if (!seen[i]) seen[i] = ownPicture(*entry, i, last[i]);
    }
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(seen[i]) << "window " << i << ": " << last[i] << "\n" << log;
  // Each window was only redirected while it was read.
  const auto conn = media::x11::Connection::open(server_.display().c_str());
  ASSERT_TRUE(conn);
  for (const auto& w : windows) {
    const xcb_pixmap_t pixmap = xcb_generate_id(conn->get());
    // The X server refuses to name the pixmap of a window that is not redirected, so an error is
    // the wanted answer here. Success would mean that a redirection outlived the command. The
    // caller owns the error and has to free it.
    xcb_generic_error_t* error = xcb_request_check(
        conn->get(), xcb_composite_name_window_pixmap_checked(conn->get(), w.id(), pixmap));
    EXPECT_TRUE(error) << "still redirected";
    std::free(error);
  }
}

TEST_F(SourcesCommandTest, AThumbnailLeftOutSaysWhyAtDebugLevel) {
  TestWindow blank = window({.title = "Blank", .colours = "808080"});
  TestWindow sleepy = window({.title = "Sleepy", .x = 700});
  ASSERT_TRUE(sleepy.command("iconify"));
  const HelperRun run = sources(1, {{"ORVEL_STREAM_LOG", "info,orvel_stream::thumbnail=debug"}});
  EXPECT_FALSE(find(run.list, windowId(blank))->thumbnail);
  EXPECT_FALSE(find(run.list, windowId(sleepy))->thumbnail);
  // One DEBUG line per picture left out, naming the source and the reason.
  const auto logged = [&](const TestWindow& w, const std::string& reason) {
    std::istringstream lines(run.log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("DEBUG orvel_stream::thumbnail: no thumbnail") != std::string::npos &&
          line.find("w:" + std::to_string(w.id())) != std::string::npos &&
          line.find("reason=\"" + reason + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(logged(blank, "the picture is of one colour")) << run.log;
  EXPECT_TRUE(logged(sleepy, "the window is minimised")) << run.log;
  // At the default level nothing of it shows.
  EXPECT_EQ(sources(1).log.find("no thumbnail"), std::string::npos);
}

TEST_F(SourcesCommandTest, AMinimisedWindowIsListedWithoutThumbnail) {
  TestWindow w = window({.title = "Sleepy"});
  // The control: this window gets a picture in the same run, so the missing one is due to the
  // minimising and not to thumbnails failing altogether.
  TestWindow awake = window({.title = "Awake", .x = 700});
  ASSERT_TRUE(w.command("iconify"));
  const HelperRun run = sources(1);
  const auto* entry = find(run.list, windowId(w));
  ASSERT_TRUE(entry);
  // A minimised window still reports its full size.
  EXPECT_EQ(entry->width, 640);
  EXPECT_FALSE(entry->thumbnail);
  ASSERT_TRUE(find(run.list, windowId(awake)));
  EXPECT_TRUE(find(run.list, windowId(awake))->thumbnail);
}

TEST_F(SourcesCommandTest, TheGameInASteamLibraryComesFirst) {
  // The game is recognised by where its program lies, in a folder under steamapps/common. The test
  // window program is copied there under the game's name, so that the running process has such a
  // path.
  const fs::path folder = home_ / "steamapps" / "common" / "Deep Cave";
  fs::create_directories(folder);
  fs::copy_file(media::x11::testing::testWindowProgram(), folder / "deep_cave");
  TestWindow game = window({.title = "",
                            .x = 0,
                            .y = 0,
                            .width = 800,
                            .height = 600,
                            .program = (folder / "deep_cave").string()});
  TestWindow notes = window({.title = "Notes", .x = 100, .y = 100});

  // Without a title the window is not offered, but the game is named after its executable.
  const HelperRun untitled = sources(1);
  EXPECT_NE(untitled.log.find("game=\"Deep Cave\""), std::string::npos) << untitled.log;
  EXPECT_FALSE(find(untitled.list, windowId(game)));

  // The window stays the same and only its title changes, so being listed now is due to the title
  // alone.
  ASSERT_TRUE(game.command("title Deep Cave - Vulkan"));
  const HelperRun run = sources(1);
  ASSERT_GE(run.list.sources.size(), 3u);
  const auto& first = run.list.sources[0];
  EXPECT_EQ(first.id, windowId(game)) << "first, though Notes is on top";
  EXPECT_EQ(first.title, "Deep Cave - Vulkan");
  EXPECT_EQ(first.exe, "deep_cave");
  EXPECT_TRUE(first.detected);
  EXPECT_EQ(run.list.sources[1].id, windowId(notes));
  EXPECT_FALSE(run.list.sources[1].detected);
  EXPECT_NE(run.log.find("game=\"Deep Cave\""), std::string::npos) << run.log;

  // Steam's registry file names the running app; its name wins for a game in its library.
  fs::create_directories(home_ / ".steam");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the command starts and reads it.
  std::ofstream(home_ / ".steam" / "registry.vdf") << R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"RunningAppID"		"4000"
					"Apps"
					{
						"4000"
						{
							"name"		"Deep Cave: Remastered™"
						}
					}
				}
			}
		}
	}
})";
  const HelperRun steam = sources(1);
  EXPECT_NE(steam.log.find("steam=4000"), std::string::npos) << steam.log;
  // The trademark sign of the registry's name is dropped.
  EXPECT_NE(steam.log.find("game=\"Deep Cave: Remastered\""), std::string::npos) << steam.log;
  EXPECT_EQ(steam.list.sources.at(0).id, windowId(game));
}

TEST_F(SourcesCommandTest, AGameWhoseWindowDoesNotSayItsProcessIsStillDetected) {
  const fs::path folder = home_ / "steamapps" / "common" / "Hollow Peak";
  fs::create_directories(folder);
  fs::copy_file(media::x11::testing::testWindowProgram(), folder / "hollow_peak");
  // With pid 0 the window does not state its process, so the game can be tied to it only if the
  // process is found in another way.
  TestWindow game = window({.title = "Hollow Peak",
                            .width = 800,
                            .height = 600,
                            .pid = 0,
                            .program = (folder / "hollow_peak").string()});
  TestWindow notes = window({.title = "Notes", .x = 100, .y = 100});
  const HelperRun run = sources(1);
  ASSERT_GE(run.list.sources.size(), 3u) << run.log;
  // Notes was opened later and lies on top, so first place comes from the detection and not from
  // the stacking.
  EXPECT_EQ(run.list.sources[0].id, windowId(game)) << run.log;
  EXPECT_TRUE(run.list.sources[0].detected);
  EXPECT_EQ(run.list.sources[0].exe, "hollow_peak");
  EXPECT_NE(run.log.find("game=\"Hollow Peak\""), std::string::npos) << run.log;
}

TEST_F(SourcesCommandTest, FakeAndTestSources) {
  TestWindow w = window({.title = "Real window"});

  // Blanks around the 1 are ignored. The real window is open meanwhile, yet the five fake entries
  // are the whole list.
  const HelperRun fake = sources(1, {{"ORVEL_DEV_STREAM_FAKE_SOURCES", " 1 "}});
  ASSERT_EQ(fake.list.sources.size(), 5u);
  EXPECT_EQ(fake.list.sources[0].id, "fake:1");
  EXPECT_EQ(fake.list.sources[4].id, "fake:6");

  const HelperRun fakeWithTest = sources(1, {{"ORVEL_DEV_STREAM_FAKE_SOURCES", "1"},
                                             {"ORVEL_DEV_STREAM_TEST_SOURCE", "640x480:sync"}});
  ASSERT_EQ(fakeWithTest.list.sources.size(), 6u);
  EXPECT_EQ(fakeWithTest.list.sources[0].id, "test:640x480:sync");
  EXPECT_EQ(fakeWithTest.list.sources[0].title, "Test pattern, sync marks");

  // A value other than 1 leaves the real list in place, so the real window is back.
  const HelperRun notOne = sources(1, {{"ORVEL_DEV_STREAM_FAKE_SOURCES", "true"}});
  EXPECT_TRUE(find(notOne.list, windowId(w)));

  // Any test-source value switches real thumbnails off; a bad one adds no entry.
  const HelperRun hello = sources(1, {{"ORVEL_DEV_STREAM_TEST_SOURCE", "hello"}});
  ASSERT_TRUE(find(hello.list, windowId(w)));
  EXPECT_EQ(hello.list.sources.front().id, windowId(w));
  for (const auto& s : hello.list.sources) EXPECT_FALSE(s.thumbnail) << s.id;

  const HelperRun pattern = sources(1, {{"ORVEL_DEV_STREAM_TEST_SOURCE", "1280x720"}});
  ASSERT_GE(pattern.list.sources.size(), 3u);
  EXPECT_EQ(pattern.list.sources[0].id, "test:1280x720");
  EXPECT_EQ(pattern.list.sources[0].kind, proto::SourceKind::testPattern);
  const auto png = testing::decodeThumbnail(*pattern.list.sources[0].thumbnail);
  // 1280 × 135 / 720 = 240. The test entry has its drawn picture, while the real window after it
  // has none.
  EXPECT_EQ(png->width, 240u);
  EXPECT_EQ(png->height, 135u);
  EXPECT_FALSE(pattern.list.sources[1].thumbnail);
}

TEST_F(SourcesCommandTest, ToolWindowsAreLeftOutAndAWindowWithoutPidIsNamedByTheServer) {
  // Two kinds of window to leave out: one by its declared type, one because it bypasses the window
  // manager. The plain window shows that ordinary ones are still listed in the same run.
  TestWindow tool = window({.title = "Palette", .type = "UTILITY"});
  TestWindow popup = window({.title = "Menu", .overrideRedirect = true});
  TestWindow nopid = window({.title = "Anonymous", .x = 700, .pid = 0});
  TestWindow plain = window({.title = "Plain"});
  const HelperRun run = sources(1);
  EXPECT_FALSE(find(run.list, windowId(tool)));
  EXPECT_FALSE(find(run.list, windowId(popup)));
  EXPECT_TRUE(find(run.list, windowId(plain)));
  // No _NET_WM_PID: the X server tells the process, so the window is offered with its program.
  const auto* anonymous = find(run.list, windowId(nopid));
  ASSERT_TRUE(anonymous) << run.log;
  EXPECT_EQ(anonymous->exe, "orvel_testwin");
  // And the app's own window is left out even when it does not say its process.
  const HelperRun asApp = sources(static_cast<std::uint32_t>(nopid.pid()));
  EXPECT_FALSE(find(asApp.list, windowId(nopid)));
  EXPECT_TRUE(find(asApp.list, windowId(plain)));
}

}  // namespace
}  // namespace orvel::helper::sources
