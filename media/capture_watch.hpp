#pragma once

// The watch over a captured window: every 250 ms it looks whether the window still exists and
// whether it is minimised. A window that is gone, or minimised for 2 whole seconds, gives one
// closed notice and ends the watch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/channel.hpp"
#include "media/capture.hpp"

namespace orvel::media::x11 {
class Connection;
}

namespace orvel::media {

inline constexpr std::chrono::milliseconds kCaptureWatchPeriod{250};
inline constexpr std::int64_t kMinimisedClosesAfterSeconds = 2;

enum class WatchedWindow { shown, minimised, gone };

// What the watch needs of the world; tests drive it on a fake clock.
struct CaptureWatchHooks {
  std::function<WatchedWindow()> look;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps up to the period; may return early when the capture is stopped.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The window as the X server has it now: gone, minimised (WM_STATE Iconic or hidden) or shown.
WatchedWindow lookAtCapturedWindow(const x11::Connection& conn, std::uint32_t window);

void watchCapturedWindow(const CaptureWatchHooks& hooks, const std::atomic<bool>& stop,
                         base::Sender<CaptureClosed>& events);

}  // namespace orvel::media
