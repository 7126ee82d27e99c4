// The viewer window end to end on loopback (run inside devserver/netns_run.sh): a window that this
// harness paints on a private Xvfb is streamed by the real `orvel-stream live` (x264, 720p60)
// through the stand-in room server to the real `orvel-stream watch`, whose window draws it with
// Mesa's software GL on the same display.
//
// - Hand-over to swap: from the decoded picture handed to the window to the window's buffer swap
//   (the helper's own debug line per picture); median, 95th percentile, worst.
// - Glass-to-glass through the window: the painted window flashes white every 500 ms; from the
//   flash on the X server to the flash read back from the viewer window's pixels; median and
//   95th percentile over 60 flashes.

#include <xcb/xcb.h>

#include <cstdio>
#include <regex>

#include "bench/bench_figures.hpp"
#include "bench/painted_window.hpp"
#include "bench/viewer_window_reader.hpp"
#include "helper/watch/tests/watch_stand.hpp"

namespace {

using namespace orvel::helper::live::testing;
using orvel::bench::PaintedWindow;
using orvel::bench::percentile;
using orvel::helper::watch::testing::WatchHelper;

// Reads a few pixels in the middle of the viewer window every millisecond and notes when they
// turn bright.
class WindowReader {
 public:
  WindowReader(const std::string& display, const std::string& title) : window_(display, title) {
    if (window_.found()) thread_ = std::thread([this] { poll(); });
  }
  ~WindowReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool found() const { return window_.found(); }
  std::vector<std::int64_t> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  void poll() {
    bool bright = false;
    while (!stop_) {
      const auto size = window_.size();
      if (!size) return;
      const auto patch = window_.read(size->first / 2 - 2, size->second / 2 - 2, 4, 4);
      const auto at = nowUs();
      if (patch) {
        int sum = 0;
        for (const auto p : patch->pixels) sum += static_cast<int>((p >> 8) & 0xFF);
        const bool now = sum / static_cast<int>(patch->pixels.size()) > 200;
        if (now && !bright) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(at);
        }
        bright = now;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  orvel::bench::WindowPixels window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::int64_t> onsets_;
};

}  // namespace

int main() {
  LiveStand stand;
  PaintedWindow painted(stand.x.display(), 1280, 720);
  LiveHelper live(stand.x.display(), stand.app.pid());
  live.start(stand.room.url(), stand.tokens.streamer, "w:" + std::to_string(painted.id()), 60, 16000, false);
  if (!live.until("state", 20s, "live")) {
    std::fprintf(stderr, "the stream did not go live\n");
    return 1;
  }
  WatchHelper watch(stand.x.display(), stand.app.pid(),
                    {{"ORVEL_STREAM_LOG", "info,orvel_stream::watch::window=debug"}});
  watch.send(WatchHelper::helloLine(stand.room.url(), stand.tokens.viewer, "Bench",
                                    Json{{"x", 1300}, {"y", 100}, {"width", 560}, {"height", 400}}));
  if (!watch.until("status", 20s, [](const Json& d) { return d["frames"] > 30; })) {
    std::fprintf(stderr, "the viewer showed no picture\n%s\n", watch.log().c_str());
    return 1;
  }
  WindowReader reader(stand.x.display(), "alice \u00B7 Bench");
  if (!reader.found()) {
    std::fprintf(stderr, "the viewer window was not found\n");
    return 1;
  }
  std::thread lines([&] { watch.until("never", 40s); });
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 60; ++i) {
    painted.flash();
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto flashes = painted.flashes();
  const auto seen = reader.onsets();
  lines.join();
  watch.stop();
  watch.wait(5s);
  live.stop();
  live.wait(5s);

  std::vector<double> delays;
  std::size_t missed = 0;
  for (const auto flash : flashes) {
    auto hit = std::find_if(seen.begin(), seen.end(), [&](std::int64_t t) { return t >= flash && t < flash + 400'000; });
    if (hit == seen.end()) {
      ++missed;
      continue;
    }
    delays.push_back(static_cast<double>(*hit - flash) / 1000.0);
  }
  std::vector<double> swaps;
  const std::regex swapped("watch: picture swapped serial=\\d+ handed_to_swap_us=(\\d+)");
  const auto log = watch.log();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), swapped); it != std::sregex_iterator(); ++it) {
    swaps.push_back(std::stod((*it)[1]) / 1000.0);
  }
  std::printf("viewer hand-over to swap (720p, Mesa software GL): pictures %zu, median %.2f ms, 95th %.2f ms, "
              "worst %.2f ms\n",
              swaps.size(), percentile(swaps, 0.5), percentile(swaps, 0.95),
              swaps.empty() ? 0.0 : *std::max_element(swaps.begin(), swaps.end()));
  std::printf("glass-to-glass through the viewer window 1280x720 60 fps x264: flashes %zu, seen %zu, missed %zu, "
              "median %.1f ms, 95th %.1f ms\n",
              flashes.size(), delays.size(), missed, percentile(delays, 0.5), percentile(delays, 0.95));
  return 0;
}
