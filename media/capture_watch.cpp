/*
 * Polls a captured window and reports once when it is gone or has stayed minimised too long.
 * watchCapturedWindow blocks its caller until it has sent the notice or finds stop set.
 */
#include "media/capture_watch.hpp"

#include <optional>

#include "media/x11/window_facts.hpp"

namespace orvel::media {

WatchedWindow lookAtCapturedWindow(const x11::Connection& conn, std::uint32_t window) {
  const xcb_window_t id = window;
  const auto facts = x11::windowFacts(conn, {&id, 1}, false);
  if (facts.empty() || !facts.front().exists) return WatchedWindow::gone;
  return facts.front().iconic ? WatchedWindow::minimised : WatchedWindow::shown;
}

void watchCapturedWindow(const CaptureWatchHooks& hooks, const std::atomic<bool>& stop,
                         base::Sender<CaptureClosed>& events) {
  std::optional<std::chrono::steady_clock::time_point> minimisedSince;
  for (;;) {
    if (stop.load()) return;
    hooks.sleep(kCaptureWatchPeriod);
    switch (hooks.look()) {
      case WatchedWindow::gone:
        events.send(CaptureClosed{});
        return;
      case WatchedWindow::minimised: {
        const auto now = hooks.now();
        if (!minimisedSince) minimisedSince = now;
        // The cast drops the fraction: 1.9 s counts as 1 and the watch goes on, 2.0 s counts as 2
        // and closes.
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(now - *minimisedSince).count();
        if (whole >= kMinimisedClosesAfterSeconds) {
          events.send(CaptureClosed{});
          return;
        }
        break;
      }
      case WatchedWindow::shown:
        // Separate spells do not add up: the next minimising starts counting from zero.
        minimisedSince.reset();
        break;
    }
  }
}

}  // namespace orvel::media
