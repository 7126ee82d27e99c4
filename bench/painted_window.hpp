#pragma once

// A window of the benchmark's own on the private Xvfb, painted at 60 Hz with a moving picture
// (or a still one) and, on request, a white flash; the times the flashes were on the server.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/live/tests/live_stand.hpp"

namespace orvel::bench {

using helper::live::testing::Clock;
using helper::live::testing::nowUs;

// A normal top-level window of this process, painted at 60 Hz: a dark picture with a moving band,
// and on request a white flash of three frames. A still window paints its picture once and
// then only the flash and its end, as a paused game or a menu does.
class PaintedWindow {
 public:
  PaintedWindow(const std::string& display, int width, int height, bool still = false)
      : width_(width), height_(height), still_(still) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    depth_ = screen->root_depth;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::string title = "Live bench window";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(reply);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_map_window(c_, window_);
    sync();
    thread_ = std::thread([this] { paint(); });
  }
  ~PaintedWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }

  std::uint32_t id() const { return window_; }
  void flash() { flashAsked_ = true; }
  std::vector<std::int64_t> flashes() {
    std::lock_guard lock(mutex_);
    return flashes_;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void paint() {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width_) * height_);
    const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    const int bandRows = static_cast<int>(std::max<std::size_t>(maxBytes / (std::size_t(width_) * 4), 1));
    auto next = Clock::now();
    int white = 0;
    bool wasFlashing = true;  // a still window paints its first picture
    for (std::uint32_t n = 0; !stop_; ++n) {
      const bool started = flashAsked_.exchange(false);
      if (started) white = still_ ? 6 : 3;
      const bool flashing = white > 0;
      const bool changed = !still_ || flashing != wasFlashing;
      wasFlashing = flashing;
      if (!changed) {
        // Nothing new to show.
      } else if (flashing) {
        std::fill(pixels.begin(), pixels.end(), 0x00FFFFFF);
      } else {
        // A gradient that scrolls, with a band: every frame differs, as in a game.
        const std::uint32_t m = still_ ? 0 : n;
        for (int y = 0; y < height_; ++y) {
          const std::uint32_t g = static_cast<std::uint32_t>((y + m * 3) & 0x3F);
          const bool band = ((y + static_cast<int>(m) * 4) % height_) < 40;
          std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * width_;
          for (int x = 0; x < width_; ++x) {
            const std::uint32_t b = static_cast<std::uint32_t>((x + m * 2) & 0x3F);
            row[x] = band ? 0x00606060 : (0x00100000 | (g << 8) | b);
          }
        }
      }
      for (int top = 0; changed && top < height_; top += bandRows) {
        const int rows = std::min(bandRows, height_ - top);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, depth_,
                      static_cast<std::uint32_t>(std::size_t(width_) * rows * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels.data() + std::size_t(top) * width_));
      }
      sync();
      if (started) {
        std::lock_guard lock(mutex_);
        flashes_.push_back(nowUs());
      }
      if (white > 0) --white;
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  }

  int width_;
  int height_;
  bool still_;
  xcb_connection_t* c_ = nullptr;
  std::uint8_t depth_ = 24;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flashAsked_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::int64_t> flashes_;
};

}  // namespace orvel::bench
