#pragma once

// Reading pixels from the server: screen areas and whole windows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/x11/connection.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::media::x11 {

// Rows top to bottom without padding, four bytes a pixel: blue, green, red and one that carries
// no meaning.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;
};

// A rectangle of the screen as shown. None when it lies outside the screen or the server's pixel
// layout is not 32-bit true colour.
std::optional<Image> readScreen(const Connection& conn, const Rect& area);

// A top-level window with its frame. Where the window is redirected (a compositing manager runs)
// its own pixmap is read. Where it is not, but parts of it are covered or off the screen, it is
// redirected while it is read (with the composite and damage extensions): its program draws it
// whole into the window's own pixmap, which is read once drawn or after `drawLimit`. Otherwise
// the screen shows it; without those extensions hidden parts stay black. None when the window is
// gone or not shown. `note`, when given, says why there is no picture, or why it may be
// incomplete.
inline constexpr std::chrono::milliseconds kWindowDrawLimit{200};
std::optional<Image> readWindow(const Connection& conn, xcb_window_t window,
                                std::chrono::milliseconds drawLimit = kWindowDrawLimit,
                                std::string* note = nullptr);

}  // namespace orvel::media::x11
