// Start-up of the real `Orvel` executable against the stand-in on loopback, with a stored
// session: time from process start to the home route and to the link's ready, and resident
// memory once ready with the demo seed.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "net/tests/stand_in.hpp"

namespace {

using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;

QProcessEnvironment appEnv(const QString& dir) {
  auto e = QProcessEnvironment::systemEnvironment();
  e.insert("QT_QPA_PLATFORM", "offscreen");
  e.insert("ORVEL_APP_DATA", dir + "/data");
  e.insert("ORVEL_TEST_SECRETS", dir + "/secrets.json");
  e.insert("ORVEL_TEST_HOOKS", "1");
  e.insert("HOME", dir);
  return e;
}

// Runs the app until a state line holds every part; answers the milliseconds it took for each.
struct Run {
  double homeMs = -1;
  double readyMs = -1;
  double rssMb = -1;
};

double residentMb(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const auto& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  return -1;
}

Run startOnce(const QString& dir, const QString& loginCommand = {}) {
  QProcess app;
  app.setProcessEnvironment(appEnv(dir));
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  clock.start();
  app.start(QStringLiteral(ORVEL_APP_BINARY), {});
  Run run;
  QByteArray out;
  if (!loginCommand.isEmpty()) {
    waitUntil([&] {
      out += app.readAllStandardOutput();
      return out.contains("route=login");
    });
    app.write(loginCommand.toUtf8() + "\n");
  }
  waitUntil(
      [&] {
        out += app.readAllStandardOutput();
        if (run.homeMs < 0 && out.contains("route=home")) run.homeMs = clock.nsecsElapsed() / 1e6;
        if (run.readyMs < 0 && out.contains("link=ready")) run.readyMs = clock.nsecsElapsed() / 1e6;
        return run.readyMs >= 0 && out.contains("channels=general");
      },
      20000);
  // The world is in once the channels show; give the event loop a moment to settle.
  waitUntil([] { return false; }, 300);
  run.rssMb = residentMb(app.processId());
  app.terminate();
  waitUntil([&] { return app.state() == QProcess::NotRunning; }, 10000);
  if (app.state() != QProcess::NotRunning) app.kill();
  app.waitForFinished(5000);
  return run;
}

void BM_StartWithStoredSession(benchmark::State& state) {
  StandIn server;
  QTemporaryDir dir;
  // A first run logs in and stores the session.
  startOnce(dir.path(), "login " + server.url().toString() + " demo demo");
  double home = 0, ready = 0, rss = 0;
  int n = 0;
  for (auto _ : state) {
    const Run run = startOnce(dir.path());
    if (run.homeMs < 0 || run.readyMs < 0) {
      state.SkipWithError("the app did not reach home and ready");
      return;
    }
    state.SetIterationTime(run.readyMs / 1000);
    home += run.homeMs;
    ready += run.readyMs;
    rss += run.rssMb;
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
