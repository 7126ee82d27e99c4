// Frames per second that the server link and the frame reader take from the stand-in server on
// loopback: each iteration has the stand-in send a burst of small msg_new frames and waits until
// the link has published all of them.

#include <benchmark/benchmark.h>

#include "net/orvel_connection.hpp"
#include "net/tests/stand_in.hpp"
#include "platform/qt_clock.hpp"

namespace {

using orvel::net::LinkState;
using orvel::net::OrvelConnection;
using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;

void BM_LinkBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  StandIn server;
  orvel::QtClock clock;
  OrvelConnection link(server.url(), server.token(), clock, {}, [](auto, const QString&) {});
  std::int64_t received = 0;
  QObject::connect(&link, &OrvelConnection::message,
                   [&](const orvel::proto::ServerMsg&) { ++received; });
  [[maybe_unused]] auto started = link.start();
  if (!waitUntil([&] { return link.state() == LinkState::ready && received == 1; }, 10000)) {
    state.SkipWithError("the link did not come up");
    return;
  }
  for (auto _ : state) {
    received = 0;
    server.control("burst", {{"count", burst}});
    if (!waitUntil([&] { return received == burst; }, 120000)) {
      state.SkipWithError("frames went missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkBurst)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
