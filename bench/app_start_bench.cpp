// Start-up of the real `Orvel` executable against the stand-in on loopback, with a stored
// session: time from process start to the home route and to the link's ready, and resident
// memory once ready with the demo seed.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "boot/tests/app_process.hpp"
#include "net/tests/stand_in.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;
using orvel::testing::AppProcess;

const QString kApp = QStringLiteral(ORVEL_APP_BINARY);

void BM_StartWithStoredSession(benchmark::State& state) {
  StandIn server;
  QTemporaryDir dir;
  {
    // A first run logs in and stores the session.
    AppProcess first(kApp, dir.path());
    first.waitFor({"route=login"});
    first.command("login " + server.url().toString() + " demo demo");
    if (!first.waitFor({"link=ready", "channels=general"})) {
      state.SkipWithError("the first login did not reach ready");
      return;
    }
  }
  double home = 0, ready = 0, rss = 0;
  int n = 0;
  for (auto _ : state) {
    AppProcess app(kApp, dir.path());
    const auto homeMs = app.waitFor({"route=home"});
    const auto readyMs = app.waitFor({"link=ready"});
    // Resident memory once the world is in and the event loop has settled.
    const bool world = app.waitFor({"link=ready", "channels=general"}).has_value();
    if (!homeMs || !readyMs || !world) {
      state.SkipWithError("the app did not reach home and ready");
      return;
    }
    waitUntil([] { return false; }, 300);
    state.SetIterationTime(*readyMs / 1000);
    home += *homeMs;
    ready += *readyMs;
    rss += app.residentMb();
    ++n;
  }
  state.counters["home_ms"] = home / n;
  state.counters["ready_ms"] = ready / n;
  state.counters["rss_mb"] = rss / n;
}
BENCHMARK(BM_StartWithStoredSession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
