/*
 * Asks the X server for a window's pixels over a connection of its own, reorders them into RGB and
 * has spng write them to a file. The steps run in one blocking pass, and the first that fails
 * returns a sentence naming what went wrong, so the caller can put it straight into a test
 * message. The file is opened only after the picture has arrived in the expected form, so a failed
 * capture leaves an older file at the path as it was. Connection, replies, file and encoder sit in
 * owning pointers, so each early return releases them.
 */
#include "helper/watch/tests/window_shot.hpp"

#include <spng.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace orvel::helper::watch::testing {

namespace {

// xcb hands out replies as malloc'ed blocks that the caller must release with free, not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* value) {
  return Reply<T>(value, &std::free);
}

}  // namespace

std::optional<std::string> saveWindowPng(const std::string& display, std::uint32_t window,
                                         const std::filesystem::path& path) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  // xcb_connect returns an object even when it fails, so the error has to be asked for; a null
  // check would miss it.
  if (xcb_connection_has_error(c.get())) return "no connection to " + display;
  const auto geometry =
      reply(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr));
  if (!geometry) return "no window " + std::to_string(window);
  const std::uint32_t width = geometry->width;
  const std::uint32_t height = geometry->height;
  const auto image = reply(xcb_get_image_reply(
      c.get(),
      xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
      nullptr));
  // X refuses the picture of a window that is not viewable, for example one still unmapped, and
  // the reply is then null.
  if (!image) return "the server gave no picture of the window";
  const auto* pixels = xcb_get_image_data(image.get());
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  // Depth 24 comes as 32-bit BGRx, rows without padding at these widths.
  if (image->depth != 24 || length != std::size_t{width} * height * 4)
    return "a picture of depth " + std::to_string(image->depth) + " and " + std::to_string(length) +
           " bytes for " + std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  // Four source bytes become three. The second pixel has i = 4 and o = 3: bytes 6, 5 and 4 go to
  // rgb 3, 4 and 5, and byte 7 is dropped.
  for (std::size_t i = 0, o = 0; i < length; i += 4, o += 3) {
    rgb[o] = pixels[i + 2];
    rgb[o + 1] = pixels[i + 1];
    rgb[o + 2] = pixels[i];
  }

  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"),
                                                          &std::fclose);
  if (!file) return "cannot write " + path.string();
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!ctx) return "no PNG encoder";
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int error = spng_set_png_file(ctx.get(), file.get());
  if (!error) error = spng_set_ihdr(ctx.get(), &header);
  if (!error)
    error =
        spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (error) return std::string("PNG encoding failed: ") + spng_strerror(error);
  // The encoder goes before the flush, while its file is still open. The flush is checked by hand
  // because an error from fclose in the deleter would be lost, and a full disk would pass for
  // success.
  ctx.reset();
  if (std::fflush(file.get()) != 0) return "cannot write " + path.string();
  return std::nullopt;
}

}  // namespace orvel::helper::watch::testing
