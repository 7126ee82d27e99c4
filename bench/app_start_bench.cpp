// Start-up of the real `Orvel` executable against the stand-in on loopback, with a stored
// session, on a private Xvfb: time from process start to the first window map (beside a bare Qt
// Widgets window measured in the same run), to the home route, to home shown (the shell after
// the ready frame) and to the link's ready; resident memory 10 s after home.
// And, offscreen, the resident peak of the running app while one large message comes in.

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>

#include "app/net/tests/stand_in.hpp"
#include "app/testing/app_process.hpp"
#include "helper/x11/testing/xvfb_server.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::testing::AppProcess;

const QString kApp = QStringLiteral(ORVEL_APP_BINARY);
const QString kBare = QStringLiteral(ORVEL_BARE_WINDOW_BINARY);

std::vector<std::pair<QString, QString>> onDisplay(const std::string& display) {
  return {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", QString::fromStdString(display)}};
}

void BM_StartWithStoredSession(benchmark::State& state) {
  orvel::helper::x11::testing::XvfbServer x(1280, 800);
  const auto env = onDisplay(x.display());
  StandIn server;
  QTemporaryDir dir;
  {
    // A first run logs in and stores the session.
    AppProcess first(kApp, dir.path(), {}, env);
    first.waitFor({"route=login"});
    first.command("login " + server.url().toString() + " demo demo");
    if (!first.waitFor({"link=ready", "channels=general"})) {
      state.SkipWithError("the first login did not reach ready");
      return;
    }
  }
  double bare = 0, mapped = 0, home = 0, shown = 0, ready = 0, rss = 0;
  int n = 0;
  for (auto _ : state) {
    {
      AppProcess yardstick(kBare, dir.path(), {}, env);
      const auto at = yardstick.waitFor({"window mapped"});
      if (!at) {
        state.SkipWithError("the bare window did not map");
        return;
      }
      bare += *at;
    }
    AppProcess app(kApp, dir.path(), {}, env);
    const auto mappedMs = app.waitFor({"window mapped"});
    const auto homeMs = app.waitFor({"route=home"});
    const auto shownMs = app.waitFor({"shell=1"});
    const auto readyMs = app.waitFor({"link=ready", "channels=general"});
    if (!mappedMs || !homeMs || !shownMs || !readyMs) {
      const std::string missing = std::string(mappedMs ? "" : " window map") +
                                  (homeMs ? "" : " home route") + (shownMs ? "" : " shell") +
                                  (readyMs ? "" : " ready");
      state.SkipWithError(("the app did not show:" + missing).c_str());
      return;
    }
    // Resident memory once the app has settled with home on screen.
    waitUntil([] { return false; }, 10000);
    state.SetIterationTime(*shownMs / 1000);
    mapped += *mappedMs;
    home += *homeMs;
    shown += *shownMs;
    ready += *readyMs;
    rss += app.residentMb();
    ++n;
  }
  state.counters["bare_window_map_ms"] = bare / n;
  state.counters["window_map_ms"] = mapped / n;
  state.counters["map_vs_bare"] = mapped / bare;
  state.counters["home_route_ms"] = home / n;
  state.counters["home_shown_ms"] = shown / n;
  state.counters["ready_ms"] = ready / n;
  state.counters["rss_mb_10s"] = rss / n;
}
BENCHMARK(BM_StartWithStoredSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
