// The controller's start-up switches on the native autostart: switching them rewrites the XDG
// autostart entry, and the start heals an entry that points at an executable that is gone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/controller/app_controller.hpp"
#include "app/controller/tests/controller_stores.hpp"
#include "app/native/autostart.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::controller {
namespace {

namespace fs = std::filesystem;
using net::testing::waitUntil;

bool done(QCoro::Task<>&& task) {
  return waitUntil([&] { return task.isReady(); }, 10000);
}

class NativeAutostartSwitches : public testing::ControllerStores {
 protected:
  NativeAutostartSwitches() {
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    fs::create_directories(home_ / "bin");
    std::ofstream(exe_) << "";
    native::forgetPttHookForTests();
    bool opened = false;
    [](bool& out) -> QCoro::Task<> {
      out = (co_await native::openPttHook(platform::Capabilities::current(),
                                          fs::path(ORVEL_NATIVE_LIBRARY).parent_path()))
                ->available();
    }(opened);
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
  ~NativeAutostartSwitches() override {
    if (controller_) stopController();
    native::forgetPttHookForTests();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
  }

  void startController() {
    controller_ = std::make_unique<AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    controller_->settingsOps().setAutostart(std::make_shared<native::NativeAutostart>(exe_));
    EXPECT_TRUE(done(controller_->start()));
    // The heal runs beside the start, polling under a 2 s limit on the controller's clock:
    // move that clock on while the library answers.
    for (int i = 0; i < 30; ++i) {
      clock_.advance(platform::Millis(10));
      waitUntil([] { return false; }, 10);
    }
  }
  void stopController() {
    // The settings are on disk before the next start reads them.
    auto saved = settingsStore_.save(controller_->settings());
    EXPECT_TRUE(waitUntil([&] { return saved.isFinished(); }));
    EXPECT_TRUE(done(controller_->shutdown()));
    controller_.reset();
  }
  std::string exec() const {
    std::ifstream in(home_ / "config" / "autostart" / "Orvel.desktop");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Exec=")) return line.substr(5);
    return "<no entry>";
  }

  fs::path home_ = fs::temp_directory_path() / ("orvel-switches-" + std::to_string(::getpid()));
  fs::path exe_ = home_ / "bin" / "Orvel";
  platform::FakeClock clock_;
  std::unique_ptr<AppController> controller_;
};

TEST_F(NativeAutostartSwitches, RunAtStartupAndStartInTrayWriteTheEntry) {
  startController();
  EXPECT_FALSE(controller_->settingsOps().autostartOn());
  EXPECT_TRUE(done(controller_->settingsOps().setRunAtStartup(true)));
  EXPECT_TRUE(controller_->settingsOps().autostartOn());
  EXPECT_EQ(exec(), exe_.string() + " --tray") << "start in tray is on by default";
  EXPECT_TRUE(done(controller_->settingsOps().setStartInTray(false)));
  EXPECT_EQ(exec(), exe_.string());
  EXPECT_TRUE(done(controller_->settingsOps().setRunAtStartup(false)));
  EXPECT_EQ(exec(), "<no entry>");
  EXPECT_FALSE(controller_->settingsOps().autostartOn());
}

TEST_F(NativeAutostartSwitches, TheStartHealsAnEntryForAMovedExecutable) {
  startController();
  EXPECT_TRUE(done(controller_->settingsOps().setRunAtStartup(true)));
  stopController();
  // The app moved: the entry still names the old place, which is gone.
  fs::rename(exe_, home_ / "bin" / "Orvel.old");
  std::ofstream(home_ / "bin" / "Orvel.new") << "";
  exe_ = home_ / "bin" / "Orvel.new";
  ASSERT_EQ(exec(), (home_ / "bin" / "Orvel").string() + " --tray");
  startController();
  EXPECT_EQ(exec(), exe_.string() + " --tray");
  EXPECT_TRUE(controller_->settingsOps().autostartOn());
}

}  // namespace
}  // namespace orvel::controller
