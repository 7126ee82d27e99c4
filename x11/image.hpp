#pragma once

// Reading pixels from the server: screen areas and whole windows.

#include <cstdint>
#include <optional>
#include <vector>

#include "x11/connection.hpp"
#include "x11/window_facts.hpp"

namespace orvel::x11 {

// Rows top to bottom without padding, four bytes a pixel: blue, green, red and one that carries
// no meaning.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;
};

// A rectangle of the screen as shown. None when it lies outside the screen or the server's pixel
// layout is not 32-bit true colour.
std::optional<Image> read_screen(const Connection& conn, const Rect& area);

// A top-level window with its frame. Where the window is redirected (a compositing manager runs)
// its own pixmap is read, so covered parts come out right; otherwise the screen shows it, and
// parts off the screen stay black. None when the window is gone or not shown.
std::optional<Image> read_window(const Connection& conn, xcb_window_t window);

}  // namespace orvel::x11
