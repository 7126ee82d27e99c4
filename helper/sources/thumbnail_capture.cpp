/*
 * Turns a job into thumbnail text by reading the window or monitor from the X server at the moment
 * the job runs. captureThumbnail narrows the handle and picks one of two paths; each checks that
 * there is something to show, reads the pixels and passes them to shrinkAndEncode. These steps
 * report a failure through noThumbnail, which logs the reason and gives none. x11ThumbnailCapture
 * binds it all to a connection for each worker.
 */
#include "helper/sources/thumbnail_capture.hpp"

#include <memory>
#include <string_view>

#include "base/log.hpp"
#include "media/x11/image.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::helper::sources {

namespace {

constexpr const char* kTarget = "orvel_stream::thumbnail";

// A thumbnail left out is no failure of the list; the reason helps whoever wonders why.
std::nullopt_t noThumbnail(const ThumbnailJob& job, std::string_view reason) {
  base::logEvent(base::LogLevel::debug, kTarget, "no thumbnail",
                 {{"source", std::string(job.kind == ThumbnailKind::window ? "w:" : "monitor ") +
                                 std::to_string(job.handle)},
                  {"reason", reason}});
  return std::nullopt;
}

// Area-averaging, so that thin lines still show in the small picture. (libyuv's box filter
// truncates at ratios that are no whole number: a window came out two levels dark.)
std::optional<std::string> shrinkAndEncode(const ThumbnailJob& job, const media::x11::Image& image,
                                           std::uint32_t tw, std::uint32_t th,
                                           const std::string& note) {
  if (image.width == 0 || image.height == 0) return noThumbnail(job, "the picture is empty");
  // shrinkPicture would answer a short buffer with a black picture, which would then be logged as
  // one of one colour.
  if (image.bgrx.size() < std::size_t{image.width} * image.height * 4) {
    return noThumbnail(job, "the picture could not be scaled");
  }
  const auto small = shrinkPicture(image.bgrx, image.width, image.height, tw, th);
  // encodeThumbnailPng tests this as well, but its empty answer does not say why; tested here, the
  // log can name the cause and add what readWindow noted.
  if (isUniformPicture(small)) {
    return noThumbnail(job, note.empty() ? "the picture is of one colour"
                                         : "the picture is of one colour; " + note);
  }
  auto png = encodeThumbnailPng(tw, th, small);
  if (!png) return noThumbnail(job, "the picture could not be encoded");
  return png;
}

std::optional<std::string> monitorThumbnail(const media::x11::Connection& conn, const ThumbnailJob& job,
                                            xcb_atom_t handle) {
  const auto monitor = media::x11::findMonitor(conn, handle);
  if (!monitor) return noThumbnail(job, "the monitor is gone");
  // Must come before the casts below, which would turn a negative side into a huge unsigned one.
  if (monitor->rect.width() <= 0 || monitor->rect.height() <= 0) {
    return noThumbnail(job, "the monitor has no size");
  }
  const auto [tw, th] = thumbnailSize(static_cast<std::uint32_t>(monitor->rect.width()),
                                      static_cast<std::uint32_t>(monitor->rect.height()));
  const auto image = media::x11::readScreen(conn, monitor->rect);
  if (!image) return noThumbnail(job, "the screen could not be read");
  return shrinkAndEncode(job, *image, tw, th, {});
}

std::optional<std::string> windowThumbnail(const media::x11::Connection& conn, const ThumbnailJob& job,
                                           xcb_window_t window) {
  const xcb_window_t ids[] = {window};
  const auto facts = media::x11::windowFacts(conn, ids, false);
  const media::x11::WindowFacts& f = facts.front();
  // A minimised or hidden window has nothing to show; don't spend the budget on it.
  if (!f.exists) return noThumbnail(job, "the window is gone");
  // Tested before viewable, so that a window both minimised and not shown is logged as minimised.
  if (f.iconic) return noThumbnail(job, "the window is minimised");
  if (!f.viewable) return noThumbnail(job, "the window is not shown");
  if (!f.rect || f.rect->width() <= 0 || f.rect->height() <= 0) {
    return noThumbnail(job, "the window has no size");
  }
  const auto [tw, th] = thumbnailSize(static_cast<std::uint32_t>(f.rect->width()),
                                      static_cast<std::uint32_t>(f.rect->height()));
  std::string note;
  const auto image = media::x11::readWindow(conn, window, media::x11::kWindowDrawLimit, &note);
  if (!image) return noThumbnail(job, note.empty() ? "the window could not be read" : note);
  return shrinkAndEncode(job, *image, tw, th, note);
}

}  // namespace

std::optional<std::string> captureThumbnail(const media::x11::Connection& conn, const ThumbnailJob& job) {
  const auto handle = static_cast<std::uint32_t>(job.handle);
  // X ids have 32 bits. Without this test a handle such as 0x100000001 would be cut to 1 and name
  // another window.
  if (handle != job.handle) return noThumbnail(job, "the handle is no X window or monitor");
  return job.kind == ThumbnailKind::monitor ? monitorThumbnail(conn, job, handle)
                                            : windowThumbnail(conn, job, handle);
}

ThumbnailCaptureFactory x11ThumbnailCapture() {
  return []() -> ThumbnailCapture {
    // Opened when the factory is called, so on the worker's own thread. std::function needs a
    // closure it can copy, hence the shared_ptr; the connection lasts until the last copy is gone.
    std::shared_ptr<media::x11::Connection> conn = media::x11::Connection::open();
    // The empty function makes the worker answer with none and call the factory again at its next
    // job.
    if (!conn) return nullptr;
    return [conn](const ThumbnailJob& job) { return captureThumbnail(*conn, job); };
  };
}

}  // namespace orvel::helper::sources
