// The push-to-talk hook over the built library on a private X server: keys pressed through
// XTest while another window has the focus reach the app's event loop as hook events; and the
// stand-by when the library is not the app's.

#include "app/native/ptt_hook.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <filesystem>

#include "app/log/logging.hpp"
#include "app/native/desktop_sources.hpp"
#include "app/native/native_bridge.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "native/tests/fake_input.hpp"

namespace orvel::native {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `done` or the time limit.
template <class F>
bool spinUntil(F done, int limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Asks once more after the loop, so a condition met by the last round of events counts even if
  // the limit has passed by then.
  return done();
}

// The tests that expect a load attempt rely on nativeLibrary being set here; the test without the
// library clears it in its own copy.
platform::Capabilities withLibrary() {
  return platform::Capabilities::current();
}

// Collects the records of one logger as "LEVEL message" lines while it lives. The subscription
// holds `this`, so the object must stay in place until its destructor unsubscribes.
class LogLines {
 public:
  explicit LogLines(std::string logger) {
    id_ = log::subscribeRecords([this, logger](const log::LogRecord& r) {
      if (r.logger == logger)
        lines_.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
  }
  ~LogLines() { log::unsubscribeRecords(id_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int id_;
  std::vector<std::string> lines_;
};

// The hook slot and the loaded library belong to the whole process, so both are cleared before and
// after each test.
class PttHookStandBy : public ::testing::Test {
 protected:
  void SetUp() override {
    orvel::testing::app();
    forgetPttHookForTests();
  }
  void TearDown() override { forgetPttHookForTests(); }
};

TEST_F(PttHookStandBy, ALibraryWithAnotherTableGivesTheStandByAndItsLogLine) {
  // The fake sits alone in a folder under the library's file name.
  const fs::path dir = fs::temp_directory_path() / ("orvel-fake-native-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // openPttHook takes a folder and adds the library's file name itself, so the fake has to be
  // copied under that name.
  fs::copy_file(ORVEL_FAKE_NATIVE_LIBRARY, dir / kLibraryFileName, fs::copy_options::overwrite_existing);
  // Subscribed before the open, because the warning is logged while the hook is being opened.
  LogLines log("ptt");
  const auto hook = orvel::testing::run(openPttHook(withLibrary(), dir));
  // The folder is gone before the second open below, which still succeeds because the stored hook
  // is returned before any path is used.
  fs::remove_all(dir);
  EXPECT_FALSE(hook->available());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARNING push-to-talk library did not load: "
                                         "the native library and the app are out of sync"))
      << log.lines()[0];
  EXPECT_TRUE(hook->unavailable()->starts_with(
      "Push to talk is not available: the push-to-talk library did not load (the native library "
      "and the app are out of sync"));
  // Opening again gives the same hook; the library is still not there for other callers.
  EXPECT_EQ(orvel::testing::run(openPttHook(withLibrary(), dir)), hook);
  // A refused load leaves no current library behind, so direct native calls fail as they do before
  // a load.
  EXPECT_THROW(pttLabel(PttKey{PttX1{}}), StateError);
}

// The fake accepts initApp and never answers it, so only the time limit can end the open.
TEST_F(PttHookStandBy, ALibraryThatNeverGetsReadyGivesTheStandByAfterItsTimeLimit) {
  const fs::path dir =
      fs::temp_directory_path() / ("orvel-asleep-native-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(ORVEL_ASLEEP_NATIVE_LIBRARY, dir / kLibraryFileName,
                fs::copy_options::overwrite_existing);
  LogLines log("ptt");
  platform::FakeClock clock;
  // The coroutine runs at once up to its wait for the library, so the limit counts from the
  // clock's starting time.
  auto opening = openPttHook(withLibrary(), dir, &clock);
  // One millisecond short of the limit, 4999 of 5000 ms, the open must still be waiting; the next
  // advance ends it.
  clock.advance(kInitLimit - platform::Millis(1));
  QCoreApplication::processEvents();
  EXPECT_FALSE(opening.isReady()) << "start-up still waits";
  clock.advance(platform::Millis(1));
  ASSERT_TRUE(opening.isReady());
  const auto hook = orvel::testing::run(std::move(opening));
  fs::remove_all(dir);
  EXPECT_FALSE(hook->available());
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "WARNING push-to-talk library did not load: initApp gave no answer within 5000 ms"});
  EXPECT_EQ(NativeLibrary::current(), nullptr);
  EXPECT_THROW(pttLabel(PttKey{PttX1{}}), StateError);
}

TEST_F(PttHookStandBy, CallsBeforeALoadAreStateErrors) {
  EXPECT_THROW(pttStop(), StateError);
  try {
    orvel::testing::run(inputIdleMillis());
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "the native library is not loaded");
  }
  // The stand-by hook's labels need no library.
  NoPttHook standBy;
  // The first two codes have no name in the fallback table and are shown in hex with at least two
  // digits: 27 as 0x1B and 5 as 0x05.
  const std::pair<settings::HotKey, const char*> labels[] = {
      {settings::HotKey::key(27), "Key 0x1B"},
      {settings::HotKey::key(5), "Key 0x05"},
      {settings::HotKey::key(112), "F1"},
      {settings::HotKey::key(100), "Num 4"},
      {settings::HotKey::key(65), "A"},
      {settings::HotKey::mouse(settings::MouseButton::x2), "Mouse 5"},
  };
  for (const auto& [key, label] : labels) EXPECT_EQ(standBy.label(key), label);
  EXPECT_EQ(standBy.unavailable(), "Push to talk is only available in an X11 session.");
  // A library that is not there at all.
  EXPECT_FALSE(orvel::testing::run(openPttHook(withLibrary(), "/nonexistent"))->available());
}

TEST_F(PttHookStandBy, WithoutTheLibrarySwitchNothingIsLoaded) {
  platform::Capabilities caps = withLibrary();
  caps.nativeLibrary = false;
  // The folder holds the real library, so the cleared switch alone is what keeps it from being
  // loaded.
  const auto hook = orvel::testing::run(openPttHook(caps, fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
  EXPECT_FALSE(hook->available());
  EXPECT_EQ(NativeLibrary::current(), nullptr);
}

// Shares one private X server among its tests, while the hook, the library and the fake input are
// made anew for each. DISPLAY is set once for the suite, before a test opens the hook, so that the
// library connects to the private server and not to the desktop of whoever runs the tests.
class PttHookOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new media::x11::testing::XvfbServer(1280, 800);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
  }
  void SetUp() override {
    orvel::testing::app();
    forgetPttHookForTests();
    hook_ = orvel::testing::run(openPttHook(withLibrary(), fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
    ASSERT_TRUE(hook_->available()) << hook_->unavailable().value_or("");
    input_ = std::make_unique<testing::FakeInput>(xvfb_->display());
  }
  void TearDown() override {
    // The test's reference goes first, so the hook is not held past the reset of the library
    // behind it.
    hook_.reset();
    forgetPttHookForTests();
  }

  static media::x11::testing::XvfbServer* xvfb_;
  std::shared_ptr<PttHook> hook_;
  std::unique_ptr<testing::FakeInput> input_;
};

media::x11::testing::XvfbServer* PttHookOnX::xvfb_ = nullptr;

TEST_F(PttHookOnX, HeldAndShortcutEventsWhileAnotherWindowHasTheFocus) {
  media::x11::testing::TestWindow game(xvfb_->display(), {.title = "Game"});
  input_->focus(game.id());
  LogLines log("ptt");
  std::vector<std::string> events;
  auto stream =
      hook_->watch(settings::HotKey::key(0x77),
                   {{settings::ShortcutAction::mute,
                     settings::Shortcut{settings::HotKey::key('M'), true, true, false}},
                    {settings::ShortcutAction::leave,
                     settings::Shortcut{settings::HotKey::mouse(settings::MouseButton::x1)}}});
  stream.listen([&](HookEvent e) { events.push_back(hookEventText(e)); });
  // Keys pressed before the watch is ready could be missed, so the test waits for the released
  // event that the hook sends on ready.
  ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], "PttHeld(false)") << "ready";

  input_->key(0x77, true);
  ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
  input_->key(0x77, false);
  // The mute shortcut is M with ctrl and shift set and alt clear, so both modifiers must be down
  // when M is tapped.
  input_->key(vk::leftControl, true);
  input_->key(vk::leftShift, true);
  input_->tap('M');
  input_->key(vk::leftShift, false);
  input_->key(vk::leftControl, false);
  // X button 8 arrives as the x1 mouse button. The leave shortcut is bound to it without
  // modifiers, which is why ctrl and shift are let go first.
  input_->button(8, true);
  input_->button(8, false);
  // Five events in all: ready, held, released, mute and leave. Letting go of a shortcut's key or
  // button adds none.
  ASSERT_TRUE(spinUntil([&] { return events.size() == 5; }));
  EXPECT_EQ(events, (std::vector<std::string>{"PttHeld(false)", "PttHeld(true)", "PttHeld(false)",
                                              "ShortcutPressed(mute)", "ShortcutPressed(leave)"}));
  // The hook logs each event just before passing it on, so these lines follow the same order;
  // ready has its own line although its event reads like a release.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO ptt hook ready", "INFO ptt held", "INFO ptt released",
                                                   "INFO shortcut mute", "INFO shortcut leave"}));
  EXPECT_EQ(hook_->unavailable(), std::nullopt);

  // The app cancels and stops before another watch; the cancelled stream hears nothing more.
  stream.cancel();
  hook_->stop();
  // Presses the key that was watched: with the stream cancelled, the count must stay at five.
  input_->tap(0x77);
  QCoreApplication::processEvents();
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(PttHookOnX, CaptureGivesTheNextKeyAndItsLabel) {
  bool done = false;
  std::optional<settings::HotKey> captured;
  // The lambda captures nothing and takes references to the test's locals instead. The closure is
  // destroyed at the end of this statement while its coroutine is still waiting, so captures would
  // dangle, whereas the locals live on. The dropped task does not stop the coroutine.
  [](PttHook& hook, std::optional<settings::HotKey>& out, bool& finished) -> QCoro::Task<> {
    out = co_await hook.capture();
    finished = true;
  }(*hook_, captured, done);
  // The watch thread may still be selecting events: press until the capture answers.
  for (int i = 0; i < 50 && !done; ++i) {
    input_->tap(0x70);
    // Each try waits up to 100 ms, so the 50 tries give the capture about five seconds.
    spinUntil([&] { return done; }, 100);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(captured, settings::HotKey::key(0x70));
  EXPECT_EQ(hook_->label(*captured), "F1");
  EXPECT_EQ(hook_->label(settings::HotKey::key('Q')), "Q");
  EXPECT_EQ(hook_->label(settings::HotKey::mouse(settings::MouseButton::middle)), "Middle mouse");

  std::optional<settings::Shortcut> combination;
  // Cleared before the second capture starts; left true, it would end the loop below before a key
  // was pressed.
  done = false;
  [](PttHook& hook, std::optional<settings::Shortcut>& out, bool& finished) -> QCoro::Task<> {
    out = co_await hook.captureShortcut();
    finished = true;
  }(*hook_, combination, done);
  for (int i = 0; i < 50 && !done; ++i) {
    // The right control and the left shift are used to show that either side counts as the plain
    // modifier. Pressing them first does not end the capture, which waits for the M.
    input_->key(vk::rightControl, true);
    input_->key(vk::leftShift, true);
    input_->tap('M');
    input_->key(vk::leftShift, false);
    input_->key(vk::rightControl, false);
    spinUntil([&] { return done; }, 100);
  }
  EXPECT_EQ(combination, (settings::Shortcut{settings::HotKey::key('M'), true, true, false}));
}

TEST_F(PttHookOnX, IdleTimeOfTheWholeDesktopResetsAfterInput) {
  NativeIdleSource idle;
  std::optional<platform::Millis> before;
  QElapsedTimer timer;
  timer.start();
  // Let the session sit still a little (the X server's own clock).
  do {
    // Read again until 300 ms of quiet or until five seconds have passed. The comma expression in
    // the loop condition sleeps 20 ms between reads and yields true, so it adds a pause without
    // deciding anything.
    before = orvel::testing::run(idle.idle());
    ASSERT_TRUE(before);
  } while (*before < platform::Millis(300) && timer.elapsed() < 5000 &&
           (QThread::msleep(20), true));
  // Tells the two ways out of the loop apart: leaving because time ran out fails here.
  ASSERT_GE(*before, platform::Millis(300));
  input_->tap(0x77);
  const auto after = orvel::testing::run(idle.idle());
  ASSERT_TRUE(after);
  // The same 300 ms bound is used on both sides, so passing means that the idle time really
  // dropped after the tap.
  EXPECT_LT(*after, platform::Millis(300));
}

}  // namespace
}  // namespace orvel::native
