#pragma once

// What the desktop knows about its top-level windows: the stacking order, titles, owning
// process ids, window types and states, and rectangles with the window manager's frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/x11/connection.hpp"

namespace orvel::media::x11 {

// Root coordinates; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool empty() const { return left >= right || top >= bottom; }
  bool operator==(const Rect&) const = default;
};

// The first type of _NET_WM_WINDOW_TYPE that we know; `none` when the window names none.
enum class WindowType {
  none,
  normal,
  dialog,
  desktop,
  dock,
  toolbar,
  menu,
  utility,
  splash,
  dropdownMenu,
  popupMenu,
  tooltip,
  notification,
  combo,
  dnd,
};

struct WindowFacts {
  xcb_window_t window = XCB_WINDOW_NONE;
  bool exists = false;    // the server still knew the window when asked
  bool managed = false;   // listed by the window manager as one of its clients
  bool viewable = false;  // mapped, with every ancestor mapped
  bool overrideRedirect = false;
  bool iconic = false;  // minimised: WM_STATE Iconic or _NET_WM_STATE_HIDDEN
  bool fullscreen = false;
  bool skipTaskbar = false;
  WindowType type = WindowType::none;
  std::optional<Rect> rect;  // frame included
  bool decorated = false;    // the window manager draws a frame (title bar or border) around it
  // _NET_WM_PID, or where the window does not say, the process the X server knows behind its
  // client (X-Resource); 0 when neither tells (a client of another machine, say).
  std::uint32_t pid = 0;
  std::string title;  // UTF-8, invalid bytes replaced by U+FFFD

  // The user has it on the desktop: shown, minimised, or kept by the window manager.
  bool shown() const { return exists && (managed || viewable || iconic); }
  // Panels, menus, tooltips, docks and the like, which no task bar lists.
  bool toolWindow() const;
};

// Top-level client windows, top of the stacking order first. With a window manager that
// follows the EWMH its client list is used; without one, the children of the root window.
struct TopLevels {
  std::vector<xcb_window_t> windows;
  bool managed = false;
};
TopLevels topLevelWindows(const Connection& conn);

// Facts for each window, in the same order, asked all at once. `managed` marks windows that came
// from the window manager's client list.
std::vector<WindowFacts> windowFacts(const Connection& conn, std::span<const xcb_window_t> windows,
                                     bool managed);

// The window the user works in (_NET_ACTIVE_WINDOW); none without a window manager that says.
std::optional<xcb_window_t> activeWindow(const Connection& conn);

// The child of the root that holds `window`: its frame under a reparenting window manager, the
// window itself otherwise. None when the window is gone.
std::optional<xcb_window_t> frameOf(const Connection& conn, xcb_window_t window);

// Text of a property in UTF-8: UTF8_STRING as is (invalid bytes replaced by U+FFFD), STRING
// and anything else as Latin-1.
std::string propertyText(const Connection& conn, const Property& property);

}  // namespace orvel::media::x11
