// The controller's call operations: restarting to rejoin a call, the rejoin at the first ready of
// the next run against the stand-in, and the microphone setup check behind its factory.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/controller/app_controller.hpp"
#include "app/controller/tests/controller_stores.hpp"
#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/state/world.hpp"

namespace orvel::controller {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;

// Uses the system clock because a recorded call time has to keep its meaning from one run to the
// next, which a steady clock does not promise.
std::int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An audio-health access that finds nothing and changes nothing.
class QuietHealth : public settings::HealthAccess {
 public:
  QCoro::Task<std::optional<settings::EndpointState>> endpoint(std::string, bool) override {
    co_return std::nullopt;
  }
  QCoro::Task<> setMute(std::string, bool) override { co_return; }
  QCoro::Task<> setVolume(std::string, double) override { co_return; }
  std::optional<std::int64_t> duckingPreference() override { return std::nullopt; }
  QCoro::Task<> setDuckingPreference(std::optional<std::int64_t>) override { co_return; }
};

// Stands in for the real check and keeps the dependencies it was given, so that a test can fire
// the callbacks itself. Start and dispose are just counted, which makes a repeated or early call
// visible.
class FakeSetupCheck : public voice::SetupCheck {
 public:
  explicit FakeSetupCheck(Deps d) : deps(std::move(d)) {}
  QCoro::Task<> start() override {
    ++started;
    co_return;
  }
  void dispose() override { ++disposed; }

  Deps deps;
  int started = 0;
  int disposed = 0;
};

const char* kReady = R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"demo"},
  "channels":[],"online":[],"users":[{"id":1,"username":"demo"}]}})";

// Builds a controller on temporary stores and records what can be seen from outside: log lines,
// created setup checks and change signals. Anything the controller should find at its creation,
// such as capabilities or a settings file, has to be in place before make(). The controller is
// declared after the clock and the voice kit, so it is destroyed before them.
class CallOperationsTest : public testing::ControllerStores {
 protected:
  CallOperationsTest() {
    log::Logger::setRootLevel(base::LogLevel::debug);
    logSub_ =
        log::subscribeRecords([this](const log::LogRecord& r) { logged_.push_back(r.message); });
    // Set by hand so that the tests do not depend on what the platform they run on reports.
    caps_.audioHealth = true;
  }
  // The subscriber captures this fixture, so it has to be removed before the fixture goes away.
  ~CallOperationsTest() override { log::unsubscribeRecords(logSub_); }

  // A second call replaces the earlier controller. The health access stays in the kit once it was
  // added, so make(false) after make(true) would still have one.
  AppController& make(bool withHealth) {
    if (withHealth) kit_->healthAccess = std::make_shared<QuietHealth>();
    controller_ = std::make_unique<AppController>(caps_, io_, http_, "test", sessions_,
                                                  settingsStore_, nullptr, kit_, clock_);
    // Installed before any test opens a check. Each check is also kept in checks_, so it can still
    // be inspected after the controller has let go of it.
    controller_->calls().setSetupCheckFactory([this](voice::SetupCheck::Deps deps) {
      auto check = std::make_shared<FakeSetupCheck>(std::move(deps));
      checks_.push_back(check);
      return check;
    });
    QObject::connect(controller_.get(), &AppController::changed, [this] { ++notified_; });
    return *controller_;
  }

  void writeSettings(const settings::AppSettings& settings) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when this returns.
    std::ofstream(tmp_.path().toStdString() + "/settings.json") << settings.toJson().dump(2);
  }
  // A missing, empty or half-written file fails to parse and gives nullopt. This lets a test poll
  // the file while a save may still be under way.
  std::optional<settings::AppSettings> settingsOnDisk() const {
    std::ifstream in(tmp_.path().toStdString() + "/settings.json");
    std::stringstream text;
    text << in.rdbuf();
    try {
      return settings::AppSettings::fromJson(Json::parse(text.str()));
    } catch (...) {
      return std::nullopt;
    }
  }
  std::int64_t count(const std::string& line) const {
    // Compares whole messages, so a line with anything added to it does not count.
    return std::count(logged_.begin(), logged_.end(), line);
  }

  platform::QtClock clock_;
  platform::Capabilities caps_ = platform::Capabilities::current();
  std::shared_ptr<orvel::voice::VoiceKit> kit_ = std::make_shared<orvel::voice::VoiceKit>();
  std::unique_ptr<AppController> controller_;
  std::vector<std::shared_ptr<FakeSetupCheck>> checks_;
  std::vector<std::string> logged_;
  int logSub_ = 0;
  int notified_ = 0;
};

TEST_F(CallOperationsTest, RestartWithoutAnUpdaterDoesNothing) {
  auto& controller = make(false);
  // No restart callback was set, so the call ends before it marks the settings or logs a line.
  finish(controller.calls().restartAndRejoinCall("game.exe"), 20000);
  EXPECT_TRUE(logged_.empty());
  EXPECT_FALSE(controller.settings().autoRejoin);
}

TEST_F(CallOperationsTest, RestartFindsTheMarkOnDisk) {
  auto& controller = make(false);
  std::optional<settings::AppSettings> atRestart;
  // Reads the file from inside the restart itself. A real restart ends the process, so a mark that
  // was saved afterwards would be lost to the next run.
  controller.calls().setRestart([&]() -> QCoro::Task<> {
    atRestart = settingsOnDisk();
    co_return;
  });
  finish(controller.calls().restartAndRejoinCall("game.exe"), 20000);
  EXPECT_EQ(count("restart: Orvel restarts to rejoin the call"), 1);
  ASSERT_TRUE(atRestart);
  EXPECT_TRUE(atRestart->autoRejoin);
  EXPECT_EQ(atRestart->autoRejoinGame, "game.exe");
}

TEST_F(CallOperationsTest, FailedRestartReachesTheCallerWithTheMarkCleared) {
  auto& controller = make(false);
  // The co_return after the throw makes this lambda a coroutine. The exception is therefore stored
  // in the task and appears when the task is awaited, not when the callback is called.
  controller.calls().setRestart([]() -> QCoro::Task<> {
    throw std::runtime_error("cannot start the executable");
    co_return;
  });
  EXPECT_THROW(finish(controller.calls().restartAndRejoinCall(), 20000), std::runtime_error);
  // The log line carries the type of the exception and not its text, while the caller still
  // receives the exception itself.
  EXPECT_EQ(count("restart failed: runtime_error"), 1);
  EXPECT_FALSE(controller.settings().autoRejoin);
  // The mark had already been saved for the restart, so it has to be taken back on disk as well.
  // Otherwise the next ordinary start would act on it.
  const auto onDisk = settingsOnDisk();
  ASSERT_TRUE(onDisk);
  EXPECT_FALSE(onDisk->autoRejoin);
}

TEST_F(CallOperationsTest, SetupCheckNeedsTheHealthAccess) {
  // The capability is on here, but the kit holds no health access, and that alone keeps the check
  // from opening.
  make(false).calls().openSetupCheck();
  EXPECT_TRUE(checks_.empty());
  EXPECT_FALSE(controller_->calls().setupCheck());
}

TEST_F(CallOperationsTest, SetupCheckOpensOnceAndItsCallbacksReachTheSettings) {
  auto& controller = make(true);
  controller.calls().openSetupCheck();
  ASSERT_EQ(checks_.size(), 1u);
  auto check = checks_[0];
  EXPECT_EQ(controller.calls().setupCheck(), check.get());
  EXPECT_EQ(check->started, 1);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(check->deps.healthAccess, kit_->healthAccess);
  // Opening again while a check is open creates no second one.
  controller.calls().openSetupCheck();
  EXPECT_EQ(checks_.size(), 1u);

  settings::WindowsChange change;
  change.label = "Desk microphone";
  change.at = 5;
  check->deps.recordChange(change);
  EXPECT_EQ(controller.settings().windowsChanges, std::vector<settings::WindowsChange>{change});
  check->deps.chooseInput("mic-2");  // no voice session: straight into the settings
  EXPECT_EQ(controller.settings().inputDevice, "mic-2");

  // Calling done() detaches the check and stores 1 in the settings at once, while the disposal
  // follows later, hence the wait below.
  check->deps.done();
  EXPECT_FALSE(controller.calls().setupCheck());
  EXPECT_EQ(controller.settings().setupCheck, 1);
  EXPECT_EQ(check->disposed, 0);  // not from inside its own done
  ASSERT_TRUE(waitUntil([&] { return check->disposed == 1; }));
}

TEST_F(CallOperationsTest, ReadyOpensTheSetupCheckOnlyWhileItIsDue) {
  struct Case {
    std::optional<std::int64_t> due;
    bool audioHealth;
    bool opens;
  };
  // Only a stored 0 together with the capability opens the check. The value 1 and an unset value
  // do not, and neither does 0 without the capability, even though the kit has a health access.
  const std::vector<Case> cases = {
      {0, true, true}, {1, true, false}, {std::nullopt, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    // Each case gets a controller of its own, so its ready is a first ready again and the number
    // of checks starts from zero.
    checks_.clear();
    caps_.audioHealth = c.audioHealth;
    auto& controller = make(true);
    settings::AppSettings::With with;
    with.setupCheck = c.due;
    controller.setSettings(controller.settings().copyWith(with));
    controller.onServer(proto::readUnion<proto::ServerMsg>(Json::parse(kReady)));
    EXPECT_EQ(checks_.size(), c.opens ? 1u : 0u) << c.due.value_or(-1) << c.audioHealth;
  }
}

TEST_F(CallOperationsTest, OnlyTheFirstReadyOfTheRunLooksAtTheMark) {
  auto& controller = make(false);
  const auto ready = proto::readUnion<proto::ServerMsg>(Json::parse(kReady));
  settings::AppSettings::With mark;
  mark.autoRejoin = true;
  mark.autoRejoinGame = "game.exe";
  controller.setSettings(controller.settings().copyWith(mark));
  // No call was recorded in these settings, so there is nothing to rejoin, yet this ready uses up
  // both the mark and the game stored with it.
  controller.onServer(ready);
  EXPECT_FALSE(controller.settings().autoRejoin);
  EXPECT_FALSE(controller.settings().autoRejoinGame);

  // A later ready (a reconnect, another login) leaves a new mark alone.
  controller.setSettings(controller.settings().copyWith(mark));
  controller.onServer(ready);
  EXPECT_TRUE(controller.settings().autoRejoin);
  EXPECT_EQ(count("restart: joining the voice channel again"), 0);
}

// The next run after a restart for rejoining: the stand-in is the server of the saved login.
class AutoRejoinTest : public CallOperationsTest {
 protected:
  // Settings of a run that was restarted to rejoin `channel`, its call recorded `ago` ms back.
  void restartedFrom(std::int64_t channel, std::int64_t ago) {
    settings::AppSettings settings;
    settings.server = server_.url().toString().toStdString();
    settings.autoRejoin = true;
    settings.autoRejoinGame = "game.exe";
    settings.lastCall = settings::LastCall{settings.server, channel, wallNowMs() - ago};
    settings.setupCheck = 0;
    writeSettings(settings);
    finish(sessions_.save(settings::Session{server_.url(), "demo", server_.token().toStdString()}),
           20000);
  }
  // Creates the room on the server. The tests do this before starting the controller, so the room
  // exists when the client connects.
  std::int64_t voiceChannel(const std::string& name) {
    return server_.control("channel", {{"name", name}, {"kind", "voice"}})["id"]
        .get<std::int64_t>();
  }
  // A finished start() does not mean that the ready has arrived. The world has a "me" once that
  // frame was applied, so this waits for it and returns false if it does not come in time.
  bool startAndWaitForMe() {
    finish(controller_->start(), 20000);
    return waitUntil([&] { return controller_->worldModel().world()->me.has_value(); });
  }

  StandIn server_;
};

TEST_F(AutoRejoinTest, FirstReadyRejoinsARecentCallAndUsesUpTheMark) {
  const auto hall = voiceChannel("Hall");
  // A call from 30 seconds ago is recent enough to be joined again.
  restartedFrom(hall, 30000);
  make(true);
  ASSERT_TRUE(startAndWaitForMe());
  // The stand-in puts us in the room only on our voice_join.
  ASSERT_TRUE(waitUntil([&] { return controller_->myVoiceChannel() == hall; }));
  EXPECT_EQ(controller_->voice()->call().channel(), hall);
  // The call was joined outright, so no offer to rejoin is left standing.
  EXPECT_EQ(controller_->voice()->rejoinOffer(), std::nullopt);
  EXPECT_EQ(count("restart: joining the voice channel again"), 1);
  auto* health = controller_->voice()->health();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->afterRestart);
  EXPECT_EQ(health->restartGame, "game.exe");
  // The call ran when the ready arrived: the due setup check waits for a later ready.
  EXPECT_TRUE(checks_.empty());
  EXPECT_FALSE(controller_->settings().autoRejoin);
  // The settings in memory change first and the file follows, so the file is polled until both the
  // mark and the game are gone.
  ASSERT_TRUE(waitUntil([&] {
    const auto onDisk = settingsOnDisk();
    return onDisk && !onDisk->autoRejoin && !onDisk->autoRejoinGame;
  }));
}

TEST_F(AutoRejoinTest, OldCallIsNotJoinedButTheMarkIsUsedUp) {
  const auto hall = voiceChannel("Hall");
  // This is 660000 ms, or eleven minutes, which is too long ago for a rejoin.
  restartedFrom(hall, 600000 + 60000);
  make(true);
  ASSERT_TRUE(startAndWaitForMe());
  EXPECT_EQ(controller_->voice()->call().phase(), CallPhase::idle);
  EXPECT_EQ(count("restart: joining the voice channel again"), 0);
  EXPECT_FALSE(controller_->voice()->health()->afterRestart);
  ASSERT_TRUE(waitUntil([&] {
    const auto onDisk = settingsOnDisk();
    return onDisk && !onDisk->autoRejoin;
  }));
  // No call: the due setup check opens at that ready.
  EXPECT_EQ(checks_.size(), 1u);
  // Nothing reached the stand-in either: when another user joins the room, the roster that
  // follows lists that user alone.
  const auto erin =
      server_.control("user", {{"username", "erin"}})["user"]["id"].get<std::int64_t>();
  const auto acted = server_.control(
      "act", {{"username", "erin"},
              {"frame", {{"t", "voice_join"}, {"d", {{"channel_id", hall}, {"livekit", true}}}}}});
  // Our own model has to show erin in the room first. Without this wait, the last check could pass
  // merely because the roster had not arrived yet.
  ASSERT_TRUE(waitUntil([&] {
    return controller_->worldModel().world()->voiceChannelOf(erin).has_value();
  })) << acted.dump();
  EXPECT_EQ(controller_->myVoiceChannel(), std::nullopt);
}

}  // namespace
}  // namespace orvel::controller
