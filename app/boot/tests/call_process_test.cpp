// The real `Orvel` executable in a call, end to end: the stand-in Orvel server with its room
// server and a private sound server, all in the test's own network namespace. The app's
// microphone is the sound server's default source, fed with speech; Bob is a room-client
// transport in the test process whose ear is recorded. The app is driven and read through its
// test hooks (its call and its cues are printed lines) and its daily log.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "app/platform/qt_clock.hpp"
#include "app/testing/app_process.hpp"
#include "app/testing/voice_clip.hpp"
#include "app/voice/livekit_transport.hpp"
#include "app/voice/tests/voice_rig.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "native/tests/fake_input.hpp"
#include "proto/json_text.hpp"

namespace {

using orvel::net::testing::finish;
using orvel::net::testing::waitUntil;
using orvel::proto::Json;
using orvel::voice::LiveKitTransport;
using orvel::voice::testing::Player;
using orvel::voice::testing::Recorder;
using orvel::voice::testing::SoundServer;
using orvel::voice::testing::VoiceServer;

// Speech is well above this on the ear it reaches; silence far below.
constexpr double kHeardDb = -45;
constexpr double kSilentDb = -70;
// The push-to-talk key of the settings (F8).
constexpr std::uint16_t kPttKey = 0x77;

class AppProcess : public orvel::testing::AppProcess {
 public:
  AppProcess(const QString& dir, std::vector<std::pair<QString, QString>> env = {})
      : orvel::testing::AppProcess(QStringLiteral(ORVEL_APP_BINARY), dir, {}, std::move(env)) {}
};

void runTool(const QString& program, const QStringList& args) {
  QProcess tool;
  tool.setProcessChannelMode(QProcess::ForwardedChannels);
  tool.start(program, args);
  if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
    throw std::runtime_error((program + " " + args.join(' ') + " failed").toStdString());
}

// Whether a voice_state says these two, whatever else it carries (a levelled value).
bool says(const Json& state, bool muted, bool deafened) {
  return state.value("muted", !muted) == muted && state.value("deafened", !deafened) == deafened;
}

class CallProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvel::net::testing::app();  // into the network namespace first
    // The app's microphone and speaker ("app"), Bob's ("bob"), and the desktop's speaker where
    // the app's cues play ("desk").
    sound_ = new SoundServer({"app", "bob", "desk"});
    runTool("pactl", {"set-default-source", "mic_app"});
    runTool("pactl", {"set-default-sink", "ear_desk"});
    speech_ = new std::string(orvel::voice::testing::speechFile(
        sound_->dir(), "speech", "Hello there, can you hear me? One two three."));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete sound_;
  }

  void TearDown() override {
    if (!bob_) return;
    orvel::net::testing::finish(bob_->disconnect(), 20000);
    bob_.reset();
    // The room client's threads wind down for a while after it goes; the process ends only once
    // they have, so the leak check at its exit never meets a thread half gone with what it holds.
    const auto threads = [] {
      return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    QElapsedTimer steady;
    steady.start();
    auto count = threads();
    waitUntil(
        [&] {
          if (const auto now = threads(); now != count) {
            count = now;
            steady.restart();
          }
          return steady.elapsed() >= 1000;
        },
        10000);
  }

  QString dir() const { return tmp_.path(); }

  // The data folder's settings before the first start: the stand-in's address, open talk (the
  // push-to-talk test sets its own mode), the call's sound on the app's speaker, no setup check.
  void seedSettings(Json extra = Json::object()) {
    Json settings = {{"server", server_.standIn().url().toString().toStdString()},
                     {"ptt_mode", "open"},
                     {"output_device", "ear_app"},
                     {"voice_defaults", 1},
                     {"setup_check", 1}};
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    writeSettings(settings);
  }
  Json readSettings() const {
    QFile f(dir() + "/data/settings.json");
    if (!f.open(QIODevice::ReadOnly)) return Json::object();
    return orvel::proto::parseJson(f.readAll().toStdString());
  }
  void writeSettings(const Json& settings) {
    QDir().mkpath(dir() + "/data");
    QFile f(dir() + "/data/settings.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::fromStdString(settings.dump()));
  }
  QStringList logLines() const { return orvel::testing::logLinesIn(dir()); }
  // The end of the app's log, for a failure's message.
  std::string logTail() const {
    const QStringList lines = logLines();
    return "\n... the app's log:\n" +
           lines.mid(std::max<qsizetype>(0, lines.size() - 40)).join('\n').toStdString();
  }
  bool logHas(const QString& text, int ms = 15000) const {
    return waitUntil([&] { return !logLines().filter(text).isEmpty(); }, ms);
  }

  std::int64_t userId(const std::string& name) {
    return server_.standIn()
        .control("user", {{"username", name}})["user"]["id"]
        .get<std::int64_t>();
  }

  // Bob in the voice channel: his ticket from the Orvel server, his transport in the room, his
  // microphone off until a step needs it.
  void bobJoins() {
    bobTicket_ = server_.ticket("bob");
    bob_ = std::make_unique<LiveKitTransport>(LiveKitTransport::Options{}, clock_);
    orvel::net::testing::finish(
        bob_->connect(bobTicket_.url, bobTicket_.token, "mic_bob", "ear_bob"), 20000);
  }

  // Logs the app in as demo and joins the voice channel through its sidebar row.
  void loginAndJoin(AppProcess& app) {
    ASSERT_TRUE(app.waitFor({"route=login", "shown=1"}, 30000)) << app.text().toStdString();
    app.command("login " + server_.standIn().url().toString() + " demo demo");
    ASSERT_TRUE(app.waitFor({"route=home", "link=ready"}, 30000)) << app.text().toStdString();
    app.command(QStringLiteral("tap voice-%1").arg(server_.channel()));
    ASSERT_TRUE(app.waitFor({"call phase=connected", "reconnecting=0"}, 30000))
        << app.text().toStdString();
  }

  // Plays the speech into a mouth and answers the loudest level the ear heard meanwhile.
  double heard(const std::string& mouth, const std::string& ear) {
    Recorder recorder("ear_" + ear + ".monitor");
    Player player("mouth_" + mouth, *speech_);
    EXPECT_TRUE(player.waitDone(15000));
    waitUntil([] { return false; }, 300);  // the tail of the speech on its way
    return recorder.loudestDb(0);
  }
  // Waits until the ear has been quiet for a second (at most 15 s): on a loaded machine the
  // room's path runs late, and speech of an earlier step would be counted against the next.
  void settle(const std::string& ear) {
    Recorder recorder("ear_" + ear + ".monitor");
    constexpr std::size_t kQuiet = 48000;
    waitUntil(
        [&] {
          const auto n = recorder.size();
          return n >= kQuiet && recorder.loudestDb(n - kQuiet) < kSilentDb;
        },
        15000);
  }
  // Bob hears the app, after whatever came before has died down.
  double bobHearsTheApp() {
    settle("bob");
    return heard("app", "bob");
  }

  // The app's voice_state frames as the Orvel server received them, from the `from`-th on.
  std::vector<Json> voiceStates(std::int64_t user, std::size_t from = 0) {
    std::vector<Json> out;
    const Json counters = server_.standIn().control("counters");
    for (const auto& f : counters["frames"]) {
      if (f["user"] == user && f["frame"]["t"] == "voice_state") out.push_back(f["frame"]["d"]);
    }
    if (from >= out.size()) return {};
    return {out.begin() + static_cast<std::ptrdiff_t>(from), out.end()};
  }
  std::vector<Json> resumeAsks(std::int64_t user) {
    std::vector<Json> out;
    const Json counters = server_.standIn().control("counters");
    for (const auto& f : counters["frames"]) {
      if (f["user"] == user && f["frame"]["t"] == "voice_join" &&
          f["frame"]["d"].value("resume", false))
        out.push_back(f["frame"]["d"]);
    }
    return out;
  }
  // The app's voice_states from the first after the first `from` that says these two on; none
  // when none came within 10 s.
  std::vector<Json> sentFrom(std::int64_t user, std::size_t from, bool muted, bool deafened) {
    std::vector<Json> out;
    waitUntil(
        [&] {
          const auto all = voiceStates(user, from);
          const auto first = std::find_if(all.begin(), all.end(), [&](const Json& state) {
            return says(state, muted, deafened);
          });
          out.assign(first, all.end());
          return !out.empty();
        },
        10000);
    return out;
  }
  // Whether every voice_state of the app after the first `from` that says these two says them.
  bool keptSaying(std::int64_t user, std::size_t from, bool muted, bool deafened) {
    const auto since = sentFrom(user, from, muted, deafened);
    return !since.empty() && std::all_of(since.begin(), since.end(), [&](const Json& state) {
      return says(state, muted, deafened);
    });
  }

  static SoundServer* sound_;
  static std::string* speech_;
  QTemporaryDir tmp_;
  orvel::platform::QtClock clock_;
  VoiceServer server_;
  VoiceServer::Ticket bobTicket_;
  std::unique_ptr<LiveKitTransport> bob_;
};

SoundServer* CallProcess::sound_ = nullptr;
std::string* CallProcess::speech_ = nullptr;

QStringList cuesIn(const QStringList& lines) {
  QStringList out;
  for (const auto& line : lines) out << line.mid(4);
  return out;
}

// A voice message as the first thing the app plays sounds on the desktop's speaker through the
// sound server alone: the media library stays closed.
TEST_F(CallProcess, TheFirstVoiceMessageSoundsWithoutTheMediaLibrary) {
  seedSettings();
  const auto clip = orvel::testing::uploadClip(server_.standIn(),
                                               orvel::testing::voiceClip(dir() + "/clip.ogg"));
  AppProcess app(dir());
  ASSERT_TRUE(app.waitFor({"route=login", "shown=1"}, 30000)) << app.text().toStdString();
  app.command("login " + server_.standIn().url().toString() + " demo demo");
  ASSERT_TRUE(app.waitFor({"route=home", "link=ready"}, 30000)) << app.text().toStdString();
  const auto maps = [&] {
    QFile f(QStringLiteral("/proc/%1/maps").arg(app.pid()));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  EXPECT_FALSE(maps().contains("liborvel_app_media.so"));

  Recorder desk("ear_desk.monitor");
  const std::size_t lines = app.mark();
  app.command("voice-play " + clip.first + " " + clip.second);
  const auto started = app.waitAfter(lines, {"clip "}, 20000);
  ASSERT_TRUE(started) << app.text().toStdString();
  EXPECT_TRUE(app.linesAfter(*started).value(0).startsWith("clip started"))
      << app.linesAfter(*started).value(0).toStdString() << logTail();
  EXPECT_TRUE(waitUntil([&] { return desk.loudestDb(0) > kHeardDb; }, 5000)) << logTail();
  EXPECT_FALSE(maps().contains("liborvel_app_media.so"));
}

TEST_F(CallProcess, TheAppIsHeardMutesDeafensRidesOutDroppedLinksAndRejoinsAfterARestart) {
  bobJoins();
  const std::int64_t demo = userId("demo");
  seedSettings();
  auto app = std::make_unique<AppProcess>(dir());
  ASSERT_NO_FATAL_FAILURE(loginAndJoin(*app));
  EXPECT_TRUE(app->waitAfter(0, {"cue joined"}, 5000)) << app->text().toStdString();

  // Bob hears the app's microphone, the system's default source.
  EXPECT_GT(bobHearsTheApp(), kHeardDb) << logTail();

  {
    SCOPED_TRACE("mute");
    const std::size_t sent = voiceStates(demo).size();
    const std::size_t lines = app->mark();
    app->command("click mute");
    ASSERT_TRUE(app->waitAfter(lines, {"call phase=connected", "muted=1", "transmitting=0"}));
    EXPECT_FALSE(sentFrom(demo, sent, true, false).empty());
    EXPECT_LT(bobHearsTheApp(), kSilentDb) << logTail();
    // A levelled report meanwhile still says muted.
    EXPECT_TRUE(keptSaying(demo, sent, true, false));
    const std::size_t unmuted = voiceStates(demo).size();
    app->command("click mute");
    ASSERT_TRUE(app->waitAfter(lines, {"muted=0", "transmitting=1"}));
    EXPECT_FALSE(sentFrom(demo, unmuted, false, false).empty());
    EXPECT_EQ(cuesIn(app->linesAfter(lines, "cue ")), (QStringList{"muted", "unmuted"}));
  }

  {
    SCOPED_TRACE("deafen");
    finish(bob_->setMicEnabled(true));
    const std::size_t sent = voiceStates(demo).size();
    const std::size_t lines = app->mark();
    app->command("click deafen");
    ASSERT_TRUE(app->waitAfter(lines, {"muted=0", "deafened=1", "transmitting=0"}));
    // Deafened counts as muted on the wire.
    EXPECT_FALSE(sentFrom(demo, sent, true, true).empty());
    // Nobody hears the app, and the app hears nobody.
    EXPECT_LT(bobHearsTheApp(), kSilentDb) << logTail();
    settle("app");
    EXPECT_LT(heard("bob", "app"), kSilentDb) << logTail();
    EXPECT_TRUE(keptSaying(demo, sent, true, true));
    const std::size_t undeafened = voiceStates(demo).size();
    app->command("click deafen");
    ASSERT_TRUE(app->waitAfter(lines, {"deafened=0", "transmitting=1"}));
    EXPECT_FALSE(sentFrom(demo, undeafened, false, false).empty());
    settle("app");
    EXPECT_GT(heard("bob", "app"), kHeardDb) << logTail();
    EXPECT_EQ(cuesIn(app->linesAfter(lines, "cue ")), (QStringList{"deafened", "undeafened"}));
    finish(bob_->setMicEnabled(false));
  }

  {
    SCOPED_TRACE("the media room lost for 10 s");
    const std::size_t lines = app->mark();
    server_.room("cut_path", {{"room", "voice-" + std::to_string(server_.channel())},
                              {"identity", std::string("u").append(std::to_string(demo))},
                              {"ms", 10000}});
    // The call notices (the room client reconnecting by itself, or the call resuming)...
    const auto lost = app->waitAfter(lines, {"call "}, 20000);
    ASSERT_TRUE(lost) << app->linesAfter(lines).join('\n').toStdString();
    const QString first = app->linesAfter(*lost).front();
    EXPECT_TRUE(first.contains("reconnecting=1") || first.contains("phase=resuming"))
        << first.toStdString();
    // ...and comes back by itself once the path is there again.
    ASSERT_TRUE(app->waitAfter(*lost, {"call phase=connected", "reconnecting=0"}, 60000))
        << app->linesAfter(lines).join('\n').toStdString();
    const QStringList cues = cuesIn(app->linesAfter(lines, "cue "));
    EXPECT_EQ(cues.count("disconnected"), 1) << cues.join(' ').toStdString();
    EXPECT_EQ(cues.count("reconnected"), 1) << cues.join(' ').toStdString();
    EXPECT_LT(cues.indexOf("disconnected"), cues.indexOf("reconnected"));
    EXPECT_GT(bobHearsTheApp(), kHeardDb) << logTail();
  }

  {
    SCOPED_TRACE("the server link lost for 10 s");
    const std::size_t lines = app->mark();
    const auto asksBefore = resumeAsks(demo).size();
    QElapsedTimer down;
    down.start();
    server_.standIn().control("config", {{"refuse_upgrade", 503}});
    server_.standIn().control("drop", {{"user", "demo"}});
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto shown = app->linesAfter(lines, "state ");
          return !shown.isEmpty() && !shown.back().contains("link=ready");
        },
        10000));
    // The media room carries the call meanwhile.
    EXPECT_GT(heard("app", "bob"), kHeardDb) << logTail();
    waitUntil([] { return false; }, static_cast<int>(std::max<qint64>(0, 10000 - down.elapsed())));
    server_.standIn().control("config", {{"refuse_upgrade", 0}});
    const std::size_t back = app->mark();
    ASSERT_TRUE(app->waitAfter(back, {"state ", "link=ready"}, 60000))
        << app->linesAfter(lines).join('\n').toStdString();
    // The link back, the call asks the server for its place again and stays in its room.
    EXPECT_TRUE(waitUntil([&] { return resumeAsks(demo).size() > asksBefore; }, 10000));
    waitUntil([] { return false; }, 3000);  // time for a wrong cue or phase to show
    EXPECT_EQ(app->linesAfter(lines, "cue "), QStringList{});
    EXPECT_EQ(app->linesAfter(lines, "call "), QStringList{}) << "the call never changed";
    EXPECT_GT(bobHearsTheApp(), kHeardDb) << logTail();
  }

  {
    SCOPED_TRACE("a restart with the rejoin mark");
    // Quitting in a call keeps the last call.
    app.reset();
    Json settings = readSettings();
    ASSERT_TRUE(settings.contains("last_call")) << settings.dump();
    EXPECT_EQ(settings["last_call"]["channel"], server_.channel());
    // What the restart for a rejoin leaves in the settings before it starts the app again.
    settings["auto_rejoin"] = true;
    writeSettings(settings);
    app = std::make_unique<AppProcess>(dir());
    ASSERT_TRUE(app->waitFor({"call phase=connected", "reconnecting=0"}, 45000))
        << app->text().toStdString();
    EXPECT_TRUE(app->waitFor({QStringLiteral("channel=%1").arg(server_.channel())}, 1));
    EXPECT_TRUE(app->waitFor({"route=home", "link=ready"}, 1));
    EXPECT_TRUE(logHas("restart: joining the voice channel again"));
    // The mark is used up.
    EXPECT_TRUE(waitUntil([&] { return !readSettings().value("auto_rejoin", false); }));
    EXPECT_GT(bobHearsTheApp(), kHeardDb) << logTail();
  }
}

// Push to talk on a private X display: the key pressed through XTest while the app's window is
// not even focused opens the microphone; a release shorter than the tail keeps it open; a
// release closes it once the tail is over.
TEST_F(CallProcess, PushToTalkHeldOpensTheMicrophoneAndItsReleaseClosesItAfterTheTail) {
  orvel::media::x11::testing::XvfbServer xvfb(1280, 800);
  bobJoins();
  seedSettings({{"ptt_mode", "push_to_talk"}, {"ptt_key", {{"key", kPttKey}}}});
  AppProcess app(dir(),
                 {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", QString::fromStdString(xvfb.display())}});
  ASSERT_NO_FATAL_FAILURE(loginAndJoin(app));
  ASSERT_TRUE(app.waitFor({"call phase=connected", "held=0", "transmitting=0"}, 1));
  // The key watch runs from the call's start.
  ASSERT_TRUE(logHas("INFO ptt: ptt hook ready")) << logLines().join('\n').toStdString();
  orvel::native::testing::FakeInput input(xvfb.display());

  // The key up: the microphone sends nothing.
  EXPECT_LT(bobHearsTheApp(), kSilentDb) << logTail();

  const std::size_t lines = app.mark();
  input.key(kPttKey, true);
  ASSERT_TRUE(app.waitAfter(lines, {"held=1", "transmitting=1"})) << app.text().toStdString();
  EXPECT_GT(heard("app", "bob"), kHeardDb) << logTail();

  // Let go and press again at once: well within the tail, the microphone stays open.
  input.key(kPttKey, false);
  input.key(kPttKey, true);
  EXPECT_TRUE(logHas("INFO ptt: ptt released"));
  waitUntil([] { return false; }, 1000);
  EXPECT_EQ(app.linesAfter(lines, "call ").filter("transmitting=0"), QStringList{});

  // Let go: the microphone closes once the tail is over.
  const qint64 released = QDateTime::currentMSecsSinceEpoch();
  input.key(kPttKey, false);
  const auto closed = app.waitAfter(lines, {"held=0", "transmitting=0"});
  ASSERT_TRUE(closed) << app.text().toStdString();
  const QString line = app.linesAfter(*closed).front();
  const qint64 at = line.section(QStringLiteral(" ms="), 1).toLongLong();
  EXPECT_GE(at - released, 150) << line.toStdString();
  EXPECT_EQ(cuesIn(app.linesAfter(lines, "cue ")), (QStringList{"pttOn", "pttOff"}));
  EXPECT_LT(bobHearsTheApp(), kSilentDb) << logTail();
  // With the sound engine busy from the cues, the quit still ends cleanly.
  EXPECT_TRUE(app.quitsCleanly()) << logTail();
}

}  // namespace
