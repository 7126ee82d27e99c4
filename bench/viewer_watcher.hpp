#pragma once

// What the viewer window shows, read back from the X server while a stream runs: the frame
// number stamped into the game-like picture, noted each time a new one appears (or, for the
// flashing window, each time its middle turns bright), and once a second the whole picture,
// compared with the source frame of the number it shows (luma PSNR).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/viewer_window_reader.hpp"
#include "media/x11/testwin/game_scene.hpp"

namespace orvel::bench {

class ViewerWatcher {
 public:
  enum class Look { frameMarks, flashes };
  struct Seen {
    std::int64_t us = 0;
    std::uint32_t frame = 0;  // frameMarks: the number (mod 65536); flashes: 0
  };
  struct Quality {
    std::int64_t us = 0;
    std::uint32_t frame = 0;
    double psnr = 0;
  };

  // `scene`: the source, when the pictures are to be compared with it (frameMarks only).
  ViewerWatcher(const std::string& display, const std::string& title, Look look, int sourceWidth,
                int sourceHeight, std::shared_ptr<const media::x11::testwin::GameScene> scene)
      : display_(display),
        title_(title),
        look_(look),
        sourceWidth_(sourceWidth),
        sourceHeight_(sourceHeight),
        scene_(std::move(scene)) {}
  ~ViewerWatcher() { stop(); }

  // Waits up to `limit` for the window; false when it never came.
  bool start(std::chrono::milliseconds limit) {
    poller_ = std::make_unique<WindowPixels>(display_, title_, limit);
    if (!poller_->found()) return false;
    threads_.emplace_back([this] { poll(); });
    if (scene_ && look_ == Look::frameMarks) {
      sampler_ = std::make_unique<WindowPixels>(display_, title_);
      threads_.emplace_back([this] { sample(); });
    }
    return true;
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Quality> quality() {
    std::lock_guard lock(mutex_);
    return quality_;
  }

 private:
  // Where the picture stands in a window of this size: fitted, centred.
  struct Area {
    int x, y, w, h;
    double scale;
  };
  Area area(int width, int height) const {
    const double scale = std::min(static_cast<double>(width) / sourceWidth_, static_cast<double>(height) / sourceHeight_);
    const int w = static_cast<int>(std::lround(scale * sourceWidth_));
    const int h = static_cast<int>(std::lround(scale * sourceHeight_));
    return {(width - w) / 2, (height - h) / 2, w, h, scale};
  }

  static std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static std::optional<std::uint32_t> markIn(const WindowPixels::Picture& p, int left, int top, double scale) {
    namespace tw = media::x11::testwin;
    return tw::readFrameMark(
        [&](int x, int y) {
          const int px = std::clamp(x - left, 0, p.width - 1);
          const int py = std::clamp(y - top, 0, p.height - 1);
          return tw::pixelLuma(p.at(px, py));
        },
        scale);
  }

  void poll() {
    namespace tw = media::x11::testwin;
    std::optional<std::uint32_t> last;
    bool bright = false;
    while (!stop_) {
      const auto size = poller_->size();
      if (!size) return;
      const auto a = area(size->first, size->second);
      if (look_ == Look::frameMarks) {
        const int left = static_cast<int>((tw::kMarkLeft - 4) * a.scale);
        const int top = static_cast<int>((tw::kMarkTop - 4) * a.scale);
        const int w = static_cast<int>(std::ceil((tw::kMarkBits * tw::kMarkCell + 8) * a.scale));
        const int h = static_cast<int>(std::ceil((tw::kMarkCell + 8) * a.scale));
        const auto strip = poller_->read(a.x + left, a.y + top, w, h);
        const auto at = nowUs();
        if (strip) {
          if (const auto frame = markIn(*strip, left, top, a.scale); frame && frame != last) {
            last = frame;
            std::lock_guard lock(mutex_);
            seen_.push_back({at, *frame});
          }
        }
      } else {
        const auto patch = poller_->read(size->first / 2 - 2, size->second / 2 - 2, 4, 4);
        const auto at = nowUs();
        if (patch) {
          int sum = 0;
          for (const auto p : patch->pixels) sum += tw::pixelLuma(p);
          const bool now = sum / static_cast<int>(patch->pixels.size()) > 200;
          if (now && !bright) {
            std::lock_guard lock(mutex_);
            seen_.push_back({at, 0});
          }
          bright = now;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Once a second: the shown picture against the source frame it names, on the rows between the
  // window's top and bottom controls.
  void sample() {
    namespace tw = media::x11::testwin;
    std::vector<std::uint32_t> source(static_cast<std::size_t>(sourceWidth_) * sourceHeight_);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += std::chrono::seconds(1);
      const auto size = sampler_->size();
      if (!size) return;
      const auto a = area(size->first, size->second);
      const auto shown = sampler_->read(a.x, a.y, a.w, a.h);
      const auto at = nowUs();
      if (!shown) continue;
      const auto frame = markIn(*shown, 0, 0, a.scale);
      if (!frame) continue;
      // The frame numbers of a 30 s run stay below 65536.
      scene_->paint(*frame, sourceWidth_, sourceHeight_, source);
      double squared = 0;
      std::size_t n = 0;
      for (int y = a.h * 12 / 100; y < a.h * 88 / 100; ++y) {
        const int sy = std::min(sourceHeight_ - 1, static_cast<int>(y / a.scale));
        for (int x = 0; x < a.w; ++x) {
          const int sx = std::min(sourceWidth_ - 1, static_cast<int>(x / a.scale));
          const double d = tw::pixelLuma(shown->at(x, y)) - tw::pixelLuma(source[static_cast<std::size_t>(sy) * sourceWidth_ + sx]);
          squared += d * d;
          ++n;
        }
      }
      const double mse = n ? squared / static_cast<double>(n) : 0;
      const double psnr = mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
      std::lock_guard lock(mutex_);
      quality_.push_back({at, *frame, psnr});
    }
  }

  std::string display_;
  std::string title_;
  Look look_;
  int sourceWidth_;
  int sourceHeight_;
  std::shared_ptr<const media::x11::testwin::GameScene> scene_;
  std::unique_ptr<WindowPixels> poller_;
  std::unique_ptr<WindowPixels> sampler_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<Quality> quality_;
};

}  // namespace orvel::bench
