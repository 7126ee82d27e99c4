// The real `Orvel` executable against the stand-in server: offscreen, with a temporary data
// folder and the file-seeded test secret store, driven through its test hooks.

#include "app_process.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "net/tests/stand_in.hpp"
#include "proto/json_text.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::proto::Json;

// The app of this build.
class AppProcess : public orvel::testing::AppProcess {
 public:
  AppProcess(const QString& dir, QStringList args = {},
             std::vector<std::pair<QString, QString>> env = {})
      : orvel::testing::AppProcess(QStringLiteral(ORVEL_APP_BINARY), dir, std::move(args),
                                   std::move(env)) {}
};

class AppProcessTest : public ::testing::Test {
 protected:
  // The event loop, and the private network namespace every app of the test starts in.
  AppProcessTest() { orvel::net::testing::app(); }

  QString dir() const { return tmp_.path(); }

  Json secrets() const {
    QFile f(dir() + "/secrets.json");
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return orvel::proto::parseJson(f.readAll().toStdString());
  }
  // The one stored session value, parsed.
  Json storedSession() const {
    const Json all = secrets();
    if (!all.is_object() || all.size() != 1) return Json();
    const auto entry = all.begin();
    EXPECT_TRUE(QString::fromStdString(entry.key()).startsWith("orvel.session."));
    return orvel::proto::parseJson(entry.value().get<std::string>());
  }
  // The daily log files of the data folder, line by line.
  QStringList logLines() const {
    QDir logs(dir() + "/data/logs");
    QStringList out;
    for (const auto& name : logs.entryList({"orvel-app-*.log"}, QDir::Files, QDir::Name)) {
      QFile f(logs.filePath(name));
      if (f.open(QIODevice::ReadOnly))
        out << QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    return out;
  }

  QTemporaryDir tmp_;
};

TEST_F(AppProcessTest, FirstLoginStoresTheSessionAndARestartOpensItWithoutALogin) {
  StandIn server;
  const QString url = server.url().toString();
  {
    AppProcess app(dir());
    ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
    app.command("login " + url + " demo demo");
    ASSERT_TRUE(app.waitFor({"route=home", "link=ready", "user=demo",
                             "channels=general,games,Lounge,Squad", "users=demo,alice,bob,carol"}))
        << app.text().toStdString();
  }
  const Json session = storedSession();
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["server"], url.toStdString());
  EXPECT_EQ(session["username"], "demo");
  EXPECT_FALSE(session["token"].get<std::string>().empty());
  QFile settings(dir() + "/data/settings.json");
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  EXPECT_EQ(orvel::proto::parseJson(settings.readAll().toStdString())["server"], url.toStdString());

  AppProcess again(dir());
  ASSERT_TRUE(again.waitFor({"route=home", "link=ready", "user=demo"}))
      << again.text().toStdString();
  for (const auto& line : again.lines())
    EXPECT_FALSE(line.contains("route=login")) << line.toStdString();
}

TEST_F(AppProcessTest, WrongPasswordStaysOnLoginWithItsSentence) {
  StandIn server;
  AppProcess app(dir());
  ASSERT_TRUE(app.waitFor({"route=login"}));
  app.command("login " + server.url().toString() + " demo nope");
  EXPECT_TRUE(app.waitFor({"route=login", "error=Wrong username or password."}))
      << app.text().toStdString();
  EXPECT_FALSE(storedSession().is_object());
}

TEST_F(AppProcessTest, UpgradeRefusedWith401ReturnsToLoginAndKeepsServerAndUser) {
  StandIn server;
  const QString url = server.url().toString();
  {
    AppProcess app(dir());
    ASSERT_TRUE(app.waitFor({"route=login"}));
    app.command("login " + url + " demo demo");
    ASSERT_TRUE(app.waitFor({"route=home", "link=ready"}));
  }
  server.control("config", {{"refuse_upgrade", 401}});
  AppProcess app(dir());
  ASSERT_TRUE(app.waitFor({"route=login", "notice=Please log in again.", "user=demo", "shown=1"}))
      << app.text().toStdString();
  app.stop();
  const Json session = storedSession();
  EXPECT_EQ(session["server"], url.toStdString());
  EXPECT_EQ(session["username"], "demo");
  EXPECT_EQ(session["token"], "");

  // The next start shows the login page with both filled in.
  server.control("config", {{"refuse_upgrade", 0}});
  AppProcess next(dir());
  EXPECT_TRUE(next.waitFor({"route=login", "user=demo", "notice= "})) << next.text().toStdString();
}

TEST_F(AppProcessTest, TrayStartShowsTheWindowOnlyWhenALoginIsNeeded) {
  StandIn server;
  {
    AppProcess app(dir(), {"--tray"});
    ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
    app.command("login " + server.url().toString() + " demo demo");
    ASSERT_TRUE(app.waitFor({"route=home", "link=ready"}));
  }
  EXPECT_TRUE(logLines().filter("hidden start, login needed: showing the window").size() == 1);
  // With a stored session the window stays hidden where a tray icon can bring it back; the
  // offscreen desktop has no tray, so there the window shows anyway.
  AppProcess hidden(dir(), {"--tray"});
  ASSERT_TRUE(hidden.waitFor({"route=home", "link=ready", "shown=1"}))
      << hidden.text().toStdString();
  EXPECT_EQ(logLines().filter("hidden start, login needed").size(), 1);
}

// The boot's own lines, in the order it runs its steps.
TEST_F(AppProcessTest, BootLogLinesComeInOrder) {
  {
    AppProcess app(dir());
    ASSERT_TRUE(app.waitFor({"route=login"}));
  }
  const QStringList expected = {
      "INFO main: Orvel starting",     "WARNING ptt: push-to-talk library did not load: ",
      "INFO main: stream helper ",     "WARNING voice: capture chain: no native library",
      "INFO main: capture chain: off", "WARNING voice: render hook: no native library",
      "INFO main: render hook: off",
  };
  const QStringList lines = logLines();
  int at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && !lines[at].contains(want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want.toStdString() << "\n"
                                << lines.join('\n').toStdString();
  }
  EXPECT_TRUE(lines.filter("liborvel_app_native.so").size() >= 1) << "the reason names the file";
}

TEST_F(AppProcessTest, ChainSwitchesFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<QString, QString>> env;
    bool captureTried;
    bool renderTried;
  };
  const std::vector<Case> cases = {
      {{{"ORVEL_CAPTURE_CHAIN", "off"}}, false, true},
      {{{"ORVEL_VOICE_DSP", "1"}}, false, true},
      {{{"ORVEL_VOICE_DSP", "0"}}, true, true},
      {{{"ORVEL_RENDER_CHAIN", "off"}}, true, false},
      {{{"ORVEL_CAPTURE_CHAIN", "OFF"}}, true, true},
  };
  for (const auto& c : cases) {
    QTemporaryDir own;
    {
      AppProcess app(own.path(), {}, c.env);
      ASSERT_TRUE(app.waitFor({"route=login"}));
    }
    QDir logs(own.path() + "/data/logs");
    QString text;
    for (const auto& name : logs.entryList({"orvel-app-*.log"})) {
      QFile f(logs.filePath(name));
      f.open(QIODevice::ReadOnly);
      text += QString::fromUtf8(f.readAll());
    }
    const auto label = c.env.front().first + "=" + c.env.front().second;
    EXPECT_EQ(text.contains("capture chain: no native library"), c.captureTried)
        << label.toStdString();
    EXPECT_EQ(text.contains("render hook: no native library"), c.renderTried)
        << label.toStdString();
    EXPECT_TRUE(text.contains("capture chain: off")) << label.toStdString();
  }
}

TEST_F(AppProcessTest, EmptyAppDataFallsBackToTheDefaultFolder) {
  {
    AppProcess app(dir(), {}, {{"ORVEL_APP_DATA", ""}});
    ASSERT_TRUE(app.waitFor({"route=login"}));
  }
  EXPECT_TRUE(QDir(dir() + "/.config/orvel-app/logs").exists());
}

}  // namespace
