#pragma once

// The painted test sources of a live stream: a top-level window on a thread of its own, repainted
// continuously by a painter (the noise picture, or the sync marks), which the capture then takes
// by its window id like any shared window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "media/live_thread.hpp"

namespace orvel::helper::live {

using media::LiveThread;

inline constexpr std::string_view kNoiseTarget = "orvel_stream::live::noise";
inline constexpr std::string_view kNoiseWindowClass = "OrvelStreamNoiseWindow";
// How long the opener waits for the window thread to report its window.
inline constexpr std::chrono::seconds kNoiseWindowWait{5};

// Paints one frame: the pixel buffer (0x00RRGGBB, rows top first), its length in pixels, the row
// width and the frame number. It keeps its own state between calls.
using Painter = std::function<void(std::uint32_t* pixels, std::size_t length, std::uint32_t width,
                                   std::uint32_t frame)>;

// The noise picture: moving colour ramps with 64 levels of xorshift noise on every channel.
class NoisePainter {
 public:
  explicit NoisePainter(std::uint64_t seed) : state_(seed == 0 ? 1 : seed) {}
  void operator()(std::uint32_t* pixels, std::size_t length, std::uint32_t width,
                  std::uint32_t frame);
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t next();
  std::uint64_t state_;
};

// The seed: the system clock's nanoseconds, mixed with the process id; never 0.
std::uint64_t noiseSeed();

class NoiseTestSource {
 public:
  NoiseTestSource(std::string kind, std::uint32_t window, LiveThread thread,
                  std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<std::uint64_t>> painted);
  ~NoiseTestSource();  // closes: stops the painting, waits for the window to go, logs the count
  NoiseTestSource(const NoiseTestSource&) = delete;
  NoiseTestSource& operator=(const NoiseTestSource&) = delete;

  const std::string& kind() const { return kind_; }
  std::uint32_t window() const { return window_; }
  std::uint64_t painted() const { return painted_->load(); }

 private:
  std::string kind_;
  std::uint32_t window_;
  LiveThread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> painted_;
  std::chrono::steady_clock::time_point started_;
};

// Opens a window of that size at (100, 100) on thread "orvel-stream-" + name and returns once it
// paints. `display` empty: $DISPLAY. Waits at most `wait` for the window.
base::Result<std::unique_ptr<NoiseTestSource>> openNoiseTestSource(
    std::uint32_t width, std::uint32_t height, const std::string& name, Painter painter,
    const std::string& display = {}, std::chrono::milliseconds wait = kNoiseWindowWait);
base::Result<std::unique_ptr<NoiseTestSource>> openNoiseSource(std::uint32_t width,
                                                               std::uint32_t height);

}  // namespace orvel::helper::live
