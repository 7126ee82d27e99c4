// The built library through its C interface, on a private X server: the key watch with keys and
// buttons injected through XTest while another window has the focus, captures, labels, idle
// time, the window in front and the game being played.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "native/ptt_keys.hpp"
#include "native/tests/fake_input.hpp"
#include "native/tests/native_client.hpp"

namespace orvel::native {
namespace {

using namespace std::chrono_literals;
using testing::NativeClient;
namespace fs = std::filesystem;

// An upper bound for answers that should come; a passing wait returns as soon as its item arrives.
constexpr auto kWait = 5s;

// All tests share one X server and one loaded library, so a watch left running would carry over
// into the next test. Only the injected input is made anew for each test.
class NativeLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server must run and DISPLAY must name it before the library is loaded and InitApp runs;
    // otherwise the library would look at another display.
    xvfb_ = new media::x11::testing::XvfbServer(1280, 800);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    client_ = new NativeClient(ORVEL_NATIVE_LIBRARY);
    client_->await<op::InitApp>(kWait);
  }
  static void TearDownTestSuite() {
    // The client goes first, so the display outlasts the library's use of it.
    delete client_;
    delete xvfb_;
  }

  void SetUp() override { input_ = std::make_unique<testing::FakeInput>(xvfb_->display()); }

  void key(std::uint16_t vk, bool down) { input_->key(vk, down); }
  void tap(std::uint16_t vk) { input_->tap(vk); }
  void button(std::uint8_t number, bool down) { input_->button(number, down); }

  // Gives the focus to a window of another program, so keys seen by the watch cannot have come
  // through a window of its own. The caller keeps the returned window in a local for the length of
  // the test.
  media::x11::testing::TestWindow focusedWindow(const std::string& title) {
    media::x11::testing::TestWindow w(xvfb_->display(), {.title = title});
    input_->focus(w.id());
    return w;
  }

  static media::x11::testing::XvfbServer* xvfb_;
  static NativeClient* client_;
  std::unique_ptr<testing::FakeInput> input_;
};

media::x11::testing::XvfbServer* NativeLibraryTest::xvfb_ = nullptr;
NativeClient* NativeLibraryTest::client_ = nullptr;

TEST_F(NativeLibraryTest, TableHashIsTheAppsOne) {
  // Compares the hash reported by the built library with the one compiled into this test; they
  // differ when the two were built from different operation tables.
  EXPECT_EQ(client_->tableHash(), kTableHash);
}

TEST_F(NativeLibraryTest, TheKeyWatchSeesKeysWhateverWindowHasTheFocus) {
  auto game = focusedWindow("Game");
  // The numbers 0 and 2 leave a gap, so the events below prove that a press reports the binding's
  // own number: the second binding answers 2, not its index 1.
  const std::vector<PttBinding> bindings{
      {0, PttShortcut{PttKeyCode{'M'}, true, true, false}},
      {2, PttShortcut{PttX2{}, false, false, false}},
  };
  const auto watch = client_->start<op::PttWatch>(std::optional<PttKey>(PttKeyCode{0x77}), bindings);
  // Input injected before PttReady could be missed, so nothing is pressed until it has arrived.
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttReady{}});

  key(0x77, true);
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttHeld{true}});
  key(0x77, true);  // a repeat changes nothing
  key(0x77, false);
  // Had the repeated press made an event, PttHeld{true} would be read here instead.
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttHeld{false}});

  // Ctrl+Shift+M; M alone or with Ctrl only is not the shortcut.
  tap('M');
  key(vk::leftControl, true);
  tap('M');
  // The right Shift serves a binding that only asks for Shift, as the left Ctrl does for Ctrl.
  key(vk::rightShift, true);
  tap('M');
  key(vk::rightShift, false);
  key(vk::leftControl, false);
  // Of the three taps of M only the last counts. A wrong event from an earlier tap would stay
  // queued and be read in place of the mouse binding's event below.
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttShortcutPressed{0}});
  // X button 9 is the key PttX2; likewise 8 is PttX1 and 2 is PttMiddle.
  button(9, true);
  button(9, false);
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttShortcutPressed{2}});
  // This wait runs its full length whenever the test passes, hence the short limit.
  EXPECT_FALSE(client_->next(watch, 200ms)) << "nothing else came";

  // Stopping ends the stream.
  client_->sync<op::PttStop>();
  const auto end = client_->next(watch, kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ORVEL_NATIVE_END);
}

TEST_F(NativeLibraryTest, AMouseButtonIsAPushToTalkKey) {
  const auto watch = client_->start<op::PttWatch>(std::optional<PttKey>(PttMiddle{}), std::vector<PttBinding>{});
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttReady{}});
  button(2, true);
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttHeld{true}});
  button(2, false);
  EXPECT_EQ(client_->nextItem<PttEvent>(watch, kWait), PttEvent{PttHeld{false}});
  // A new watch replaces the old one, whose stream ends.
  const auto second = client_->start<op::PttWatch>(std::optional<PttKey>(), std::vector<PttBinding>{});
  // The item taken here is the end of the replaced stream; the new watch reports on its own
  // stream.
  ASSERT_TRUE(client_->next(watch, kWait));
  EXPECT_EQ(client_->nextItem<PttEvent>(second, kWait), PttEvent{PttReady{}});
  client_->cancel(second);
  client_->sync<op::PttStop>();
}

TEST_F(NativeLibraryTest, CapturesTakeTheNextKeyOrCombination) {
  auto other = focusedWindow("Editor");
  const auto capture = client_->start<op::PttCapture>();
  // The capture thread may still be selecting: press until it answers.
  std::optional<PttKey> captured;
  // At most 50 rounds of 100 ms, about the same 5 s as kWait. A round without an answer leaves
  // captured empty and the key is tapped again.
  for (int i = 0; i < 50 && !captured; ++i) {
    tap('A');
    captured = client_->nextItem<PttKey>(capture, 100ms);
  }
  EXPECT_EQ(captured, PttKey{PttKeyCode{'A'}});
  // A capture delivers one key and then ends by itself, without a cancel.
  ASSERT_TRUE(client_->next(capture, kWait));  // its end
  EXPECT_EQ(client_->sync<op::PttLabel>(PttKey{PttKeyCode{'A'}}), "A");
  EXPECT_EQ(client_->sync<op::PttLabel>(PttKey{PttKeyCode{0x70}}), "F1");
  EXPECT_EQ(client_->sync<op::PttLabel>(PttKey{PttX1{}}), "Mouse 4");

  const auto mouse = client_->start<op::PttCapture>();
  std::optional<PttKey> pressed;
  for (int i = 0; i < 50 && !pressed; ++i) {
    button(8, true);
    button(8, false);
    pressed = client_->nextItem<PttKey>(mouse, 100ms);
  }
  EXPECT_EQ(pressed, PttKey{PttX1{}});

  const auto shortcut = client_->start<op::PttCaptureShortcut>();
  std::optional<PttShortcut> combination;
  for (int i = 0; i < 50 && !combination; ++i) {
    key(vk::leftControl, true);
    key(vk::leftMenu, true);  // modifiers alone are not a combination
    tap('K');
    // Every round releases the modifiers again, so a retry starts from no keys held and none stays
    // down for later tests.
    key(vk::leftMenu, false);
    key(vk::leftControl, false);
    combination = client_->nextItem<PttShortcut>(shortcut, 100ms);
  }
  // The flags are Ctrl, Shift and Alt in that order, so this is Ctrl+Alt+K.
  EXPECT_EQ(combination, (PttShortcut{PttKeyCode{'K'}, true, false, true}));
}

TEST_F(NativeLibraryTest, IdleTimeResetsAfterInput) {
  // Let the session be idle a little, then press a key anywhere.
  std::optional<std::uint64_t> idle;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    idle = client_->await<op::InputIdleMillis>(kWait);
    ASSERT_TRUE(idle);
    // Idle time has to grow well above zero first, or the drop after the key press could not be
    // told from an ordinary small value.
    if (*idle >= 400) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(*idle, 400u);
  tap(0x77);
  const auto after = client_->await<op::InputIdleMillis>(kWait);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *idle);
  EXPECT_LT(*after, 400u);
}

TEST_F(NativeLibraryTest, TheWindowInFrontAndTheGameBeingPlayed) {
  // This must come before the activate call below, which sets what a window manager would have
  // announced.
  EXPECT_EQ(client_->await<op::ForegroundProcessName>(kWait), "") << "no window manager says";

  const fs::path home = fs::temp_directory_path() / ("orvel-native-home-" + std::to_string(::getpid()));
  // File, folder and title bear different names, so the answers can be told apart: the process is
  // "Deep_Cave", while the activity is "Deep Cave", equal to the folder and not to the full title.
  const fs::path folder = home / "steamapps" / "common" / "Deep Cave";
  fs::create_directories(folder);
  // The test program is copied so that the running process has its executable inside the game
  // folder.
  fs::copy_file(media::x11::testing::testWindowProgram(), folder / "Deep_Cave", fs::copy_options::overwrite_existing);
  media::x11::testing::TestWindow game(xvfb_->display(), {.title = "Deep Cave - Vulkan", .width = 800, .height = 600,
                                                   .program = (folder / "Deep_Cave").string()});
  input_->activate(game.id());  // as a window manager would

  EXPECT_EQ(client_->await<op::ForegroundProcessName>(kWait), "Deep_Cave") << "as the file is named";
  EXPECT_EQ(client_->await<op::ActivitySample>(kWait), "Deep Cave");
  game.close();
  // Once the window is closed there is no game, which is an empty optional and not an empty text.
  EXPECT_EQ(client_->await<op::ActivitySample>(kWait), std::nullopt);
  fs::remove_all(home);
}

TEST_F(NativeLibraryTest, RefusalsAndFailuresComeBackAsTexts) {
  // The id 40 lies in a gap of the table, so the library refuses it before any arguments matter.
  const auto unknown = client_->callRaw(40, {});
  EXPECT_EQ(unknown.status, ORVEL_NATIVE_REFUSED);
  EXPECT_EQ(unknown.text(), "no operation 40");
  // Tag 7 is outside the PttKey union, so decoding the arguments fails and the call is refused.
  const auto garbled = client_->callRaw(op::PttLabel::id, Bytes{7, 0, 0, 0});
  EXPECT_EQ(garbled.status, ORVEL_NATIVE_REFUSED);
  EXPECT_NE(garbled.text().find("arguments not decoded"), std::string::npos);
  try {
    // A failure inside an accepted operation reaches the caller as an exception from await, unlike
    // the refusals above, which are a status with a text.
    client_->await<op::RegistryReadString>(kWait, std::string("Software\\Other"), std::string("Orvel"));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "registry value not kept on this system: Software\\Other\\Orvel");
  }
}

}  // namespace
}  // namespace orvel::native
