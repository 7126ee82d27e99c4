#pragma once

// Window and screen capture on X11. A window is read from its own off-screen pixmap (the
// capture redirects it through the composite extension, so covered parts come out whole); a
// monitor is read from the screen. Pixels arrive through shared memory straight into a pool of
// four textures of the source's size; the capture hands each picture to its owner through a
// bounded channel and never waits for it. A source whose size changes gets a pool of its new
// size once that size has held for a quarter of a second (a window being dragged larger makes
// one new pool, not one a picture); meanwhile its pictures are fitted into the old textures.
//
// New pictures are taken when the source changed (the damage extension tells), at most at the
// asked rate on average, with half a picture's time of leeway for a source that paints at that
// rate. A window that is destroyed, or stays minimised for 2 s, and a monitor that goes
// away give a closed notice.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/captured_frame.hpp"
#include "media/encoder.hpp"

namespace orvel::media {

inline constexpr std::string_view kCaptureLogTarget = "orvel_client::stream::capture";

struct CaptureTarget {
  enum class Kind { window, monitor };
  Kind kind = Kind::window;
  // The window id, or the RandR name of the monitor (0: the whole screen).
  std::uint32_t id = 0;

  static CaptureTarget window(std::uint32_t id) { return {Kind::window, id}; }
  static CaptureTarget monitor(std::uint32_t name) { return {Kind::monitor, name}; }
};

// The source went away (closed, minimised for 2 s, monitor removed).
struct CaptureClosed {};

// Counters that only grow; read by the owner without a lock.
struct CaptureStats {
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> delay_sum_us{0};
  std::atomic<std::uint64_t> delay_max_us{0};

  // Counts one picture that arrived `delay_us` after its time.
  void noteArrival(std::uint64_t delay_us);
};

// (now − time) in microseconds, negative as 0.
std::uint64_t arrivalDelayUs(std::int64_t time, std::int64_t now);
// The least time between two pictures for a maximum rate, in 100 ns units; 0 leaves it open.
std::int64_t minUpdateInterval(std::uint32_t max_rate);
// When the picture after one taken at `at` may be taken, the one before that having been
// allowed from `previous` (100 ns units): the rate's own pace, a sixty-fourth faster, with half
// a spacing of leeway.
std::int64_t nextPictureAllowed(std::int64_t previous, std::int64_t at, std::int64_t spacing);

struct CaptureOptions {
  std::string display;  // empty: $DISPLAY
};

class WindowCapture {
 public:
  struct Impl;
  explicit WindowCapture(std::unique_ptr<Impl> impl);
  ~WindowCapture();  // closes the session first
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // The source size when the capture started: the size of the first textures it hands out.
  std::uint32_t width() const;
  std::uint32_t height() const;
  AdapterId adapter() const { return {}; }
  const std::shared_ptr<CaptureStats>& stats() const;

  // Whether the mouse pointer is drawn into the pictures; false when the server cannot tell
  // the pointer's image (no XFixes). Off at the start.
  bool setCursorCapture(bool on);

  // Stops the pictures and the watch; the channels close once both threads are gone.
  void closeCaptureSession();

 private:
  std::unique_ptr<Impl> impl_;
};

// The screen a user means by "the screen": the primary monitor, else the first one; an error
// without a display.
Result<CaptureTarget> primaryScreen();

// Starts capturing. `frames` is the sending end of a bounded channel (the live session makes
// it with room for 2); `events` gets the closed notices.
Result<std::unique_ptr<WindowCapture>> startWindowCapture(const CaptureTarget& target,
                                                          std::uint32_t max_rate,
                                                          base::Sender<CapturedFrame> frames,
                                                          base::Sender<CaptureClosed> events,
                                                          const CaptureOptions& options = {});

}  // namespace orvel::media
