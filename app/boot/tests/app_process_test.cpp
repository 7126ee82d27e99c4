// The real `Orvel` executable against the stand-in server: offscreen, with a temporary data
// folder and the file-seeded test secret store, driven through its test hooks.

#include "app/testing/app_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>

#include "app/net/tests/stand_in.hpp"
#include "proto/json_text.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::proto::Json;
using orvel::testing::logLinesIn;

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
  QStringList logLines() const { return logLinesIn(dir()); }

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
  // The offscreen desktop has no tray: a hidden start shows the window at once and says why,
  // so the login needed later has no window left to show.
  EXPECT_EQ(logLines().filter("hidden start without a tray icon: showing the window").size(), 1);
  EXPECT_EQ(logLines().filter("hidden start, login needed").size(), 0);
  // With a stored session the window stays hidden where a tray icon can bring it back; here it
  // shows anyway.
  AppProcess hidden(dir(), {"--tray"});
  ASSERT_TRUE(hidden.waitFor({"route=home", "link=ready", "shown=1"}))
      << hidden.text().toStdString();
  hidden.stop();
  EXPECT_EQ(logLines().filter("hidden start without a tray icon: showing the window").size(), 2);
}

TEST_F(AppProcessTest, HelpAndVersionPrintAndExitWithoutOpeningTheApp) {
  for (const QString& option : {QStringLiteral("--version"), QStringLiteral("--help")}) {
    QProcess app;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");  // no display: opening a window would fail
    env.insert("ORVEL_APP_DATA", dir() + "/data");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(ORVEL_APP_BINARY), {option});
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitCode(), 0) << option.toStdString();
    const QString out = QString::fromUtf8(app.readAllStandardOutput());
    if (option == u"--version")
      EXPECT_EQ(out, "Orvel 0.188.0\n");
    else
      EXPECT_TRUE(out.startsWith("Usage: Orvel [--tray]")) << out.toStdString();
  }
  EXPECT_FALSE(QDir(dir() + "/data").exists()) << "no data folder, no log: the app never started";
}

// The phone and headset sets are chosen on the command line or by ORVEL_APP_BUILD (the option
// wins); an unknown name stops before anything starts.
TEST_F(AppProcessTest, BuildSwitchChoosesThePhoneOrHeadsetSet) {
  struct Case {
    QStringList args;
    std::vector<std::pair<QString, QString>> env;
    bool phone;
    bool headset;
  };
  const std::vector<Case> cases = {
      {{"--build", "phone"}, {}, true, false},
      {{"--build=headset"}, {}, true, true},
      {{}, {{"ORVEL_APP_BUILD", "phone"}}, true, false},
      {{"--build", "desktop"}, {{"ORVEL_APP_BUILD", "headset"}}, false, false},
  };
  for (const auto& c : cases) {
    QTemporaryDir own;
    {
      AppProcess app(own.path(), c.args, c.env);
      ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
    }
    const QString text = logLinesIn(own.path()).join('\n');
    const std::string label =
        (c.args.join(' ') + " " + (c.env.empty() ? "" : c.env[0].second)).toStdString();
    // A phone looks for no helper and runs no native chains.
    EXPECT_EQ(text.contains("INFO main: stream helper "), !c.phone) << label;
    EXPECT_EQ(text.contains("capture chain: on"), !c.phone) << label;
    EXPECT_EQ(text.contains("a Meta headset: Go live from its screen"), c.headset) << label;
  }

  QProcess wrong;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("ORVEL_APP_DATA", dir() + "/data");
  wrong.setProcessEnvironment(env);
  wrong.start(QStringLiteral(ORVEL_APP_BINARY), {"--build", "tablet"});
  ASSERT_TRUE(wrong.waitForFinished(10000));
  EXPECT_EQ(wrong.exitCode(), 2);
  EXPECT_TRUE(QString::fromUtf8(wrong.readAllStandardError()).contains("unknown build \"tablet\""));
  EXPECT_FALSE(QDir(dir() + "/data").exists());
}

// The boot's own lines, in the order it runs its steps.
TEST_F(AppProcessTest, BootLogLinesComeInOrder) {
  {
    AppProcess app(dir());
    ASSERT_TRUE(app.waitFor({"route=login"}));
  }
  // The native library sits beside the executable and loads.
  const QStringList expected = {
      "INFO main: Orvel starting",
      "INFO main: stream helper ",
      "INFO main: capture chain: on",
      "INFO main: render hook: on",
  };
  const QStringList lines = logLines();
  int at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && !lines[at].contains(want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want.toStdString() << "\n"
                                << lines.join('\n').toStdString();
  }
  EXPECT_TRUE(lines.filter("push-to-talk library did not load").isEmpty());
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
    const QString text = logLinesIn(own.path()).join('\n');
    const auto label = c.env.front().first + "=" + c.env.front().second;
    EXPECT_EQ(text.contains("capture chain: on"), c.captureTried) << label.toStdString();
    EXPECT_EQ(text.contains("render hook: on"), c.renderTried) << label.toStdString();
  }
}

// Every named logger of the app lands in the daily file, line by line while the app runs; the
// data folder is its owner's only; a closed terminal (SIGHUP) quits like SIGTERM.
TEST_F(AppProcessTest, LogLinesReachTheFileWhileTheAppRunsAndAHangUpQuitsCleanly) {
  StandIn server;
  AppProcess app(dir());
  ASSERT_TRUE(app.waitFor({"route=login"}));
  EXPECT_TRUE(waitUntil([&] { return !logLines().filter("INFO main: Orvel starting").isEmpty(); }))
      << "nothing in the file while the app runs";
  app.command("login " + server.url().toString() + " demo demo");
  ASSERT_TRUE(app.waitFor({"route=home", "link=ready"})) << app.text().toStdString();

  // The link's own lines: a refused reconnect.
  server.control("config", {{"refuse_upgrade", 503}});
  server.control("drop");
  EXPECT_TRUE(waitUntil([&] {
    return !logLines().filter("INFO net.ws: connect failed: UpgradeRefused").isEmpty();
  })) << logLines().join('\n').toStdString();

  namespace fs = std::filesystem;
  const auto modeOf = [](const QString& path) {
    return static_cast<int>(fs::status(path.toStdString()).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(modeOf(dir() + "/data"), 0700);
  EXPECT_EQ(modeOf(dir() + "/data/logs"), 0700);
  EXPECT_EQ(modeOf(dir() + "/data/settings.json"), 0600);
  for (const auto& name : QDir(dir() + "/data/logs").entryList(QDir::Files))
    EXPECT_EQ(modeOf(dir() + "/data/logs/" + name), 0600) << name.toStdString();

  ::kill(static_cast<pid_t>(app.pid()), SIGHUP);
  EXPECT_TRUE(app.exitedCleanly());
}

TEST_F(AppProcessTest, EmptyAppDataFallsBackToTheDefaultFolder) {
  {
    AppProcess app(dir(), {}, {{"ORVEL_APP_DATA", ""}});
    ASSERT_TRUE(app.waitFor({"route=login"}));
  }
  EXPECT_TRUE(QDir(dir() + "/.config/orvel-app/logs").exists());
}

// The shared objects a process has mapped, a path a line.
QString mappedBy(qint64 pid) {
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  return maps.open(QIODevice::ReadOnly) ? QString::fromUtf8(maps.readAll()) : QString();
}

// Home with the chat, the people and their pictures: nothing of calls, clips and cameras is
// loaded, and of the image codecs only what a shown picture needs (the demo's pictures are PNG,
// which Qt reads itself, and one JPEG).
TEST_F(AppProcessTest, ChattingMapsNoMediaLibraryAndOnlyThePicturesCodecs) {
  StandIn server;
  AppProcess app(dir());
  ASSERT_TRUE(app.waitFor({"route=login"}));
  app.command("login " + server.url().toString() + " demo demo");
  ASSERT_TRUE(app.waitFor({"route=home", "link=ready", "shell=1"})) << app.text().toStdString();
  waitUntil([] { return false; }, 1500);  // the avatars and pictures come in
  const QString maps = mappedBy(app.pid());
  ASSERT_TRUE(maps.contains("libQt6Widgets"));
  for (const char* library : {"liborvel_app_media", "libgstreamer-1.0", "libQt6Multimedia",
                              "libprotobuf", "libsoup-3.0"})
    EXPECT_FALSE(maps.contains(QString::fromLatin1(library))) << library;
  QStringList codecs;
  for (const auto& line : maps.split('\n'))
    if (line.contains("/imageformats/")) codecs << line.section('/', -1);
  codecs.removeDuplicates();
  codecs.removeAll(QStringLiteral("libqjpeg.so"));
  EXPECT_EQ(codecs.join(' ').toStdString(), "") << "image plugins no picture needs";
}

// Without a session bus nothing starts one: the address names the bus's usual place, which fails
// at once, and the start says so once. A bus that is there is used without a word.
TEST_F(AppProcessTest, WithoutASessionBusTheStartSaysSoOnce) {
  const QString line = QStringLiteral("WARNING main: no session bus");
  for (const bool socket : {false, true}) {
    QTemporaryDir own;
    QTemporaryDir runtime;
    int fd = -1;
    if (socket) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::snprintf(where.sun_path, sizeof where.sun_path, "%s", qPrintable(runtime.path() + "/bus"));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    }
    {
      AppProcess app(own.path(), {},
                     {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime.path()}});
      ASSERT_TRUE(app.waitFor({"route=login", "shown=1"})) << app.text().toStdString();
    }
    if (fd >= 0) ::close(fd);
    QStringList lines;
    QDir logs(own.path() + "/data/logs");
    for (const auto& name : logs.entryList({"orvel-app-*.log"})) {
      QFile f(logs.filePath(name));
      if (f.open(QIODevice::ReadOnly)) lines << QString::fromUtf8(f.readAll()).split('\n');
    }
    EXPECT_EQ(lines.filter(line).size(), socket ? 0 : 1) << (socket ? "with" : "without") << " a socket";
  }
}

}  // namespace

namespace {

// The id of the process whose environment holds `entry` ("ORVEL_UPDATED_FROM=123"), or 0.
qint64 processWithEnv(const QByteArray& entry) {
  for (const auto& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = name.toLongLong(&number);
    if (!number) continue;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry))
      return pid;
  }
  return 0;
}

}  // namespace

// A swap cut short by a crash: the next start completes it, and since it moved a file, starts
// the runner again with ORVEL_UPDATED_FROM and quits by itself; the new process's clean-up finds
// the swap done and removes the staging folder.
TEST_F(AppProcessTest, AStartThatCompletesASwapStartsTheAppAgainAndQuits) {
  const QString install = dir() + "/install";
  QDir().mkpath(install + "/.update/2");
  ASSERT_TRUE(QFile::copy(QStringLiteral(ORVEL_APP_BINARY), install + "/Orvel"));
  {
    QFile marker(install + "/.update/2/marker.txt");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("version 2");
    QFile journal(install + "/.update/swap.json");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(R"({"done":false,"restart":false,"staged":".update/2","files":[)"
                  R"({"rel":"marker.txt","old":false,"moved":false}]})");
  }
  std::optional<orvel::testing::AppProcess> first;
  first.emplace(install + "/Orvel", dir());
  const qint64 firstPid = first->pid();
  const QByteArray mark = "ORVEL_UPDATED_FROM=" + QByteArray::number(firstPid);
  // The process the app started ends with the test, whatever happens: it holds our output open.
  struct EndStarted {
    QByteArray mark;
    ~EndStarted() {
      if (const qint64 pid = processWithEnv(mark)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } endStarted{mark};
  ASSERT_TRUE(orvel::net::testing::waitUntil([&] { return first->pid() == 0; }, 20000));
  EXPECT_TRUE(QFile::exists(install + "/marker.txt"));

  qint64 second = 0;
  ASSERT_TRUE(
      orvel::net::testing::waitUntil([&] { return (second = processWithEnv(mark)) != 0; }, 10000));
  EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(second)).symLinkTarget(),
            QFileInfo(install + "/Orvel").canonicalFilePath());
  EXPECT_TRUE(
      orvel::net::testing::waitUntil([&] { return !QDir(install + "/.update").exists(); }, 15000));
  ::kill(static_cast<pid_t>(second), SIGTERM);
  EXPECT_TRUE(orvel::net::testing::waitUntil(
      [&] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(second)).symLinkTarget().isEmpty();
      },
      10000));
}
