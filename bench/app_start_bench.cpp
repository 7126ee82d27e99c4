// Start-up of the real `Orvel` executable as a user meets it: a stored session against the
// stand-in (with its room server) on loopback, on a private Xvfb with a private sound server, in
// interleaved rounds with a bare Qt Widgets window (a main window, a list of 200 items and a line
// edit). Each round starts the bare window and then each app build once for its start-up, its
// settled state 10 s after home and its first voice join, and once more for its first voice
// message played. Medians of every figure are printed, build by build.
//
// ORVEL_BENCH_BASELINE=<another Orvel> adds that build (an earlier one, its helper and native
// library beside it) to every round as "before"; ORVEL_BENCH_ROUNDS sets the rounds (7);
// ORVEL_BENCH_MAPS=<folder> keeps the list of each build's shared objects there.
// Runs as root (it moves into a network namespace of its own).
// And, offscreen, the resident peak of the running app while one large message comes in.

#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "app/net/tests/stand_in.hpp"
#include "app/testing/app_process.hpp"
#include "app/testing/voice_clip.hpp"
#include "app/voice/tests/voice_rig.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::proto::Json;
using orvel::testing::AppProcess;

const QString kApp = QStringLiteral(ORVEL_APP_BINARY);
const QString kBare = QStringLiteral(ORVEL_BARE_WINDOW_BINARY);
constexpr int kSettleMs = 10000;

std::vector<std::pair<QString, QString>> onDisplay(const std::string& display) {
  return {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", QString::fromStdString(display)}};
}

// What a process holds now: resident memory (MiB), shared objects mapped, threads.
struct Held {
  double rssMb = -1;
  double objects = -1;
  double threads = -1;
};

// The shared objects a process has mapped, by path.
QStringList mappedObjects(qint64 pid) {
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  if (!maps.open(QIODevice::ReadOnly)) return {};
  QSet<QString> files;
  for (const auto& line : maps.readAll().split('\n')) {
    const auto slash = line.indexOf('/');
    if (slash < 0) continue;
    const QString path = QString::fromUtf8(line.mid(slash));
    if (path.section('/', -1).contains(QStringLiteral(".so"))) files.insert(path);
  }
  QStringList sorted(files.begin(), files.end());
  sorted.sort();
  return sorted;
}

Held heldBy(qint64 pid) {
  Held held;
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const auto& line : status.readAll().split('\n')) {
      if (line.startsWith("VmRSS:")) held.rssMb = line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
      if (line.startsWith("Threads:")) held.threads = line.mid(8).trimmed().toDouble();
    }
  }
  const QStringList objects = mappedObjects(pid);
  if (!objects.isEmpty()) held.objects = objects.size();
  return held;
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figures of one build over the rounds.
struct Figures {
  std::map<std::string, std::vector<double>> values;
  void add(const std::string& name, std::optional<double> value) {
    if (value) values[name].push_back(*value);
  }
  double of(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? NAN : median(it->second);
  }
};

// Milliseconds from now to the line holding `parts` and " ms=<wall clock>", or none.
std::optional<double> wallMsTo(AppProcess& app, std::size_t from, const QStringList& parts,
                               qint64 sent, int limit) {
  const auto at = app.waitAfter(from, parts, limit);
  if (!at) return std::nullopt;
  const QString line = app.linesAfter(*at).value(0);
  const auto ms = line.section(QStringLiteral(" ms="), 1, 1).section(' ', 0, 0).toLongLong();
  return ms > 0 ? std::optional<double>(static_cast<double>(ms - sent)) : std::nullopt;
}

// A private X server for every round. Its standard error goes nowhere: each client's keymap
// warnings would otherwise fill a pipe nobody reads over the rounds, and the server would stall.
class QuietDisplay {
 public:
  QuietDisplay() {
    for (int n = 140; n < 200 && display_.isEmpty(); ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) || ::access(socket.c_str(), F_OK) == 0)
        continue;
      server_.setStandardOutputFile(QProcess::nullDevice());
      server_.setStandardErrorFile(QProcess::nullDevice());
      if (server_.state() != QProcess::NotRunning) break;
      server_.start(QStringLiteral("/usr/bin/Xvfb"),
                    {QStringLiteral(":%1").arg(n), "-screen", "0", "1280x800x24", "+extension",
                     "RANDR", "-nolisten", "tcp", "-noreset"});
      server_.waitForStarted(5000);
      if (waitUntil([&] { return ::access(socket.c_str(), F_OK) == 0 || server_.state() == QProcess::NotRunning; },
                    10000) &&
          server_.state() == QProcess::Running)
        display_ = QStringLiteral(":%1").arg(n);
    }
    if (display_.isEmpty()) throw std::runtime_error("Xvfb did not start");
  }
  ~QuietDisplay() {
    server_.terminate();
    if (!server_.waitForFinished(3000)) server_.kill();
    server_.waitForFinished(3000);
  }
  std::string display() const { return display_.toStdString(); }

 private:
  QProcess server_;
  QString display_;
};

struct Build {
  std::string label;
  QString binary;
  Figures figures;
};

class StartRounds {
 public:
  StartRounds() : sound_({"app"}) {
    const auto tool = [](const QStringList& args) {
      QProcess::execute(QStringLiteral("pactl"), args);
    };
    tool({"set-default-source", "mic_app"});
    tool({"set-default-sink", "ear_app"});
    QDir().mkpath(dir_.path() + "/data");
    // Open talk, the system's devices, no setup check: the first join goes straight in.
    QFile settings(dir_.path() + "/data/settings.json");
    if (settings.open(QIODevice::WriteOnly)) {
      settings.write(QByteArray::fromStdString(
          Json{{"server", server().url().toString().toStdString()},
               {"ptt_mode", "open"},
               {"voice_defaults", 1},
               {"setup_check", 1}}
              .dump()));
    }
    clip_ = orvel::testing::uploadClip(server(), orvel::testing::voiceClip(dir_.path() + "/clip.ogg"));
  }

  StandIn& server() { return voice_.standIn(); }

  // A first run logs in and stores the session.
  bool storeSession() {
    AppProcess first(kApp, dir_.path(), {}, env());
    first.waitFor({"route=login"});
    first.command("login " + server().url().toString() + " demo demo");
    return first.waitFor({"link=ready", "channels=general"}, 30000).has_value();
  }

  void bareRound(Figures& figures) {
    AppProcess bare(kBare, dir_.path(), {}, env());
    figures.add("window_map_ms", bare.waitFor({"window mapped"}));
    waitUntil([] { return false; }, kSettleMs);
    held(figures, bare.pid());
  }

  // Start-up, the settled state and the first voice join; false when the app did not start.
  bool startRound(Build& build) {
    AppProcess app(build.binary, dir_.path(), {}, env());
    const auto mapped = app.waitFor({"window mapped"});
    const auto home = app.waitFor({"route=home"});
    const auto shown = app.waitFor({"shell=1"});
    const auto ready = app.waitFor({"link=ready", "channels=general"});
    if (!mapped || !home || !shown || !ready) return false;
    build.figures.add("window_map_ms", mapped);
    build.figures.add("home_route_ms", home);
    build.figures.add("home_shown_ms", shown);
    build.figures.add("ready_ms", ready);
    waitUntil([] { return false; }, kSettleMs);
    held(build.figures, app.pid());
    // ORVEL_BENCH_MAPS=<folder>: each build's shared objects at home, a path a line.
    if (const QString folder = qEnvironmentVariable("ORVEL_BENCH_MAPS"); !folder.isEmpty()) {
      QFile list(folder + "/" + QString::fromStdString(build.label) + ".maps");
      if (list.open(QIODevice::WriteOnly | QIODevice::Truncate))
        list.write((mappedObjects(app.pid()).join('\n') + '\n').toUtf8());
    }
    const auto from = app.mark();
    const qint64 sent = QDateTime::currentMSecsSinceEpoch();
    app.command(QStringLiteral("tap voice-%1").arg(voice_.channel()));
    build.figures.add("first_join_ms",
                      wallMsTo(app, from, {"call phase=connected", "reconnecting=0"}, sent, 30000));
    return true;
  }

  // The first voice message played after home.
  void clipRound(Build& build) {
    AppProcess app(build.binary, dir_.path(), {}, env());
    if (!app.waitFor({"shell=1", "link=ready"})) return;
    waitUntil([] { return false; }, 1000);
    const auto from = app.mark();
    const qint64 sent = QDateTime::currentMSecsSinceEpoch();
    app.command(QStringLiteral("voice-play %1 %2").arg(clip_.first, clip_.second));
    build.figures.add("first_clip_ms", wallMsTo(app, from, {"clip started"}, sent, 30000));
  }

 private:
  std::vector<std::pair<QString, QString>> env() const { return onDisplay(x_.display()); }
  static void held(Figures& figures, qint64 pid) {
    const Held now = heldBy(pid);
    figures.add("rss_mb_10s", now.rssMb);
    figures.add("shared_objects", now.objects);
    figures.add("threads", now.threads);
  }

  QTemporaryDir dir_;
  QuietDisplay x_;
  orvel::voice::testing::SoundServer sound_;
  orvel::voice::testing::VoiceServer voice_;
  std::pair<QString, QString> clip_;
};

void BM_StartWithStoredSession(benchmark::State& state) {
  std::vector<Build> builds;
  if (const QString baseline = qEnvironmentVariable("ORVEL_BENCH_BASELINE"); !baseline.isEmpty())
    builds.push_back({"before", baseline, {}});
  builds.push_back({"this", kApp, {}});
  const int rounds = qEnvironmentVariableIsSet("ORVEL_BENCH_ROUNDS")
                         ? qEnvironmentVariableIntValue("ORVEL_BENCH_ROUNDS")
                         : 7;
  StartRounds rig;
  if (!rig.storeSession()) {
    state.SkipWithError("the first login did not reach ready");
    return;
  }
  Figures bare;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      rig.bareRound(bare);
      for (auto& build : builds) {
        if (!rig.startRound(build)) {
          state.SkipWithError(("the " + build.label + " build did not reach home").c_str());
          return;
        }
        rig.clipRound(build);
      }
    }
  }
  const double bareMap = bare.of("window_map_ms");
  std::printf("\nmedians of %d rounds; the bare window: map %.1f ms, %.1f MiB, %.0f shared objects, "
              "%.0f threads\n",
              rounds, bareMap, bare.of("rss_mb_10s"), bare.of("shared_objects"), bare.of("threads"));
  std::printf("%-8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "build", "map ms", "x bare",
              "home ms", "shown ms", "ready ms", "RSS MiB", "objects", "threads", "join ms",
              "clip ms");
  for (const auto& build : builds) {
    const auto& f = build.figures;
    std::printf("%-8s %8.1f %8.2f %8.1f %8.1f %8.1f %8.1f %8.0f %8.0f %8.0f %8.0f\n",
                build.label.c_str(), f.of("window_map_ms"), f.of("window_map_ms") / bareMap,
                f.of("home_route_ms"), f.of("home_shown_ms"), f.of("ready_ms"), f.of("rss_mb_10s"),
                f.of("shared_objects"), f.of("threads"), f.of("first_join_ms"), f.of("first_clip_ms"));
    for (const auto& [name, values] : f.values)
      state.counters[build.label + "_" + name] = median(values);
    state.counters[build.label + "_map_vs_bare"] = f.of("window_map_ms") / bareMap;
  }
  for (const auto& [name, values] : bare.values) state.counters["bare_" + name] = median(values);
}
BENCHMARK(BM_StartWithStoredSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of the app's /proc status, in MiB.
double statusMb(qint64 pid, const char* key) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const auto& line : status.readAll().split('\n'))
    if (line.startsWith(key))
      return line.mid(static_cast<qsizetype>(std::strlen(key)))
                 .trimmed()
                 .split(' ')
                 .value(0)
                 .toDouble() /
             1024;
  return -1;
}

void BM_LargeMessageWhileRunning(benchmark::State& state) {
  const auto size = state.range(0);
  StandIn server;
  QTemporaryDir dir;
  AppProcess app(kApp, dir.path());
  app.waitFor({"route=login"});
  app.command("login " + server.url().toString() + " demo demo");
  if (!app.waitFor({"link=ready", "channels=general"})) {
    state.SkipWithError("the login did not reach ready");
    return;
  }
  waitUntil([] { return false; }, 500);
  double base = 0, peak = 0;
  for (auto _ : state) {
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(app.pid()));
    if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1) {
      state.SkipWithError("the resident peak cannot be reset here");
      return;
    }
    refs.close();
    base = statusMb(app.pid(), "VmRSS:");
    server.control("burst", {{"count", 1}, {"content_size", size}});
    // The app tells nothing of one message: give it time to take the frame in and settle.
    waitUntil([] { return false; }, 3000);
    peak = statusMb(app.pid(), "VmHWM:");
  }
  state.counters["base_rss_mb"] = base;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_over_base_mb"] = peak - base;
}
BENCHMARK(BM_LargeMessageWhileRunning)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
