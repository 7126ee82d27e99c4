/*
 * Puts up a test window on the X server and paints a moving, noisy pattern into it, as a picture
 * that is hard to compress. The window lives on its own thread: openNoiseTestSource starts that
 * thread and waits a bounded time for the window's id, then hands back a NoiseTestSource. The two
 * sides share only a stop flag and a frame counter, both kept alive by shared pointers. Destroying
 * the source raises the flag, waits briefly for the thread and logs the painting rate.
 */
#include "helper/live/noise_source.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "media/test_window_source.hpp"

namespace orvel::helper::live {

namespace {

// Maps the low byte to 0..191, for example 255 to 765 / 4 = 191. Noise of at most 63 then gives at
// most 254, so adding it does not carry into the next colour channel.
std::uint32_t threeQuarters(std::uint32_t v) {
  return (3 * (v & 0xFF)) / 4;
}

double oneDecimal(double value) {
  return std::round(value * 10.0) / 10.0;
}

std::string decimalText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

// A xorshift step: three shifts and XORs turn the state into the next number. A state of 0 would
// stay 0 forever, hence the nonzero result of noiseSeed.
std::uint64_t NoisePainter::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

// Paints one frame as three gradients plus noise. Per frame red moves by 1, green by 2 and blue by
// 4 steps, so the picture changes throughout. Pixels beyond the last full row stay untouched: 1000
// pixels at width 300 make 3 rows and leave 100.
void NoisePainter::operator()(std::uint32_t* pixels, std::size_t length, std::uint32_t width,
                              std::uint32_t frame) {
  if (pixels == nullptr || width == 0 || length < width) return;
  const std::size_t rows = length / width;
  std::vector<std::uint32_t> base(width);
  // Red and blue depend only on the column, so they are worked out once per frame. For column 100
  // of frame 10, red is 3 * 60 / 4 = 45 and blue 3 * 140 / 4 = 105.
  for (std::uint32_t c = 0; c < width; ++c) {
    const std::uint32_t red = threeQuarters(frame + c / 2);
    const std::uint32_t blue = threeQuarters(4 * frame + c);
    base[c] = (red << 16) | blue;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t green = threeQuarters(2 * frame + static_cast<std::uint32_t>(r));
    std::uint32_t* row = pixels + r * width;
    std::uint32_t c = 0;
    for (; c + 1 < width; c += 2) {
      // One 64-bit number serves two pixels, its lower half the first and its upper half the
      // second. The mask keeps 6 bits of noise per channel.
      const std::uint64_t x = next();
      row[c] = base[c] + (green << 8) + static_cast<std::uint32_t>(x & 0x3F3F3F);
      row[c + 1] = base[c + 1] + (green << 8) + static_cast<std::uint32_t>((x >> 32) & 0x3F3F3F);
    }
    // An odd width leaves one last pixel without a partner.
    if (c < width) {
      const std::uint64_t x = next();
      row[c] = base[c] + (green << 8) + static_cast<std::uint32_t>(x & 0x3F3F3F);
    }
  }
}

std::uint64_t noiseSeed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0
                         ? std::uint64_t{0}
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // The process id goes into the upper half, so two processes started at the same instant still
  // get different noise.
  const std::uint64_t seed = nanos ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  return seed == 0 ? 1 : seed;
}

NoiseTestSource::NoiseTestSource(std::string kind, std::uint32_t window, LiveThread thread,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<std::atomic<std::uint64_t>> painted)
    : kind_(std::move(kind)),
      window_(window),
      thread_(std::move(thread)),
      stop_(std::move(stop)),
      painted_(std::move(painted)),
      started_(std::chrono::steady_clock::now()) {}

// The flag must be raised before the wait, or the paint loop would run on and the full 2 s would
// pass.
NoiseTestSource::~NoiseTestSource() {
  stop_->store(true);
  // The paint loop leaves after its current frame; a stuck X server does not hold the end.
  thread_.joinUntil(std::chrono::seconds(2));
  // At least 1 ms, so the division below cannot be by zero. 300 frames in 10.04 s are logged as
  // 10.0 s and 29.9 per second.
  const double secs =
      std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
               0.001);
  const auto painted = painted_->load();
  base::logEvent(base::LogLevel::info, kNoiseTarget, "live: noise test source closed",
                 {{"kind", kind_},
                  {"painted", static_cast<std::uint64_t>(painted)},
                  {"secs", decimalText(oneDecimal(secs))},
                  {"per_second", decimalText(oneDecimal(static_cast<double>(painted) / secs))}});
}

namespace {

// Body of the window thread: make the window, report it, paint until stopped, destroy it.
void noiseWindowThread(const std::string& display, std::uint32_t width, std::uint32_t height,
                       base::Sender<std::optional<std::uint32_t>> report,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<std::uint64_t>> painted, Painter painter) {
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, and that object still has to be
  // released with xcb_disconnect.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    report.send(std::nullopt);
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // A popup: no frame and left alone by the window manager.
  const std::uint32_t values[] = {screen->black_pixel, 1};
  // The checked form lets a refusal by the server be seen here, before an id is reported. X11
  // sizes are 16 bits wide and must not be 0, hence the clamps. The values stand in the order of
  // their mask bits: background pixel, then override-redirect.
  const auto cookie = xcb_create_window_checked(
      c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100,
      static_cast<std::uint16_t>(std::clamp<std::uint32_t>(width, 1, 65535)),
      static_cast<std::uint16_t>(std::clamp<std::uint32_t>(height, 1, 65535)), 0,
      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
      values);
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    std::free(error);
    xcb_disconnect(c);
    report.send(std::nullopt);
    return;
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(kNoiseWindowClass.size()), kNoiseWindowClass.data());
  // WM_CLASS: instance and class, each ended by a zero byte.
  const std::string wmClass =
      std::string(kNoiseWindowClass) + '\0' + std::string(kNoiseWindowClass) + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(wmClass.size()), wmClass.data());
  xcb_map_window(c, window);
  // The reply is of no interest, only the round trip: once it arrives the server has handled the
  // requests sent before it, so the window is mapped when its id is reported.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  report.send(window);
  report.reset();
  media::driveTestWindow(display, window, static_cast<int>(width), static_cast<int>(height), *stop,
                         *painted, painter);
  // Requests are buffered, so the flush sends the destroy request out before the connection
  // closes.
  xcb_destroy_window(c, window);
  xcb_flush(c);
  xcb_disconnect(c);
}

}  // namespace

base::Result<std::unique_ptr<NoiseTestSource>> openNoiseTestSource(
    std::uint32_t width, std::uint32_t height, const std::string& name, Painter painter,
    const std::string& display, std::chrono::milliseconds wait) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto painted = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [reportTx, reportRx] = base::makeChannel<std::optional<std::uint32_t>>();
  auto thread = LiveThread::start(
      "orvel-stream-" + name,
      [display, width, height, reportTx, stop, painted, painter = std::move(painter)]() mutable {
        noiseWindowThread(display, width, height, std::move(reportTx), stop, painted,
                          std::move(painter));
      });
  // Drops this side's sender, leaving the thread's as the last one, so a thread that goes away
  // without reporting does not leave the channel open.
  reportTx.reset();
  if (!thread) return base::Error{"could not open the test pattern: " + thread.error()};
  // Bounded: a window thread that never reports must not hold the pipeline's start, where the
  // app's stop would go unseen.
  auto window = reportRx.recvFor(wait);
  // Covers both no report in time and an empty one, which means the window could not be made. A
  // thread that gets there late finds the flag raised and its window is taken down again.
  if (!window || !*window) {
    stop->store(true);
    thread.value().joinUntil(std::chrono::seconds(1));
    return base::Error{"could not open the test pattern"};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::make_unique<NoiseTestSource>(name, **window, thread.take(), std::move(stop),
                                           std::move(painted));
}

// Each call takes a fresh seed, so the noise differs from run to run.
base::Result<std::unique_ptr<NoiseTestSource>> openNoiseSource(std::uint32_t width,
                                                               std::uint32_t height) {
  return openNoiseTestSource(width, height, "noise", NoisePainter(noiseSeed()));
}

}  // namespace orvel::helper::live
