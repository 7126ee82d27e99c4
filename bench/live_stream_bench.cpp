// The live stream end to end on loopback (run inside devserver/netns_run.sh): the real
// `orvel-stream live` captures a window that this harness paints on a private Xvfb, encodes it
// with x264 and publishes it through the stand-in room server to a viewer in the room that
// decodes it.
//
// - Glass-to-glass delay: the window flashes white every 500 ms; from the moment the flash is on
//   the X server to the moment the viewer has the decoded white picture; median and 95th
//   percentile over 100 flashes at 1280x720, 60 fps.
// - The helper's CPU use (user + system time over wall time, in cores) while it streams a moving
//   picture at 720p60 and at 1080p60.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/bench_figures.hpp"
#include "bench/painted_window.hpp"
#include "helper/live/tests/live_stand.hpp"

namespace {

using namespace orvel::helper::live::testing;
using orvel::bench::cpuSeconds;
using orvel::bench::PaintedWindow;
using orvel::bench::percentile;

struct Run {
  std::unique_ptr<LiveHelper> helper;
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<PaintedWindow> window;
};

bool startRun(LiveStand& stand, Run& run, int width, int height, int fps) {
  run.window = std::make_unique<PaintedWindow>(stand.x.display(), width, height);
  run.viewer = std::make_unique<Viewer>(stand.room.url(), stand.tokens.viewer);
  run.helper = std::make_unique<LiveHelper>(stand.x.display(), stand.app.pid());
  run.helper->start(stand.room.url(), stand.tokens.streamer, "w:" + std::to_string(run.window->id()),
                    fps, 16000, false);
  if (!run.helper->until("state", 20s, "live")) {
    for (const auto& line : run.helper->lines()) std::fprintf(stderr, "%s\n", line.c_str());
    run.helper->stop();
    run.helper->wait(5s);
    std::fprintf(stderr, "the stream did not go live\n%s\n", run.helper->log().c_str());
    return false;
  }
  run.viewer->follow(10s, [&] { return !run.viewer->pictures().empty(); });
  return !run.viewer->pictures().empty();
}

void endRun(Run& run) {
  run.helper->stop();
  run.helper->until("state", 5s, "ended");
  run.helper->wait(5s);
  run.viewer->stop();
}

void glassToGlass(LiveStand& stand) {
  Run run;
  if (!startRun(stand, run, 1280, 720, 60)) return;
  std::thread follow([&] { run.viewer->follow(60s); });
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 100; ++i) {
    run.window->flash();
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto flashes = run.window->flashes();
  const auto pictures = run.viewer->pictures();
  endRun(run);
  follow.join();

  std::vector<double> delays;
  std::size_t missed = 0;
  for (const auto painted : flashes) {
    auto hit = std::find_if(pictures.begin(), pictures.end(), [&](const Viewer::Decoded& d) {
      return d.decodedUs >= painted && d.decodedUs < painted + 400'000 && d.picture.luma > 150;
    });
    if (hit == pictures.end()) {
      ++missed;
      continue;
    }
    delays.push_back(static_cast<double>(hit->decodedUs - painted) / 1000.0);
  }
  std::printf("glass-to-glass 1280x720 60 fps x264: flashes %zu, seen %zu, missed %zu, median %.1f ms, "
              "95th %.1f ms, min %.1f ms, max %.1f ms\n",
              flashes.size(), delays.size(), missed, percentile(delays, 0.5), percentile(delays, 0.95),
              delays.empty() ? 0.0 : *std::min_element(delays.begin(), delays.end()),
              delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
}

void cpuUse(LiveStand& stand, int width, int height) {
  Run run;
  if (!startRun(stand, run, width, height, 60)) return;
  std::thread follow([&] { run.viewer->follow(25s); });
  std::this_thread::sleep_for(3s);
  const double cpu0 = cpuSeconds(run.helper->pid());
  const auto t0 = Clock::now();
  std::vector<double> fps;
  std::vector<double> kbps;
  while (Clock::now() - t0 < 20s) {
    if (auto line = run.helper->until("stats", 2s)) {
      fps.push_back((*line)["d"]["fps"].get<double>());
      kbps.push_back((*line)["d"]["kbps"].get<double>());
    }
  }
  const double cpu = cpuSeconds(run.helper->pid()) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  endRun(run);
  follow.join();
  std::printf("helper CPU %dx%d 60 fps x264: %.2f cores over %.0f s (stats fps median %.1f, kbps median %.0f)\n",
              width, height, cpu / wall, wall, percentile(fps, 0.5), percentile(kbps, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  LiveStand stand;
  if (only.empty() || only == "delay") glassToGlass(stand);
  if (only.empty() || only == "cpu") {
    cpuUse(stand, 1280, 720);
    cpuUse(stand, 1920, 1080);
  }
  return 0;
}
