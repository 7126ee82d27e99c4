#pragma once

// A top-level window found by its title on a private X server, and rectangles of it read back as
// the server holds them (the viewer draws through Mesa's software GL, whose swaps land there).
// Each reader has a connection of its own, so that readers on several threads do not wait for
// each other's replies.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::bench {

class WindowPixels {
 public:
  // 0x00RRGGBB, rows top to bottom.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  };

  // Looks for the window for up to `wait`.
  WindowPixels(const std::string& display, const std::string& title,
               std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      window_ = find(title);
      if (window_ != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
  }
  ~WindowPixels() { xcb_disconnect(c_); }
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  bool found() const { return window_ != 0; }

  // The window's inner size; none once it is gone.
  std::optional<std::pair<int, int>> size() const {
    auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
    if (!geometry) return std::nullopt;
    const std::pair<int, int> out{geometry->width, geometry->height};
    std::free(geometry);
    return out;
  }

  // A rectangle of the window (24-bit true colour, four bytes a pixel); none when unreadable.
  std::optional<Picture> read(int x, int y, int width, int height) const {
    if (width <= 0 || height <= 0) return std::nullopt;
    auto* image = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    if (!image) return std::nullopt;
    Picture out{width, height, {}};
    const auto* bytes = xcb_get_image_data(image);
    const auto n = static_cast<std::size_t>(xcb_get_image_data_length(image));
    if (n >= static_cast<std::size_t>(width) * height * 4) {
      out.pixels.resize(static_cast<std::size_t>(width) * height);
      for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        out.pixels[i] = (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 1]} << 8) |
                        bytes[4 * i];
      }
    }
    std::free(image);
    if (out.pixels.empty()) return std::nullopt;
    return out;
  }

 private:
  xcb_window_t find(const std::string& title) const {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* utf8 = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "UTF8_STRING"), nullptr);
    auto* name = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 12, "_NET_WM_NAME"), nullptr);
    xcb_window_t found = 0;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr);
    if (tree && utf8 && name) {
      const auto* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* p = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, children[i], name->atom, utf8->atom, 0, 256), nullptr);
        if (p) {
          const std::string text(static_cast<const char*>(xcb_get_property_value(p)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(p)));
          if (text == title) found = children[i];
          std::free(p);
        }
      }
    }
    std::free(tree);
    std::free(utf8);
    std::free(name);
    return found;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

}  // namespace orvel::bench
