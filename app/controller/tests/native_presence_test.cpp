// Presence with the native idle and activity sources against the stand-in, on a private X server:
// input in another window keeps the user online past the away time, and a game in a Steam
// library reaches the others as the user's activity.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/controller/app_controller.hpp"
#include "app/controller/tests/controller_stores.hpp"
#include "app/native/desktop_sources.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "native/tests/fake_input.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono_literals;
using net::testing::StandIn;
using net::testing::waitUntil;
namespace fs = std::filesystem;

bool done(QCoro::Task<>&& task, int ms = 20000) {
  return waitUntil([&] { return task.isReady(); }, ms);
}

class NativePresence : public testing::ControllerStores {
 protected:
  NativePresence() {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    native::forgetPttHookForTests();
    bool opened = false;
    [](bool& out) -> QCoro::Task<> {
      out = (co_await native::openPttHook(platform::Capabilities::current(),
                                          fs::path(ORVEL_NATIVE_LIBRARY).parent_path()))
                ->available();
    }(opened);
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    input_ = std::make_unique<native::testing::FakeInput>(xvfb_.display());
    controller_ = std::make_unique<AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    controller_->setIdleSource(idle_);
    controller_->setActivitySource(&native::sampleNativeActivity);
    server_.control("act", {{"username", "bob"}});
    EXPECT_TRUE(done(controller_->start()));
    EXPECT_TRUE(done(controller_->login(server_.url().toString(), "demo", "demo", false, "")));
    EXPECT_TRUE(waitUntil([&] {
      return controller_->connection() && controller_->connection()->state() == net::LinkState::ready &&
             controller_->worldModel().world()->me.has_value();
    }));
  }
  ~NativePresence() override {
    done(controller_->shutdown());
    controller_.reset();
    native::forgetPttHookForTests();
    fs::remove_all(games_);
  }

  // What bob was sent about demo (user 1) since the last look: "status away", "activity Deep Cave".
  std::vector<std::string> seenByBob() {
    std::vector<std::string> out;
    const auto answer = server_.control("act", {{"username", "bob"}});
    for (const auto& f : answer["received"]) {
      if (!f["d"].is_object() || !f["d"].contains("user") || f["d"]["user"] != 1) continue;
      if (f["t"] == "status") out.push_back("status " + f["d"]["status"].get<std::string>());
      if (f["t"] == "activity") out.push_back("activity " + f["d"].value("name", std::string("-")));
    }
    return out;
  }
  // Moves the fake clock in 1 s steps, letting the link and the library answer in between.
  void pass(platform::Millis span, const std::function<void()>& each = {}) {
    for (platform::Millis gone{0}; gone < span; gone += 1s) {
      clock_.advance(std::min<platform::Millis>(1s, span - gone));
      if (each) each();
      waitUntil([] { return false; }, 2);
    }
  }

  media::x11::testing::XvfbServer xvfb_{1280, 800};
  StandIn server_;
  platform::FakeClock clock_;
  std::unique_ptr<native::testing::FakeInput> input_;
  std::shared_ptr<native::NativeIdleSource> idle_ = std::make_shared<native::NativeIdleSource>();
  std::unique_ptr<AppController> controller_;
  fs::path games_ = fs::temp_directory_path() / ("orvel-games-" + std::to_string(::getpid()));
};

TEST_F(NativePresence, InputInAnotherWindowKeepsTheUserOnline) {
  media::x11::testing::TestWindow editor(xvfb_.display(), {.title = "Editor"});
  input_->focus(editor.id());
  seenByBob();
  // Eleven minutes without a key in Orvel, typing in the editor all along.
  pass(11min, [&] { input_->tap('E'); });
  waitUntil([] { return false; }, 200);
  for (const auto& seen : seenByBob()) EXPECT_NE(seen, "status away");
  EXPECT_EQ(controller_->myStatus(), proto::UserStatus::online);
  // Online because the desktop said so, not for want of an answer.
  std::optional<platform::Millis> idle;
  bool answered = false;
  [](native::NativeIdleSource& source, std::optional<platform::Millis>& out,
     bool& finished) -> QCoro::Task<> {
    out = co_await source.idle();
    finished = true;
  }(*idle_, idle, answered);
  ASSERT_TRUE(waitUntil([&] { return answered; }));
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, platform::Millis(60s));
}

TEST_F(NativePresence, TheGameBeingPlayedIsTheActivity) {
  const fs::path folder = games_ / "steamapps" / "common" / "Deep Cave";
  fs::create_directories(folder);
  fs::copy_file(media::x11::testing::testWindowProgram(), folder / "deep_cave");
  media::x11::testing::TestWindow game(xvfb_.display(), {.title = "Deep Cave - Vulkan",
                                                  .width = 800,
                                                  .height = 600,
                                                  .program = (folder / "deep_cave").string()});
  input_->activate(game.id());
  // Fake seconds pass faster than a loaded machine answers a foreground query, so a look may
  // come back empty for a while; what counts is that bob sees the game and it is shown as mine.
  std::vector<std::string> seen;
  ASSERT_TRUE(waitUntil([&] {
    pass(1s);
    for (auto& s : seenByBob()) seen.push_back(s);
    return std::find(seen.begin(), seen.end(), "activity Deep Cave") != seen.end() &&
           controller_->myActivityShown() == "Deep Cave";
  }, 15000)) << ::testing::PrintToString(seen) << " shown "
             << controller_->myActivityShown().value_or("none");
}

}  // namespace
}  // namespace orvel::controller
