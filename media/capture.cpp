/*
 * Captures a window or monitor of an X server as BGRA pictures and sends them into a channel.
 * startWindowCapture checks the server, selects events and builds the texture pool on the caller's
 * thread, then starts a capture thread, whose loop turns X events into a dirty flag and reads a
 * picture when the pace allows; windows also get a watch thread. The threads share the stop flag,
 * and an eventfd and a condition variable wake them. close() has to join both before it frees
 * anything on the X connection.
 */
#include "media/capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "media/capture_fit.hpp"
#include "media/capture_pool.hpp"
#include "media/capture_watch.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::media {

void CaptureStats::noteArrival(std::uint64_t delay_us) {
  arrived.fetch_add(1);
  delay_sum_us.fetch_add(delay_us);
  std::uint64_t seen = delay_max_us.load();
  // A failed exchange reloads `seen`, so the loop ends either when this value is stored or when
  // another thread has stored one at least as large.
  while (delay_us > seen && !delay_max_us.compare_exchange_weak(seen, delay_us)) {
  }
}

// Turns 100 ns units into microseconds, so a difference of 25 gives 2. A clock that was set back
// gives 0 instead of wrapping to a huge number.
std::uint64_t arrivalDelayUs(std::int64_t time, std::int64_t now) {
  return now > time ? static_cast<std::uint64_t>(now - time) / 10 : 0;
}

// In 100 ns units: 60 pictures a second give 166,666, and 0 stands for no limit.
std::int64_t minUpdateInterval(std::uint32_t max_rate) {
  return max_rate == 0 ? 0 : 10'000'000 / static_cast<std::int64_t>(max_rate);
}

// With a spacing of 166,666 and a previous slot at 1,000,000, a picture at 1,010,000 puts the next
// slot at 1,164,062, counted from the slot and not from the late picture. After a pause, at
// 1,500,000, the second term wins with 1,583,333, so missed slots are not caught up in a burst.
std::int64_t nextPictureAllowed(std::int64_t previous, std::int64_t at, std::int64_t spacing) {
  // A picture that came a little late does not push the next one later: a source that paints
  // at the rate gets every picture through. The pace runs a sixty-fourth faster than the rate,
  // so that a source painting at the rate drifts out of waiting for it instead of waiting the
  // same part of a frame for good.
  return std::max(previous + spacing - spacing / 64, at + spacing / 2);
}

namespace {

using x11::Connection;
using x11::takeReply;

std::string xError(const xcb_generic_error_t* error) {
  return "X error " + std::to_string(error ? error->error_code : 0);
}

// Z-pixmap data of the root's depth must be 32 bits a pixel, least significant byte first, in
// blue, green, red order.
bool serverHasBgrx(const Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    if (formats.data->depth == conn.screen().root_depth) {
      bpp32 = formats.data->bits_per_pixel == 32;
    }
  }
  for (auto depths = xcb_screen_allowed_depths_iterator(&conn.screen()); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == conn.screen().root_visual) {
        return bpp32 && visuals.data->red_mask == 0xFF0000 && visuals.data->green_mask == 0xFF00 &&
               visuals.data->blue_mask == 0xFF;
      }
    }
  }
  return false;
}

// Also has to be true before firstEvent is called, which uses the extension data without a null
// check.
bool extensionPresent(const Connection& conn, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn.get(), extension);
  return data && data->present;
}

std::uint8_t firstEvent(const Connection& conn, xcb_extension_t* extension) {
  return xcb_get_extension_data(conn.get(), extension)->first_event;
}

// Premultiplied ARGB of the pointer over BGRA pixels.
void blendCursor(BgraTexture& texture, const xcb_xfixes_get_cursor_image_reply_t& cursor,
                 std::int32_t left, std::int32_t top, ContentSize area) {
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    const std::int32_t y = top + static_cast<std::int32_t>(cy);
    if (y < 0 || y >= static_cast<std::int32_t>(area.height)) continue;
    std::uint8_t* row = texture.pixels.data() + std::size_t(y) * texture.stride;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const std::int32_t x = left + static_cast<std::int32_t>(cx);
      if (x < 0 || x >= static_cast<std::int32_t>(area.width)) continue;
      const std::uint32_t p = image[std::size_t{cy} * cursor.width + cx];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + std::size_t(x) * 4;
      // The pointer's colours are already multiplied by alpha, so only the pixel below is scaled:
      // at alpha 128 a blue of 128 over 100 gives 128 + 100 * 127 / 255 = 177. The cap guards
      // against a colour larger than its alpha, and the fourth byte is left alone.
      const std::uint32_t keep = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xFF) + d[0] * keep / 255));
      d[1] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * keep / 255));
      d[2] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * keep / 255));
    }
  }
}

}  // namespace

// How long a new size must hold before the pool takes it (100 ns units).
constexpr std::int64_t kPoolSettle = 2'500'000;

// Everything the two threads work on. After the start the source state, the pool and the
// connection belong to the capture thread alone, so they have no lock; close() touches them again
// only after joining it.
struct WindowCapture::Impl {
  // Set up on the caller's thread, then owned by the capture thread.
  std::unique_ptr<Connection> conn;
  CaptureTarget target;
  std::string display;
  // What width() and height() report for the whole capture; a later change of size shows only in
  // the frames.
  ContentSize startSize;
  // Least time between pictures in 100 ns units; 0 when the caller set no rate.
  std::int64_t interval = 0;
  CapturePool pool;
  std::optional<ShmSegment> scratch;
  bool shmWanted = false;
  // A size the content has had since `settlingSince` and the pool is to follow once it holds.
  std::optional<ContentSize> settling;
  std::int64_t settlingSince = 0;
  bool hasDamage = false;
  bool hasXfixes = false;
  std::uint8_t damageEvent = 0;
  std::uint8_t randrEvent = 0;
  std::uint8_t xfixesEvent = 0;
  xcb_damage_damage_t damage = 0;

  // The source as it is now.
  xcb_pixmap_t pixmap = 0;  // the window's off-screen picture while it is shown
  bool viewable = true;
  bool gone = false;
  ContentSize content;
  std::uint16_t border = 0;
  x11::Rect monitorRect;
  // None until the first query, so the first position counts as a move.
  std::optional<std::pair<std::int16_t, std::int16_t>> lastPointer;

  base::Sender<CapturedFrame> frames;
  base::Sender<CaptureClosed> events;
  base::Sender<CaptureClosed> watchEvents;  // the watch thread's own
  std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();

  // Set under watchMutex for the watch thread's sake; the capture thread reads it without the
  // lock.
  std::atomic<bool> stop{false};
  std::atomic<bool> cursor{false};
  // An eventfd that interrupts the capture thread's wait; it is closed in the destructor, once the
  // threads are gone.
  int wake = -1;
  std::mutex watchMutex;
  std::condition_variable watchWake;
  std::thread captureThread;
  std::thread watchThread;
  // A plain bool, so close() must not run on two threads at once.
  bool closed = false;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  xcb_connection_t* c() const { return conn->get(); }

  // A window gets a new off-screen pixmap when it is shown or resized, and the old name keeps
  // showing the old picture, so this has to be called again after both. The checked request waits
  // for the server's answer; on an error pixmap is 0 and source() turns to the window itself.
  void nameWindowPixmap() {
    if (pixmap) xcb_free_pixmap(c(), pixmap);
    pixmap = xcb_generate_id(c());
    xcb_generic_error_t* error =
        xcb_request_check(c(), xcb_composite_name_window_pixmap_checked(c(), target.id, pixmap));
    if (error) {
      // Not shown, or not redirected after all: read the window as the screen shows it.
      std::free(error);
      pixmap = 0;
    }
  }

  // `gone` makes the notice go out once, however many events report the end, and also stops the
  // reading in run().
  void sendClosed() {
    if (gone) return;
    gone = true;
    events.send(CaptureClosed{});
  }

  // Id 0 means the whole X screen. False means the monitor is no longer listed, with the old
  // rectangle left in place.
  bool refreshMonitor() {
    if (target.id == 0) {
      monitorRect = {0, 0, conn->screen().width_in_pixels, conn->screen().height_in_pixels};
    } else {
      const auto monitor = x11::findMonitor(*conn, target.id);
      if (!monitor) return false;
      monitorRect = monitor->rect;
    }
    // A negative extent would turn into a huge unsigned size, so it becomes 0.
    content = {static_cast<std::uint32_t>(std::max(monitorRect.width(), 0)),
               static_cast<std::uint32_t>(std::max(monitorRect.height(), 0))};
    return true;
  }

  // Returns true when the source changed and a new picture is due.
  bool handleEvent(xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    const std::uint8_t type = event->response_type & 0x7F;
    if (hasDamage && type == damageEvent + XCB_DAMAGE_NOTIFY) {
      // Damage is reported once, when it goes from empty to non-empty. Without emptying it here no
      // further report would come and the picture would freeze.
      xcb_damage_subtract(c(), damage, XCB_NONE, XCB_NONE);
      return true;
    }
    // A new pointer shape matters only while the pointer is drawn into the pictures.
    if (hasXfixes && type == xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) return cursor.load();
    if (target.kind == CaptureTarget::Kind::monitor) {
      if (randrEvent && (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                         type == randrEvent + XCB_RANDR_NOTIFY)) {
        // The loop checks `gone` before reading, so returning true for a lost monitor does not
        // lead to a picture.
        if (!refreshMonitor()) sendClosed();
        return true;
      }
      return false;
    }
    switch (type) {
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == target.id) {
          sendClosed();
        }
        return false;
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (e->window != target.id) return false;
        const ContentSize size{e->width, e->height};
        // A mere move changes neither size nor border and keeps the pixmap; a changed border
        // counts because source() uses it as an offset.
        if (size != content || e->border_width != border) {
          content = size;
          border = e->border_width;
          if (viewable) nameWindowPixmap();
        }
        return true;
      }
      case XCB_MAP_NOTIFY:
        viewable = true;
        nameWindowPixmap();
        return true;
      case XCB_UNMAP_NOTIFY:
        // A hidden window has no picture to read, so the pixmap is given up and the loop pauses
        // until the window is shown again.
        viewable = false;
        if (pixmap) xcb_free_pixmap(c(), pixmap);
        pixmap = 0;
        return false;
      default:
        return false;
    }
  }

  // When the pool is to take the content's size (100 ns units); none while they agree.
  std::optional<std::int64_t> poolFollowsAt(std::int64_t now) {
    const ContentSize wanted = poolSizeFor(content);
    if (wanted.width == 0 || wanted == pool.size()) {
      settling.reset();
      return std::nullopt;
    }
    // Each different size restarts the clock, so during a drag the pool stays as it is. A size
    // first seen at 0 ms and changed at 100 ms is followed at 350 ms, and going back to the pool's
    // size cancels the change.
    if (settling != wanted) {
      settling = wanted;
      settlingSince = now;
    }
    return settlingSince + kPoolSettle;
  }

  void followContent() {
    // Needs `settling` to be set; run() calls this only after poolFollowsAt has returned a time,
    // which guarantees it.
    const ContentSize size = *settling;
    base::logEvent(base::LogLevel::info, kCaptureLogTarget, "capture: the source has a new size",
                   {{"width", size.width},
                    {"height", size.height},
                    {"was_width", pool.size().width},
                    {"was_height", pool.size().height}});
    pool.detach(*conn);
    pool = CapturePool::make(*conn, size, shmWanted);
    settling.reset();
  }

  // Where the source's pixels are read from, and at which offset.
  std::tuple<xcb_drawable_t, std::int16_t, std::int16_t> source() const {
    if (target.kind == CaptureTarget::Kind::monitor) {
      return {conn->root(), static_cast<std::int16_t>(monitorRect.left),
              static_cast<std::int16_t>(monitorRect.top)};
    }
    if (pixmap) {
      // The pixmap includes the window's border, so the content starts that far in on both axes;
      // read from the window itself, it starts at 0, 0.
      return {pixmap, static_cast<std::int16_t>(border), static_cast<std::int16_t>(border)};
    }
    return {target.id, 0, 0};
  }

  // Reads `content` into the texture; gives the area it covers, none when the read failed.
  std::optional<ContentSize> read(BgraTexture& texture, std::size_t index) {
    const auto [drawable, x, y] = source();
    // X coordinates are signed 16-bit numbers, so a side is cut at 32,767.
    const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(content.width, 0x7FFF));
    const auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(content.height, 0x7FFF));
    const ContentSize size{w, h};
    if (w == 0 || h == 0) return std::nullopt;
    if (pool.shared()) {
      // When the content has exactly the pool's size the server writes straight into the texture's
      // own segment. Otherwise the pixels land in the scratch segment and are fitted into the
      // texture from there.
      const bool direct = size == pool.size();
      const std::size_t bytes = std::size_t{w} * h * 4;
      // The scratch segment is replaced only when it is too small, so a shrinking window reuses
      // it. 1920 by 1080 needs 8,294,400 bytes.
      if (!direct && (!scratch || scratch->memory->size < bytes)) {
        if (scratch) xcb_shm_detach(c(), scratch->seg);
        scratch = attachSegment(*conn, bytes);
        if (!scratch) return std::nullopt;
      }
      const ShmSegment& into = direct ? pool.segment(index) : *scratch;
      auto reply = takeReply<xcb_shm_get_image_reply_t>(
          *conn,
          xcb_shm_get_image(c(), drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg,
                            0),
          xcb_shm_get_image_reply);
      if (!reply) return std::nullopt;
      if (direct) return size;
      return fitIntoTexture(static_cast<const std::uint8_t*>(into.memory->address),
                            std::size_t{w} * 4, size, texture);
    }
    auto reply = takeReply<xcb_get_image_reply_t>(
        *conn, xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u),
        xcb_get_image_reply);
    if (!reply) return std::nullopt;
    // The fit reads h rows of w * 4 bytes, so a shorter reply has to be turned away first.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) <
        std::size_t{w} * h * 4) {
      return std::nullopt;
    }
    return fitIntoTexture(xcb_get_image_data(reply.get()), std::size_t{w} * 4, size, texture);
  }

  // Draws the pointer into a picture already read. If a query fails, the picture simply goes out
  // without it.
  void drawPointer(BgraTexture& texture, ContentSize area) {
    auto image = takeReply<xcb_xfixes_get_cursor_image_reply_t>(
        *conn, xcb_xfixes_get_cursor_image(c()), xcb_xfixes_get_cursor_image_reply);
    if (!image) return;
    std::int32_t originX = monitorRect.left;
    std::int32_t originY = monitorRect.top;
    if (target.kind == CaptureTarget::Kind::window) {
      auto origin = takeReply<xcb_translate_coordinates_reply_t>(
          *conn, xcb_translate_coordinates(c(), target.id, conn->root(), 0, 0),
          xcb_translate_coordinates_reply);
      if (!origin) return;
      originX = origin->dst_x;
      originY = origin->dst_y;
    }
    // The image's top left corner is the pointer less its hot spot and the source's origin: 500 -
    // 4 - 100 = 396.
    std::int64_t left = std::int64_t{image->x} - image->xhot - originX;
    std::int64_t top = std::int64_t{image->y} - image->yhot - originY;
    // When the content was fitted, the position is scaled with it, so 396 in a width of 1920
    // becomes 198 in 960. The pointer's image keeps its own size.
    if (area != content && content.width > 0 && content.height > 0) {
      left = left * area.width / content.width;
      top = top * area.height / content.height;
    }
    blendCursor(texture, *image, static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                area);
  }

  // One picture: read, count, offer.
  void takePicture() {
    std::size_t index = 0;
    auto texture = pool.freeTexture(index);
    if (!texture) return;  // the owner holds every buffer: nothing to write into
    // Taken before the read, so the recorded delay covers reading the pixels and drawing the
    // pointer.
    const std::int64_t time = systemTime100ns();
    const auto area = read(*texture, index);
    if (!area) return;
    if (cursor.load() && hasXfixes) drawPointer(*texture, *area);
    stats->noteArrival(arrivalDelayUs(time, systemTime100ns()));
    // Content fitted into textures of another size (until the pool follows it) is sent with
    // its black border: a stream whose size changed with every picture of a drag would reopen
    // its encoder as often.
    CapturedFrame frame{texture, time, texture->width, texture->height};
    texture.reset();
    // noteArrival has already counted the picture, so arrived less delivered is the number of
    // pictures the channel did not take.
    if (frames.trySend(frame) == base::SendResult::sent) stats->delivered.fetch_add(1);
  }

  bool pointerMoved() {
    auto pointer = takeReply<xcb_query_pointer_reply_t>(
        *conn, xcb_query_pointer(c(), conn->root()), xcb_query_pointer_reply);
    if (!pointer) return false;
    const std::pair<std::int16_t, std::int16_t> at{pointer->root_x, pointer->root_y};
    const bool moved = lastPointer != at;
    lastPointer = at;
    return moved;
  }

  void run() {
    base::nameThisThread("orvel-capture");
    // Without damage reports the source is read at the asked rate, 60 a second at most.
    const std::int64_t spacing = interval > 0 ? interval : (hasDamage ? 0 : minUpdateInterval(60));
    constexpr std::int64_t kPointerPoll = 160'000;  // 16 ms
    bool dirty = true;
    std::int64_t nextAllowed = 0;
    while (!stop.load()) {
      const bool pointer = cursor.load() && hasXfixes;
      // Without damage reports every round wants a picture, as nothing tells whether the source
      // changed.
      const bool wanted = (dirty || !hasDamage) && viewable && !gone;
      int timeout = 100;
      const std::int64_t now = systemTime100ns();
      const auto follow = poolFollowsAt(now);
      if (wanted || pointer || follow) {
        // The wait is the shortest of the next slot, the pointer poll and the pool's change of
        // size; with none of them pending the loop still wakes every 100 ms.
        std::int64_t wait = wanted ? std::max<std::int64_t>(nextAllowed - now, 0) : kPointerPoll;
        if (pointer) wait = std::min(wait, kPointerPoll);
        if (follow) wait = std::min(wait, std::max<std::int64_t>(*follow - now, 0));
        // Rounded up to whole milliseconds, so 166,666 becomes 17. Rounding down would wake the
        // loop early and make it spin with a timeout of 0 until the time is due.
        timeout = static_cast<int>(std::min<std::int64_t>((wait + 9'999) / 10'000, 100));
      }
      // The pointer's query and the reads take events off the socket while they wait for their
      // replies; a plain poll would sleep through those and lose the picture they announce.
      const auto woken = x11::waitForEvents(*conn, wake, std::chrono::milliseconds(timeout),
                                            [&](xcb_generic_event_t* event) {
                                              if (handleEvent(event)) dirty = true;
                                            });
      if (woken.failed) break;
      if (woken.other) {
        std::uint64_t value = 0;
        // Empties the eventfd's counter; otherwise each later wait would return at once.
        [[maybe_unused]] auto n = ::read(wake, &value, sizeof value);
      }
      if (xcb_connection_has_error(c())) {
        // The X server is gone, and every source with it.
        sendClosed();
        // Stays until close() so that the frame channel, which ends with this thread, does not end
        // on its own before the owner stops the capture.
        while (!stop.load()) {
          pollfd w{wake, POLLIN, 0};
          poll(&w, 1, 100);
        }
        break;
      }
      if (stop.load()) break;
      if (pointer && pointerMoved()) dirty = true;
      const std::int64_t at = systemTime100ns();
      // Asked again because the events just handled may have changed the content's size or
      // restarted its clock.
      if (const auto due = poolFollowsAt(at); due && *due <= at) {
        followContent();
        dirty = true;
      }
      if (!(dirty || !hasDamage) || gone || !viewable) continue;
      // `dirty` stays set here, so a change that comes too early is delayed to the next slot and
      // not lost.
      if (at < nextAllowed) continue;
      // Cleared before the read, so a change reported while takePicture waits for its replies
      // marks the next picture.
      dirty = false;
      nextAllowed = nextPictureAllowed(nextAllowed, at, spacing);
      takePicture();
    }
    // The owner's frame channel ends with this thread.
    frames.reset();
  }

  void watch() {
    base::nameThisThread("orvel-capture-watch");
    // This thread has a connection of its own and does not touch the capture thread's; if it
    // cannot be opened, the window is reported as gone.
    auto watchConn = Connection::open(display.empty() ? nullptr : display.c_str());
    CaptureWatchHooks hooks{
        .look =
            [&] {
              if (!watchConn) return WatchedWindow::gone;
              return lookAtCapturedWindow(*watchConn, target.id);
            },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep =
            [&](std::chrono::milliseconds period) {
              std::unique_lock lock(watchMutex);
              // The predicate ends the sleep as soon as stop is set, so close() does not have to
              // wait out the period.
              watchWake.wait_for(lock, period, [&] { return stop.load(); });
            }};
    watchCapturedWindow(hooks, stop, watchEvents);
    watchEvents.reset();
  }

  // Ends both threads and then frees what they used. The joins come first because the capture
  // thread uses the pool, the scratch segment and the connection until its last round.
  void close() {
    if (closed) return;
    closed = true;
    {
      // Setting stop under the lock keeps it from falling between the watch thread's check and its
      // sleep, where the notification would be missed.
      std::lock_guard lock(watchMutex);
      stop.store(true);
    }
    watchWake.notify_all();
    if (wake >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    if (captureThread.joinable()) captureThread.join();
    if (watchThread.joinable()) watchThread.join();
    frames.reset();
    events.reset();
    watchEvents.reset();
    // On a broken connection there is nothing to free, as the server drops a client's resources
    // when the client is gone.
    if (conn && !xcb_connection_has_error(c())) {
      pool.detach(*conn);
      if (scratch) xcb_shm_detach(c(), scratch->seg);
      if (damage) xcb_damage_destroy(c(), damage);
      if (pixmap) xcb_free_pixmap(c(), pixmap);
      if (target.kind == CaptureTarget::Kind::window) {
        xcb_composite_unredirect_window(c(), target.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      }
      xcb_flush(c());
    }
  }
};

WindowCapture::WindowCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowCapture::~WindowCapture() {
  impl_->close();
}

std::uint32_t WindowCapture::width() const {
  return impl_->startSize.width;
}
std::uint32_t WindowCapture::height() const {
  return impl_->startSize.height;
}
const std::shared_ptr<CaptureStats>& WindowCapture::stats() const {
  return impl_->stats;
}

// Takes effect on the capture thread's next round; false means the server cannot supply the
// pointer's image and nothing was changed.
bool WindowCapture::setCursorCapture(bool on) {
  if (!impl_->hasXfixes) return false;
  impl_->cursor.store(on);
  return true;
}

void WindowCapture::closeCaptureSession() {
  impl_->close();
}

// Sets everything up before the first thread starts, so up to that point an error only has to
// return and let the destructors clean up.
Result<std::unique_ptr<WindowCapture>> startWindowCapture(const CaptureTarget& target,
                                                          std::uint32_t max_rate,
                                                          base::Sender<CapturedFrame> frames,
                                                          base::Sender<CaptureClosed> events,
                                                          const CaptureOptions& options) {
  auto impl = std::make_unique<WindowCapture::Impl>();
  impl->target = target;
  impl->display = options.display;
  impl->interval = minUpdateInterval(max_rate);
  impl->conn = Connection::open(options.display.empty() ? nullptr : options.display.c_str());
  if (!impl->conn) return Error{"xcb_connect: no X server answers"};
  Connection& conn = *impl->conn;
  xcb_connection_t* c = conn.get();
  if (!serverHasBgrx(conn)) {
    return Error{"pixel layout: the X server does not hand out 32-bit BGRX pixels"};
  }

  // Extensions: damage tells when to read, XFixes draws the pointer; without damage the
  // source is read at the asked rate.
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  // Both extensions are asked about before either answer is needed, which saves a round trip.
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  if (extensionPresent(conn, &xcb_xfixes_id)) {
    // The protocol wants the version agreed before other XFixes requests are made; the same holds
    // for damage below.
    auto version = takeReply<xcb_xfixes_query_version_reply_t>(
        conn, xcb_xfixes_query_version(c, 4, 0), xcb_xfixes_query_version_reply);
    impl->hasXfixes = version && version->major_version >= 2;
    impl->xfixesEvent = firstEvent(conn, &xcb_xfixes_id);
  }
  if (extensionPresent(conn, &xcb_damage_id)) {
    auto version = takeReply<xcb_damage_query_version_reply_t>(
        conn, xcb_damage_query_version(c, 1, 1), xcb_damage_query_version_reply);
    impl->hasDamage = version != nullptr;
    impl->damageEvent = firstEvent(conn, &xcb_damage_id);
  }

  xcb_drawable_t watched = conn.root();
  if (target.kind == CaptureTarget::Kind::window) {
    xcb_generic_error_t* error = nullptr;
    x11::Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, target.id), &error));
    if (!geometry) {
      // A wrong window id is the likely cause and gets a plain text; other errors keep their X
      // error code.
      const std::string text = "GetGeometry: " + (error && error->error_code == XCB_DRAWABLE
                                                      ? std::string("no such window")
                                                      : xError(error));
      std::free(error);
      return Error{text};
    }
    impl->content = {geometry->width, geometry->height};
    impl->border = geometry->border_width;
    auto attributes = takeReply<xcb_get_window_attributes_reply_t>(
        conn, xcb_get_window_attributes(c, target.id), xcb_get_window_attributes_reply);
    impl->viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // Structure changes tell of size, showing, hiding and the end of the window.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, target.id, XCB_CW_EVENT_MASK, &mask);
    if (conn.hasComposite()) {
      // Off-screen, the window keeps all of its picture, also where others cover it.
      xcb_generic_error_t* redirect = xcb_request_check(
          c, xcb_composite_redirect_window_checked(c, target.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      // Not fatal: if no pixmap can be named either, source() reads from the window directly.
      if (redirect) {
        base::logEvent(base::LogLevel::debug, kCaptureLogTarget,
                       "window not redirected; it is read as the screen shows it",
                       {{"error", xError(redirect)}});
        std::free(redirect);
      }
      if (impl->viewable) impl->nameWindowPixmap();
    }
    watched = target.id;
  } else {
    if (!impl->refreshMonitor()) return Error{"CreateForMonitor: no such monitor"};
    if (extensionPresent(conn, &xcb_randr_id)) {
      // Also serves as the sign that RandR is present, since handleEvent skips these events while
      // it is 0.
      impl->randrEvent = firstEvent(conn, &xcb_randr_id);
      xcb_randr_select_input(c, conn.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
  }
  // The pool's size for the content, not the raw size, so that the caller is told what the first
  // frames will measure.
  impl->startSize = poolSizeFor(impl->content);
  if (impl->startSize.width == 0 || impl->startSize.height == 0) {
    return Error{"item size: the source has no area"};
  }

  if (impl->hasDamage) {
    impl->damage = xcb_generate_id(c);
    xcb_damage_create(c, impl->damage, watched, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  }
  if (impl->hasXfixes) {
    // Selected even while the pointer is off, because setCursorCapture can turn it on at any time.
    xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }

  impl->shmWanted = conn.hasShm();
  impl->pool = CapturePool::make(conn, impl->startSize, impl->shmWanted);
  conn.sync();

  // The counter keeps a wake-up written before the thread waits, and the non-blocking mode lets
  // the loop drain it without getting stuck.
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Error{"eventfd: " + std::string(std::strerror(errno))};
  impl->frames = std::move(frames);
  impl->events = std::move(events);
  // The copy is made before any thread runs, so each thread sends through its own sender.
  if (target.kind == CaptureTarget::Kind::window) impl->watchEvents = impl->events;

  // The object stays at this address when the unique_ptr moves into WindowCapture, and close()
  // joins the threads before it is freed, so the pointer is valid for as long as they run.
  WindowCapture::Impl* raw = impl.get();
  try {
    impl->captureThread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error{"capture thread: " + std::string(e.what())};
  }
  if (target.kind == CaptureTarget::Kind::window) {
    try {
      impl->watchThread = std::thread([raw] { raw->watch(); });
    } catch (const std::system_error& e) {
      // The capture thread is already running, and destroying a joinable std::thread would end the
      // process, so it is stopped and joined first.
      impl->close();
      return Error{"capture watchdog thread: " + std::string(e.what())};
    }
  }
  return std::make_unique<WindowCapture>(std::move(impl));
}

// Opens a connection just for this question and answers with the monitor's name; when no monitor
// is marked primary, the first in the list is taken.
Result<CaptureTarget> primaryScreen() {
  const auto conn = Connection::open(nullptr);
  if (!conn) return base::Error{"no display to capture"};
  const auto all = x11::monitors(*conn);
  if (all.empty()) return base::Error{"the display lists no screen"};
  const auto primary = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.primary; });
  return CaptureTarget::monitor((primary != all.end() ? *primary : all.front()).name);
}

}  // namespace orvel::media
