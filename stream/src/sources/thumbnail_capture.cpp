/*
 * Captures a window or a monitor over X11 and returns it as a small PNG. capture_thumbnail picks
 * the path by job kind; both paths check the geometry, work out the small size, read the pixels
 * and pass them to shrinkAndEncode. Each failure along the way gives null, so the entry simply
 * goes without a picture.
 */
#include "sources/thumbnail_capture.hpp"

#include <libyuv/scale_argb.h>

#include <memory>

#include "x11/image.hpp"
#include "x11/monitor.hpp"
#include "x11/window_facts.hpp"

namespace orvel::stream {

namespace {

// Area-averaging, so that thin lines still show in the small picture.
std::optional<std::string> shrinkAndEncode(const x11::Image& image, std::uint32_t tw,
                                           std::uint32_t th) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  // tw is widened first so that the product is computed in size_t, not in 32 bits.
  std::vector<std::uint8_t> small(std::size_t{tw} * th * 4);
  // libyuv's ARGB is stored as B, G, R, A in memory, which fits the bgrx pixels without a
  // conversion. Strides are in bytes, hence the factor 4.
  if (libyuv::ARGBScale(image.bgrx.data(), static_cast<int>(image.width * 4),
                        static_cast<int>(image.width), static_cast<int>(image.height), small.data(),
                        static_cast<int>(tw * 4), static_cast<int>(tw), static_cast<int>(th),
                        libyuv::kFilterBox) != 0) {
    return std::nullopt;
  }
  return encode_thumbnail_png(tw, th, small);
}

std::optional<std::string> monitorThumbnail(const x11::Connection& conn, xcb_atom_t handle) {
  const auto monitor = x11::find_monitor(conn, handle);
  if (!monitor || monitor->rect.width() <= 0 || monitor->rect.height() <= 0) return std::nullopt;
  // The size must be known to be positive here, as the casts would turn a negative one into a huge
  // number.
  const auto [tw, th] = thumbnail_size(static_cast<std::uint32_t>(monitor->rect.width()),
                                       static_cast<std::uint32_t>(monitor->rect.height()));
  const auto image = x11::read_screen(conn, monitor->rect);
  if (!image) return std::nullopt;
  return shrinkAndEncode(*image, tw, th);
}

std::optional<std::string> windowThumbnail(const x11::Connection& conn, xcb_window_t window) {
  const xcb_window_t ids[] = {window};
  const auto facts = x11::window_facts(conn, ids, false);
  // Refers into facts, which therefore has to outlive it.
  const x11::WindowFacts& f = facts.front();
  // A minimised or hidden window has nothing to show; don't spend the budget on it.
  if (!f.exists || !f.viewable || f.iconic || !f.rect) return std::nullopt;
  if (f.rect->width() <= 0 || f.rect->height() <= 0) return std::nullopt;
  // Taken from the rect read above; if the window is resized before its pixels are read, the image
  // is still scaled to this size.
  const auto [tw, th] = thumbnail_size(static_cast<std::uint32_t>(f.rect->width()),
                                       static_cast<std::uint32_t>(f.rect->height()));
  const auto image = x11::read_window(conn, window);
  if (!image) return std::nullopt;
  return shrinkAndEncode(*image, tw, th);
}

}  // namespace

std::optional<std::string> capture_thumbnail(const x11::Connection& conn, const ThumbnailJob& job) {
  const auto handle = static_cast<std::uint32_t>(job.handle);
  // X ids have 32 bits. A wider handle is refused, since cutting it down could name another
  // window: 0x100000001 would become 1.
  if (handle != job.handle) return std::nullopt;
  return job.kind == ThumbnailKind::monitor ? monitorThumbnail(conn, handle)
                                            : windowThumbnail(conn, handle);
}

// Each call of the factory opens a connection of its own, and the capture it returns shares
// ownership, so the connection lives as long as the capture does. A null capture means that no
// connection could be opened.
ThumbnailCaptureFactory x11_thumbnail_capture() {
  return []() -> ThumbnailCapture {
    std::shared_ptr<x11::Connection> conn = x11::Connection::open();
    if (!conn) return nullptr;
    return [conn](const ThumbnailJob& job) { return capture_thumbnail(*conn, job); };
  };
}

}  // namespace orvel::stream
