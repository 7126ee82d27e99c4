/*
 * Reads pixels of the screen or of one window into a tightly packed image of 4 bytes a pixel. Both
 * entry points end in readArea, which refuses other pixel layouts, tries shared memory first and
 * falls back to a plain GetImage. A window is read from its composite pixmap when there is one,
 * which shows it even where other windows cover it; otherwise the part on the screen is read and
 * placed in a full-size image. Failures come back as an empty optional.
 */
#include "x11/image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvel::x11 {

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
    // Depth and storage size differ: depth 24 usually takes 32 bits a pixel, and it is the storage
    // size that counts here.
    if (formats.data->depth == depth) bpp32 = formats.data->bits_per_pixel == 32;
  }
  const xcb_visualtype_t* v = findVisual(conn, visual);
  return bpp32 && v && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 && v->blue_mask == 0xFF;
}

std::optional<Image> readByShm(const Connection& conn, xcb_drawable_t drawable, std::int16_t x,
                               std::int16_t y, std::uint16_t w, std::uint16_t h) {
  // Widened before multiplying, as 65535 x 65535 x 4 does not fit in 32 bits.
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
  // The attach is not checked on its own: if the server cannot attach, the image request on seg
  // fails as well, no image results, and readArea takes the plain path.
  xcb_shm_attach(c, seg, static_cast<std::uint32_t>(id), 0);
  auto reply = take_reply<xcb_shm_get_image_reply_t>(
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
  // A System V segment outlives the process unless removed, which is why the failed shmat path
  // removes it too.
  shmctl(id, IPC_RMID, nullptr);
  return out;
}

std::optional<Image> readByGetImage(const Connection& conn, xcb_drawable_t drawable, std::int16_t x,
                                    std::int16_t y, std::uint16_t w, std::uint16_t h) {
  auto reply = take_reply<xcb_get_image_reply_t>(
      conn, xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u),
      xcb_get_image_reply);
  if (!reply) return std::nullopt;
  const std::size_t size = std::size_t{w} * h * 4;
  // A short reply is refused, since the copy below reads size bytes.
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

}  // namespace

std::optional<Image> read_screen(const Connection& conn, const Rect& area) {
  const auto clipped = clipToScreen(conn, area);
  // An area that is empty or reaches past a screen edge is refused, not cropped: on a 1920-wide
  // screen, left 1900 and right 2000 clips to right 1920 and so differs. The casts below thus see
  // only coordinates inside the screen.
  if (!clipped || *clipped != area) return std::nullopt;
  const xcb_screen_t& screen = conn.screen();
  return readArea(conn, screen.root, screen.root_depth, screen.root_visual,
                  static_cast<std::int16_t>(area.left), static_cast<std::int16_t>(area.top),
                  static_cast<std::uint16_t>(area.width()),
                  static_cast<std::uint16_t>(area.height()));
}

std::optional<Image> read_window(const Connection& conn, xcb_window_t window) {
  const auto frame = frame_of(conn, window);
  if (!frame) return std::nullopt;
  xcb_connection_t* c = conn.get();
  // Both requests go out before either reply is awaited, so they cost one round trip.
  auto attributesCookie = xcb_get_window_attributes(c, *frame);
  auto geometryCookie = xcb_get_geometry(c, *frame);
  auto attributes = take_reply<xcb_get_window_attributes_reply_t>(conn, attributesCookie,
                                                                  xcb_get_window_attributes_reply);
  auto geometry =
      take_reply<xcb_get_geometry_reply_t>(conn, geometryCookie, xcb_get_geometry_reply);
  if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    return std::nullopt;
  }

  if (conn.hasComposite()) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // Naming the pixmap fails when the frame is not redirected; the checked form waits for that
    // answer before the pixmap is used.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, *frame, pixmap));
    if (!error) {
      // The pixmap holds the border too.
      const std::uint16_t border = geometry->border_width;
      auto image = readArea(conn, pixmap, geometry->depth, attributes->visual, 0, 0,
                            static_cast<std::uint16_t>(geometry->width + 2 * border),
                            static_cast<std::uint16_t>(geometry->height + 2 * border));
      xcb_free_pixmap(c, pixmap);
      if (image) return image;
    }
    std::free(error);
  }

  // Not redirected: what the screen shows of it. A window may only be read where it lies on the
  // screen.
  auto origin = take_reply<xcb_translate_coordinates_reply_t>(
      conn, xcb_translate_coordinates(c, *frame, conn.root(), 0, 0),
      xcb_translate_coordinates_reply);
  if (!origin) return std::nullopt;
  // The border is left out here, as translating 0,0 gives the inside corner. With width 800 and
  // border 2 this path yields 800 columns where the pixmap path yields 804.
  const Rect placed{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
                    origin->dst_y + geometry->height};
  const auto visible = clipToScreen(conn, placed);
  if (!visible) return std::nullopt;
  // Coordinates are relative to the frame: one 800 wide at x -100 has visible left 0, so the read
  // starts at 100 and is 700 wide.
  auto part = readArea(conn, *frame, geometry->depth, attributes->visual,
                       static_cast<std::int16_t>(visible->left - placed.left),
                       static_cast<std::int16_t>(visible->top - placed.top),
                       static_cast<std::uint16_t>(visible->width()),
                       static_cast<std::uint16_t>(visible->height()));
  if (!part) return std::nullopt;
  if (*visible == placed) return part;
  Image whole{geometry->width, geometry->height, {}};
  // Pixels off the screen stay zero, so the result keeps the window's full size and positions in
  // it match the window.
  whole.bgrx.assign(std::size_t{whole.width} * whole.height * 4, 0);
  const std::size_t dx = static_cast<std::size_t>(visible->left - placed.left);
  const std::size_t dy = static_cast<std::size_t>(visible->top - placed.top);
  for (std::uint32_t row = 0; row < part->height; ++row) {
    // Rows are copied singly because the two images can differ in width. For that 800-wide window
    // with nothing cut at the top, row 1 goes to byte (800 + 100) * 4 = 3600 and comes from byte
    // 700 * 4 = 2800.
    std::memcpy(&whole.bgrx[((dy + row) * whole.width + dx) * 4],
                &part->bgrx[std::size_t{row} * part->width * 4], std::size_t{part->width} * 4);
  }
  return whole;
}

}  // namespace orvel::x11
