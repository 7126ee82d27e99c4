/*
 * Produces changing pictures on an X server. openTestWindowCapture creates a window and fills it
 * with one colour after another on a new thread, which owns the connection, sends the window id
 * back through a channel and stops on a flag shared with TestWindowSource. driveTestWindow draws a
 * callback's pixels into an existing window on the caller's thread, until its flag is set or the
 * connection fails.
 */
#include "media/test_window_source.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "base/channel.hpp"
#include "base/thread_name.hpp"

namespace orvel::media {

using base::Error;

std::uint32_t testWindowPixel(std::uint32_t n) {
  // The multiplier is odd, so colours repeat only after 2^24 paints. Paint 1 gives 7919 =
  // 0x001EEF, so red is 0xEF, green 0x1E and blue 0, returned as 0xEF1E00.
  const std::uint32_t colorref = (n * 7919u) & 0xFFFFFFu;
  const std::uint32_t r = colorref & 0xFF;
  const std::uint32_t g = (colorref >> 8) & 0xFF;
  const std::uint32_t b = (colorref >> 16) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

TestWindowSource::TestWindowSource(std::uint32_t window, std::shared_ptr<std::atomic<bool>> stop,
                                   std::thread thread)
    : window_(window), stop_(std::move(stop)), thread_(std::move(thread)) {}

TestWindowSource::~TestWindowSource() {
  // The flag must be set before the join, as the paint loop ends on nothing else.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();  // one pass of about 5 ms
}

namespace {

xcb_connection_t* connectTo(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
  // failed connection must still be released.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

}  // namespace

base::Result<std::unique_ptr<TestWindowSource>> openTestWindowCapture(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      const std::string& display) {
  // Shared ownership keeps the flag alive for both the thread and the source object, whichever
  // goes last.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [handleTx, handleRx] = base::makeChannel<std::optional<std::uint32_t>>();
  std::thread thread;
  try {
    thread = std::thread([stop, display, width, height, handle = std::move(handleTx)]() mutable {
      base::nameThisThread("orvel-test-window");
      xcb_connection_t* c = connectTo(display);
      if (!c) {
        // An empty value reports the failed connection at once, so the opener need not wait for
        // its timeout.
        handle.send(std::nullopt);
        return;
      }
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_window_t window = xcb_generate_id(c);
      // Borderless and unmanaged, like a popup.
      const std::uint32_t values[] = {screen->black_pixel, 1};
      // The values must follow the order of the mask bits, background before override-redirect. X
      // refuses a window with a zero side, hence the minimum of 1.
      xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100,
                        static_cast<std::uint16_t>(std::max<std::uint32_t>(width, 1)),
                        static_cast<std::uint16_t>(std::max<std::uint32_t>(height, 1)), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(kTestWindowTitle.size()), kTestWindowTitle.data());
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, window, 0, nullptr);
      xcb_map_window(c, window);
      // The server handles a connection's requests in order, so this reply shows that it has
      // processed the create and map requests. Only then is the id handed out.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      handle.send(window);
      handle.reset();
      for (std::uint32_t n = 0; !stop->load(); ++n) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
        const std::uint32_t colour = testWindowPixel(n);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &all);
        // Requests wait in a client-side buffer; without the flush the new colour might not reach
        // the server during this pass.
        xcb_flush(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      xcb_destroy_window(c, window);
      xcb_flush(c);
      xcb_disconnect(c);
    });
  } catch (const std::system_error& e) {
    return Error{std::string("failed to spawn thread: ") + e.what()};
  }
  auto window = handleRx.recvFor(std::chrono::seconds(5));
  // The outer value is missing when nothing arrived in five seconds, the inner one when the
  // connection failed. Either way the thread must be joined, since destroying a joinable
  // std::thread terminates the program.
  if (!window || !*window) {
    stop->store(true);
    thread.join();
    return Error{window ? "test window: no X server" : "test window handle"};
  }
  // Leaves time for several paint passes before the caller gets the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::make_unique<TestWindowSource>(**window, std::move(stop), std::move(thread));
}

void driveTestWindow(const std::string& display, std::uint32_t window, int width, int height,
                     const std::atomic<bool>& stop, std::atomic<std::uint64_t>& paints,
                     const PaintPixels& paint) {
  // The minimum of 1 also keeps the band division below from dividing by zero.
  const auto w = static_cast<std::uint32_t>(std::max(width, 1));
  const auto h = static_cast<std::uint32_t>(std::max(height, 1));
  xcb_connection_t* c = connectTo(display);
  if (!c) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  std::vector<std::uint32_t> pixels(std::size_t{w} * h, 0);
  // Put in bands that fit one request.
  const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
  const std::uint32_t bandRows = static_cast<std::uint32_t>(std::max<std::size_t>(maxBytes / (std::size_t{w} * 4), 1));
  for (std::uint32_t index = 0; !stop.load(); ++index) {
    const auto began = std::chrono::steady_clock::now();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    // The buffer is not cleared between frames, so the callback finds its previous pixels there.
    paint(pixels.data(), pixels.size(), w, index);
    for (std::uint32_t top = 0; top < h; top += bandRows) {
      const std::uint32_t rows = std::min(bandRows, h - top);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0,
                    screen->root_depth, static_cast<std::uint32_t>(std::size_t{w} * rows * 4),
                    reinterpret_cast<const std::uint8_t*>(pixels.data() + std::size_t{top} * w));
    }
    // Waits until the server has worked through the bands, so paints cannot pile up ahead of it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    paints.fetch_add(1);
    const auto spent = std::chrono::steady_clock::now() - began;
    // Sleeps only for what is left of the 8 ms; a slower pass is followed by the next at once.
    if (spent <= std::chrono::milliseconds(8)) std::this_thread::sleep_for(std::chrono::milliseconds(8) - spent);
    if (xcb_connection_has_error(c)) break;
  }
  xcb_free_gc(c, gc);
  xcb_disconnect(c);
}

}  // namespace orvel::media
