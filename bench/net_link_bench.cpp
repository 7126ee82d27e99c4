// Frames per second that the server link and the frame reader take from the stand-in server on
// loopback: each iteration has the stand-in send a burst of small msg_new frames and waits until
// the link has published all of them. And the resident memory one large frame costs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/net/orvel_connection.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"

namespace {

using orvel::net::LinkState;
using orvel::net::OrvelConnection;
using orvel::net::testing::StandIn;
using orvel::net::testing::waitUntil;

void BM_LinkBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  StandIn server;
  orvel::platform::QtClock clock;
  OrvelConnection link(server.url(), server.token(), clock);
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

// Resident memory of the test process around one large msg_new: the resident peak is reset just
// before the stand-in sends it and read once the link has published the frame.
long statusKb(const char* key) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  const std::size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, key, keyLength) == 0) kb = std::strtol(line + keyLength, nullptr, 10);
  }
  std::fclose(status);
  return kb;
}

bool resetPeak() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (!refs) return false;
  const bool ok = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && ok;
}

void BM_LinkLargeFrame(benchmark::State& state) {
  const auto size = state.range(0);
  StandIn server;
  orvel::platform::QtClock clock;
  OrvelConnection link(server.url(), server.token(), clock);
  std::int64_t received = 0;
  std::size_t contentSize = 0;
  QObject::connect(&link, &OrvelConnection::message, [&](const orvel::proto::ServerMsg& frame) {
    ++received;
    if (const auto* msg = std::get_if<orvel::proto::ServerMsgNew>(&frame)) {
      contentSize = msg->message.content.size();
    }
  });
  [[maybe_unused]] auto started = link.start();
  if (!waitUntil([&] { return link.state() == LinkState::ready && received == 1; }, 10000)) {
    state.SkipWithError("the link did not come up");
    return;
  }
  long baseKb = 0;
  long peakKb = 0;
  for (auto _ : state) {
    received = 0;
    contentSize = 0;
    baseKb = statusKb("VmRSS:");
    if (!resetPeak()) {
      state.SkipWithError("the resident peak cannot be reset here");
      return;
    }
    server.control("burst", {{"count", 1}, {"content_size", size}});
    if (!waitUntil([&] { return received == 1; }, 60000) ||
        contentSize != static_cast<std::size_t>(size)) {
      state.SkipWithError("the frame did not arrive");
      return;
    }
    peakKb = statusKb("VmHWM:");
  }
  state.counters["base_rss_mb"] = static_cast<double>(baseKb) / 1024;
  state.counters["peak_rss_mb"] = static_cast<double>(peakKb) / 1024;
  state.counters["peak_over_base_mb"] = static_cast<double>(peakKb - baseKb) / 1024;
}
BENCHMARK(BM_LinkLargeFrame)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
