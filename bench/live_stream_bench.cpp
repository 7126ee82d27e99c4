// The live stream end to end on loopback (run inside devserver/netns_run.sh): the real
// `orvel-stream live` captures a window that this harness paints on a private Xvfb, encodes it
// with x264 and publishes it through the stand-in room server to a viewer in the room that
// decodes it.
//
// - Glass-to-glass delay: the window flashes white every 500 ms; from the moment the flash is on
//   the X server to the moment the viewer has the decoded white picture; median and 95th
//   percentile over 100 flashes at 1280x720, 60 fps. `quiet`: the same on a still window that
//   flashes once a second, with x264 and with the "auto" encoder.
// - The helper's CPU use (user + system time over wall time, in cores) while it streams a moving
//   picture at 720p60 and at 1080p60.
// - `game`: the test window's game-like scene with x264 and "auto": pictures a second at the
//   viewer, waits over 100 ms, kbps against the target, keyframes a second, CPU.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/bench_figures.hpp"
#include "bench/painted_window.hpp"
#include "helper/live/tests/live_stand.hpp"
#include "media/x11/testing/test_window.hpp"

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

bool startRun(LiveStand& stand, Run& run, int width, int height, int fps, bool still = false,
              const std::string& encoder = "x264") {
  run.window = std::make_unique<PaintedWindow>(stand.x.display(), width, height, still);
  run.viewer = std::make_unique<Viewer>(stand.room.url(), stand.tokens.viewer);
  run.helper = std::make_unique<LiveHelper>(stand.x.display(), stand.app.pid());
  run.helper->start(stand.room.url(), stand.tokens.streamer,
                    "w:" + std::to_string(run.window->id()), fps, 16000, false, encoder);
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

// Flashes every `period` on a moving picture, or on a still one (a paused game, a menu).
void glassToGlass(LiveStand& stand, bool still, const std::string& encoder, int count,
                  std::chrono::milliseconds period) {
  Run run;
  if (!startRun(stand, run, 1280, 720, 60, still, encoder)) return;
  std::thread follow([&] { run.viewer->follow(count * period + 10s); });
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < count; ++i) {
    run.window->flash();
    std::this_thread::sleep_for(period);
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
  std::printf(
      "glass-to-glass 1280x720 60 fps %s, %s picture: flashes %zu, seen %zu, missed %zu, "
      "median %.1f ms, 95th %.1f ms, min %.1f ms, max %.1f ms\n",
      encoder.c_str(), still ? "still" : "moving", flashes.size(), delays.size(), missed,
      percentile(delays, 0.5), percentile(delays, 0.95),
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

// The test window's game-like scene through the real helper for 20 s: pictures a second at the
// viewer after the first 3 s, the longest wait between two and how many waits passed 100 ms,
// the helper's kbps against its target, keyframes a second (from its stats), and its CPU.
void gameStream(LiveStand& stand, const std::string& encoder, int width, int height, int fps,
                int capKbps) {
  orvel::media::x11::testing::TestWindow game(
      stand.x.display(), {.title = "Game", .width = width, .height = height, .scene = "game"});
  Viewer viewer(stand.room.url(), stand.tokens.viewer);
  LiveHelper helper(stand.x.display(), stand.app.pid());
  helper.start(stand.room.url(), stand.tokens.streamer, "w:" + std::to_string(game.id()), fps,
               capKbps, false, encoder);
  if (!helper.until("state", 20s, "live")) {
    std::fprintf(stderr, "the stream did not go live\n%s\n", helper.log().c_str());
    return;
  }
  std::thread follow([&] { viewer.follow(24s); });
  std::this_thread::sleep_for(3s);
  const double cpu0 = cpuSeconds(helper.pid());
  const auto t0 = Clock::now();
  const std::int64_t from = nowUs();
  std::vector<double> kbps, target, sent;
  const auto paints0 = game.paints();
  std::optional<double> keyframes0;
  double keyframes1 = 0;
  while (Clock::now() - t0 < 20s) {
    if (auto line = helper.until("stats", 2s)) {
      kbps.push_back((*line)["d"]["kbps"].get<double>());
      target.push_back((*line)["d"]["target_kbps"].get<double>());
      sent.push_back((*line)["d"]["fps"].get<double>());
      keyframes1 = (*line)["d"]["keyframes"].get<double>();
      if (!keyframes0) keyframes0 = keyframes1;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(helper.pid()) - cpu0;
  const auto paints1 = game.paints();
  const double painted = paints0 && paints1 ? (*paints1 - *paints0) / wall : 0.0;
  const std::int64_t to = nowUs();
  helper.stop();
  helper.until("state", 5s, "ended");
  helper.wait(5s);
  follow.join();
  viewer.stop();
  std::size_t shown = 0, over100 = 0;
  double longest = 0;
  std::optional<std::int64_t> previous;
  for (const auto& d : viewer.pictures()) {
    if (d.decodedUs < from || d.decodedUs > to) continue;
    ++shown;
    if (previous) {
      const double gap = (d.decodedUs - *previous) / 1000.0;
      longest = std::max(longest, gap);
      over100 += gap > 100;
    }
    previous = d.decodedUs;
  }
  std::printf(
      "game %dx%d %d fps %s cap %d: painted %.1f/s, sent %.1f/s (median), decoded by the viewer "
      "%.1f/s, longest wait %.0f ms, %zu over 100 ms; kbps median %.0f of target %.0f; keyframes "
      "%.2f/s; helper %.2f cores\n",
      width, height, fps, encoder.c_str(), capKbps, painted, percentile(sent, 0.5), shown / wall,
      longest, over100, percentile(kbps, 0.5), percentile(target, 0.5),
      keyframes0 ? (keyframes1 - *keyframes0) / wall : 0.0, cpu / wall);
}

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  LiveStand stand;
  if (only.empty() || only == "delay") glassToGlass(stand, false, "x264", 100, 500ms);
  // A still window that flashes once a second, with each encoder.
  if (only.empty() || only == "quiet") {
    glassToGlass(stand, true, "x264", 20, 1000ms);
    glassToGlass(stand, true, "auto", 20, 1000ms);
  }
  if (only.empty() || only == "game") {
    gameStream(stand, "x264", 1280, 720, 60, 5000);
    gameStream(stand, "x264", 1280, 720, 30, 3000);
    gameStream(stand, "auto", 1280, 720, 30, 3000);
    gameStream(stand, "x264", 1920, 1080, 60, 6000);
  }
  if (only.empty() || only == "cpu") {
    cpuUse(stand, 1280, 720);
    cpuUse(stand, 1920, 1080);
  }
  return 0;
}
