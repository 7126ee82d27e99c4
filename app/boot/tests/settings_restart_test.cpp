// A change made in the settings page of the real app survives a restart: the second start reads
// it back from settings.json and its page shows it.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/net/tests/stand_in.hpp"
#include "app/testing/app_process.hpp"
#include "proto/json_text.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::proto::Json;

class App : public orvel::testing::AppProcess {
 public:
  explicit App(const QString& dir) : AppProcess(QStringLiteral(ORVEL_APP_BINARY), dir) {}
};

Json settingsIn(const QString& dir) {
  QFile f(dir + "/data/settings.json");
  if (!f.open(QIODevice::ReadOnly)) return Json();
  return orvel::proto::parseJson(f.readAll().toStdString());
}

TEST(SettingsRestart, AFlippedSwitchIsReadBackByTheNextStart) {
  // Comes before the server is built, so that the server starts inside the test's network
  // namespace.
  orvel::net::testing::app();
  StandIn server;
  QTemporaryDir tmp;
  {
    App app(tmp.path());
    ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
    app.command("login " + server.url().toString() + " demo demo");
    ASSERT_TRUE(app.waitFor({"route=home", "link=ready", "shell=1"})) << app.text().toStdString();
    app.command("settings");
    ASSERT_TRUE(app.waitFor({"middle=settings-page"})) << app.text().toStdString();
    app.command("click settings-nav-app");
    ASSERT_TRUE(app.waitFor({"control settings-nav-app clicked"}));
    // The switch must start on: the click then turns it off, a value the second start can't show
    // by falling back to the starting state.
    app.command("probe flash-taskbar");
    ASSERT_TRUE(app.waitFor({"control flash-taskbar checked=1"})) << app.text().toStdString();
    app.command("click flash-taskbar");
    ASSERT_TRUE(app.waitFor({"control flash-taskbar clicked"}));
    // A missing key reads as true here, so the wait ends only once an explicit false is on disk.
    ASSERT_TRUE(
        waitUntil([&] { return settingsIn(tmp.path()).value("flash_taskbar", true) == false; }));
    app.command("quit");
    ASSERT_TRUE(app.exitedCleanly()) << app.text().toStdString();
  }
  // Read again after the exit, to catch a write during shutdown that puts the old value back.
  EXPECT_EQ(settingsIn(tmp.path())["flash_taskbar"], false);
  {
    // The stored session opens home at once; the page shows the saved value.
    App app(tmp.path());
    ASSERT_TRUE(app.waitFor({"route=home", "shell=1"})) << app.text().toStdString();
    app.command("settings");
    ASSERT_TRUE(app.waitFor({"middle=settings-page"})) << app.text().toStdString();
    app.command("click settings-nav-app");
    app.command("probe flash-taskbar");
    ASSERT_TRUE(app.waitFor({"control flash-taskbar checked=0 enabled=1"}))
        << app.text().toStdString();
    app.command("quit");
    EXPECT_TRUE(app.exitedCleanly());
  }
}

}  // namespace
