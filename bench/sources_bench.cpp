// `sources` with ten windows open on a private Xvfb: the whole command as the app runs it, the
// list built in process, and its parts (desktop read, one window and one monitor thumbnail).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "helper/sources/desktop.hpp"
#include "helper/sources/source_list.hpp"
#include "helper/sources/thumbnail_capture.hpp"
#include "media/x11/testing/child_process.hpp"
#include "media/x11/testing/test_window.hpp"
#include "media/x11/testing/xvfb_server.hpp"

namespace {

using orvel::media::x11::testing::ChildProcess;
using orvel::media::x11::testing::TestWindow;
using orvel::media::x11::testing::XvfbServer;

// One server and ten overlapping 640 × 480 windows for the whole run.
struct TenWindows {
  // Declared before the windows, so it is destroyed after them and they close while their server
  // still exists.
  XvfbServer server;
  std::vector<std::unique_ptr<TestWindow>> windows;

  TenWindows() {
    for (int i = 0; i < 10; ++i) {
      // Each window covers a 520 × 430 part of its neighbour's area; the tenth starts at (1080,
      // 450) and reaches to (1720, 930).
      windows.push_back(std::make_unique<TestWindow>(
          server.display(), TestWindow::Options{.title = "Window " + std::to_string(i + 1),
                                                .x = 120 * i,
                                                .y = 50 * i,
                                                .width = 640,
                                                .height = 480}));
    }
    // The in-process benchmarks pass no display name, so the environment has to point this process
    // at the private server; the 1 replaces a value already set.
    setenv("DISPLAY", server.display().c_str(), 1);
  }
};

// Built on the first call and shared afterwards. Benchmarks that ignore the result still call it
// first, because the constructor sets DISPLAY.
TenWindows& desktop() {
  static TenWindows ten;
  return ten;
}

void BM_SourcesCommand(benchmark::State& state) {
  TenWindows& ten = desktop();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ChildProcess helper({.argv = {ORVEL_STREAM_BINARY, "sources", "--app-pid", "1"},
                         .env = {{"DISPLAY", ten.server.display()}},
                         .pipeStdin = false});
    // Output is drained before the wait, since a child blocked on a full pipe could not exit.
    const auto out = helper.readAll(std::chrono::seconds(20));
    helper.wait(std::chrono::seconds(10));
    if (!out) state.SkipWithError("no answer");
    bytes = out ? out->size() : 0;
  }
  // Size from the last iteration, not a sum.
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
// Real time, because the work happens in the child process and this process's CPU time would miss
// it.
BENCHMARK(BM_SourcesCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BuildSourceList(benchmark::State& state) {
  desktop();
  std::size_t thumbnails = 0;
  for (auto _ : state) {
    const auto list = orvel::helper::sources::buildSourceList(1);
    // Reset for each list, so the counter describes one list: eleven sources with one lacking a
    // picture give 10.
    thumbnails = 0;
    for (const auto& s : list) thumbnails += s.thumbnail ? 1 : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["thumbnails"] = static_cast<double>(thumbnails);
}
BENCHMARK(BM_BuildSourceList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ReadDesktop(benchmark::State& state) {
  desktop();
  // Opened outside the loop, so only the read and the window listing are timed.
  const auto conn = orvel::media::x11::Connection::open();
  for (auto _ : state) {
    const auto windows = orvel::helper::sources::listWindows(orvel::helper::sources::readDesktop(*conn));
    benchmark::DoNotOptimize(windows);
  }
}
BENCHMARK(BM_ReadDesktop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WindowThumbnail(benchmark::State& state) {
  TenWindows& ten = desktop();
  const auto conn = orvel::media::x11::Connection::open();
  // The id stays valid throughout, as the static desktop owns the window.
  const orvel::helper::sources::ThumbnailJob job{orvel::helper::sources::ThumbnailKind::window,
                                        ten.windows.front()->id()};
  for (auto _ : state) benchmark::DoNotOptimize(orvel::helper::sources::captureThumbnail(*conn, job));
}
BENCHMARK(BM_WindowThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonitorThumbnail(benchmark::State& state) {
  desktop();
  const auto conn = orvel::media::x11::Connection::open();
  // The desktop is read once, untimed, to get a handle; front() needs at least one monitor in the
  // list.
  const auto monitors = orvel::helper::sources::listMonitors(orvel::helper::sources::readDesktop(*conn));
  const orvel::helper::sources::ThumbnailJob job{orvel::helper::sources::ThumbnailKind::monitor,
                                        monitors.front().handle};
  for (auto _ : state) benchmark::DoNotOptimize(orvel::helper::sources::captureThumbnail(*conn, job));
}
BENCHMARK(BM_MonitorThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
