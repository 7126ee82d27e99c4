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

#include "bench/painted_window.hpp"
#include "helper/watch/tests/watch_stand.hpp"

namespace {

using namespace orvel::helper::live::testing;
using orvel::bench::PaintedWindow;
using orvel::helper::watch::testing::WatchHelper;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Reads a few pixels in the middle of the viewer window every millisecond and notes when they
// turn bright.
class WindowReader {
 public:
  WindowReader(const std::string& display, const std::string& title) {
    c_ = xcb_connect(display.c_str(), nullptr);
    window_ = find(title);
    if (window_ != 0) thread_ = std::thread([this] { poll(); });
  }
  ~WindowReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool found() const { return window_ != 0; }
  std::vector<std::int64_t> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  xcb_window_t find(const std::string& title) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* utf8 = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "UTF8_STRING"), nullptr);
    auto* name = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 12, "_NET_WM_NAME"), nullptr);
    xcb_window_t found = 0;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr);
    if (tree && utf8 && name) {
      const auto* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, children[i], name->atom, utf8->atom, 0, 256),
                                         nullptr);
        if (p) {
          const std::string text(static_cast<const char*>(xcb_get_property_value(p)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(p)));
          if (text == title) found = children[i];
          std::free(p);
        }
      }
    }
    std::free(tree);
    std::free(utf8);
    std::free(name);
    return found;
  }

  void poll() {
    bool bright = false;
    while (!stop_) {
      auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
      if (!geometry) return;
      const auto w = geometry->width;
      const auto h = geometry->height;
      std::free(geometry);
      auto* image = xcb_get_image_reply(
          c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, static_cast<std::int16_t>(w / 2 - 2),
                            static_cast<std::int16_t>(h / 2 - 2), 4, 4, ~0u),
          nullptr);
      const auto at = nowUs();
      if (image) {
        const auto* px = xcb_get_image_data(image);
        const int n = xcb_get_image_data_length(image);
        int sum = 0;
        for (int i = 0; i + 3 < n; i += 4) sum += px[i + 1];  // green of BGRX
        const bool now = n >= 4 && sum / (n / 4) > 200;
        if (now && !bright) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(at);
        }
        bright = now;
        std::free(image);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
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
