#include "media/x11/image.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvel::media::x11 {

namespace {

const xcb_visualtype_t* findVisual(const Connection& conn, xcb_visualid_t id) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&conn.screen()); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == id) return visuals.data;
    }
  }
  return nullptr;
}

// Z-pixmap data of this depth and visual comes as blue, green, red, x bytes: 32 bits a pixel,
// least significant byte first, the usual true-colour masks.
bool isBgrx(const Connection& conn, std::uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    if (formats.data->depth == depth) bpp32 = formats.data->bits_per_pixel == 32;
  }
  const xcb_visualtype_t* v = findVisual(conn, visual);
  return bpp32 && v && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
}

std::optional<Image> readByShm(const Connection& conn, xcb_drawable_t drawable, std::int16_t x,
                               std::int16_t y, std::uint16_t w, std::uint16_t h) {
  const std::size_t size = std::size_t{w} * h * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  xcb_connection_t* c = conn.get();
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, static_cast<std::uint32_t>(id), 0);
  auto reply = takeReply<xcb_shm_get_image_reply_t>(
      conn, xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      xcb_shm_get_image_reply);
  xcb_shm_detach(c, seg);
  std::optional<Image> out;
  if (reply && reply->size >= size) {
    Image image{w, h, {}};
    image.bgrx.assign(static_cast<const std::uint8_t*>(addr),
                      static_cast<const std::uint8_t*>(addr) + size);
    out = std::move(image);
  }
  // The detach must reach the server before the segment goes.
  conn.sync();
  shmdt(addr);
  shmctl(id, IPC_RMID, nullptr);
  return out;
}

std::optional<Image> readByGetImage(const Connection& conn, xcb_drawable_t drawable, std::int16_t x,
                                    std::int16_t y, std::uint16_t w, std::uint16_t h) {
  auto reply = takeReply<xcb_get_image_reply_t>(
      conn, xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u),
      xcb_get_image_reply);
  if (!reply) return std::nullopt;
  const std::size_t size = std::size_t{w} * h * 4;
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  return Image{w, h, std::vector<std::uint8_t>(data, data + size)};
}

std::optional<Image> readArea(const Connection& conn, xcb_drawable_t drawable, std::uint8_t depth,
                              xcb_visualid_t visual, std::int16_t x, std::int16_t y,
                              std::uint16_t w, std::uint16_t h) {
  if (w == 0 || h == 0 || !isBgrx(conn, depth, visual)) return std::nullopt;
  if (conn.hasShm()) {
    if (auto image = readByShm(conn, drawable, x, y, w, h)) return image;
  }
  return readByGetImage(conn, drawable, x, y, w, h);
}

std::optional<Rect> clipToScreen(const Connection& conn, const Rect& r) {
  Rect out{std::max(r.left, 0), std::max(r.top, 0),
           std::min<std::int32_t>(r.right, conn.screen().width_in_pixels),
           std::min<std::int32_t>(r.bottom, conn.screen().height_in_pixels)};
  if (out.empty()) return std::nullopt;
  return out;
}

// The pixmap a redirected window is drawn into, read whole (its border included). None when the
// window is not redirected.
std::optional<Image> readOwnPixmap(const Connection& conn, xcb_window_t frame,
                                   const xcb_get_geometry_reply_t& geometry,
                                   xcb_visualid_t visual) {
  xcb_connection_t* c = conn.get();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame, pixmap));
  if (error) {
    std::free(error);
    return std::nullopt;
  }
  const std::uint16_t border = geometry.border_width;
  auto image = readArea(conn, pixmap, geometry.depth, visual, 0, 0,
                        static_cast<std::uint16_t>(geometry.width + 2 * border),
                        static_cast<std::uint16_t>(geometry.height + 2 * border));
  xcb_free_pixmap(c, pixmap);
  return image;
}

// Whether all of `frame` shows on the screen: inside it, and no shown window above it that
// overlaps it. Shapes are not looked at: a shaped window above counts as its rectangle.
bool wholeOnScreen(const Connection& conn, xcb_window_t frame, const Rect& placed) {
  const auto onScreen = clipToScreen(conn, placed);
  if (!onScreen || *onScreen != placed) return false;
  xcb_connection_t* c = conn.get();
  auto tree =
      takeReply<xcb_query_tree_reply_t>(conn, xcb_query_tree(c, conn.root()), xcb_query_tree_reply);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom first
  const int count = xcb_query_tree_children_length(tree.get());
  const auto self = std::find(children, children + count, frame);
  if (self == children + count) return false;
  struct Above {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Above> above;
  for (const xcb_window_t* w = self + 1; w < children + count; ++w) {
    above.push_back({xcb_get_window_attributes(c, *w), xcb_get_geometry(c, *w)});
  }
  bool covered = false;
  for (const Above& a : above) {
    auto attributes = takeReply<xcb_get_window_attributes_reply_t>(conn, a.attributes,
                                                                   xcb_get_window_attributes_reply);
    auto geometry = takeReply<xcb_get_geometry_reply_t>(conn, a.geometry, xcb_get_geometry_reply);
    if (covered || !attributes || !geometry) continue;  // every reply is still read
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      continue;
    }
    const std::int32_t border = geometry->border_width;
    const Rect r{geometry->x, geometry->y, geometry->x + geometry->width + 2 * border,
                 geometry->y + geometry->height + 2 * border};
    covered = r.left < placed.right && placed.left < r.right && r.top < placed.bottom &&
              placed.top < r.bottom;
  }
  return !covered;
}

// Waits until the program of a redirected window has drawn what the redirection exposed: the
// first drawing reported after the redirection, then a short quiet spell, so that a picture
// drawn in several requests is read whole. False when nothing was drawn within `limit`.
bool waitForDrawing(const Connection& conn, xcb_damage_damage_t damage,
                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kQuiet{25};
  xcb_connection_t* c = conn.get();
  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> quietUntil;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const auto type = event->response_type & 0x7F;
      if (type == conn.damageFirstEvent() + XCB_DAMAGE_NOTIFY &&
          reinterpret_cast<xcb_damage_notify_event_t*>(event)->damage == damage) {
        quietUntil = Clock::now() + kQuiet;
        // Re-arms the report for the next drawing.
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
        xcb_flush(c);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return false;
    const auto now = Clock::now();
    if (quietUntil && now >= *quietUntil) return true;
    if (now >= deadline) return quietUntil.has_value();
    const auto until = quietUntil ? std::min(*quietUntil, deadline) : deadline;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&fd, 1,
         static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  }
}

// A window nothing draws off the screen, read while it is redirected: its program is told to draw
// what was covered or off the screen into the window's own pixmap, and it is read from there
// once drawn. The redirection is undone before returning.
std::optional<Image> readRedirected(const Connection& conn, xcb_window_t frame,
                                    const xcb_get_geometry_reply_t& geometry, xcb_visualid_t visual,
                                    std::chrono::milliseconds limit, std::string* note) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_composite_redirect_window_checked(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (error) {
    std::free(error);
    if (note) *note = "the window could not be redirected";
    return std::nullopt;
  }
  // Made after the redirection, so that only the program's own drawing is reported, not the
  // server clearing what the redirection exposed.
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, frame, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  conn.sync();
  if (!waitForDrawing(conn, damage, limit) && note) {
    *note = "its program did not draw it within " + std::to_string(limit.count()) + " ms";
  }
  auto image = readOwnPixmap(conn, frame, geometry, visual);
  xcb_damage_destroy(c, damage);
  xcb_composite_unredirect_window(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c);
  return image;
}

}  // namespace

std::optional<Image> readScreen(const Connection& conn, const Rect& area) {
  const auto clipped = clipToScreen(conn, area);
  if (!clipped || *clipped != area) return std::nullopt;
  const xcb_screen_t& screen = conn.screen();
  return readArea(conn, screen.root, screen.root_depth, screen.root_visual,
                  static_cast<std::int16_t>(area.left), static_cast<std::int16_t>(area.top),
                  static_cast<std::uint16_t>(area.width()),
                  static_cast<std::uint16_t>(area.height()));
}

std::optional<Image> readWindow(const Connection& conn, xcb_window_t window,
                                std::chrono::milliseconds drawLimit, std::string* note) {
  const auto say = [&](std::string text) {
    if (note) *note = std::move(text);
  };
  const auto frame = frameOf(conn, window);
  if (!frame) {
    say("the window is gone");
    return std::nullopt;
  }
  xcb_connection_t* c = conn.get();
  auto attributesCookie = xcb_get_window_attributes(c, *frame);
  auto geometryCookie = xcb_get_geometry(c, *frame);
  auto originCookie = xcb_translate_coordinates(c, *frame, conn.root(), 0, 0);
  auto attributes = takeReply<xcb_get_window_attributes_reply_t>(conn, attributesCookie,
                                                                 xcb_get_window_attributes_reply);
  auto geometry = takeReply<xcb_get_geometry_reply_t>(conn, geometryCookie, xcb_get_geometry_reply);
  auto origin = takeReply<xcb_translate_coordinates_reply_t>(conn, originCookie,
                                                             xcb_translate_coordinates_reply);
  if (!attributes || !geometry || !origin) {
    say("the window is gone");
    return std::nullopt;
  }
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    say("the window is not shown");
    return std::nullopt;
  }
  const Rect placed{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                    origin->dst_y + geometry->height};

  if (conn.hasComposite()) {
    // Drawn off the screen already (a compositing manager runs): its own pixmap is whole.
    if (auto image = readOwnPixmap(conn, *frame, *geometry, attributes->visual)) return image;
    // Covered or partly off the screen with nothing drawing it off the screen: the screen
    // does not hold what is hidden, so the window is redirected while it is read.
    if (conn.hasDamage() && !wholeOnScreen(conn, *frame, placed)) {
      if (auto image =
              readRedirected(conn, *frame, *geometry, attributes->visual, drawLimit, note)) {
        return image;
      }
    }
  }

  // What the screen shows of it. A window may only be read where it lies on the screen.
  const auto visible = clipToScreen(conn, placed);
  if (!visible) {
    say("the window is off the screen");
    return std::nullopt;
  }
  auto part = readArea(conn, *frame, geometry->depth, attributes->visual,
                       static_cast<std::int16_t>(visible->left - placed.left),
                       static_cast<std::int16_t>(visible->top - placed.top),
                       static_cast<std::uint16_t>(visible->width()),
                       static_cast<std::uint16_t>(visible->height()));
  if (!part) {
    say("the window's pixels could not be read");
    return std::nullopt;
  }
  if (*visible == placed) return part;
  Image whole{geometry->width, geometry->height, {}};
  whole.bgrx.assign(std::size_t{whole.width} * whole.height * 4, 0);
  const std::size_t dx = static_cast<std::size_t>(visible->left - placed.left);
  const std::size_t dy = static_cast<std::size_t>(visible->top - placed.top);
  for (std::uint32_t row = 0; row < part->height; ++row) {
    std::memcpy(&whole.bgrx[((dy + row) * whole.width + dx) * 4],
                &part->bgrx[std::size_t{row} * part->width * 4], std::size_t{part->width} * 4);
  }
  return whole;
}

}  // namespace orvel::media::x11
