#pragma once

// The windows and monitors that could be captured, read from the X server in one pass, and the
// executables behind the windows' processes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/x11/connection.hpp"
#include "media/x11/monitor.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::helper::sources {

// The desktop at one moment: every top-level window (top of the stacking order first), the
// active window and the monitors in the server's order.
struct Desktop {
  std::vector<media::x11::WindowFacts> windows;
  std::optional<xcb_window_t> active;
  std::vector<media::x11::Monitor> monitors;
};
Desktop readDesktop(const media::x11::Connection& conn);

struct WindowInfo {
  std::string title;               // as the window has it; "Orvel" for our own windows
  std::optional<std::string> exe;  // lower-cased file name of the process's image
  std::int64_t handle = 0;
  std::uint32_t pid = 0;
  std::int32_t width = 0;  // frame included
  std::int32_t height = 0;
};

struct MonitorInfo {
  std::string title;         // "Display <index + 1>"
  std::uint64_t index = 0;   // place in the list; the primary monitor is 0
  std::uint64_t handle = 0;  // the server's monitor name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refreshRate = 0;  // Hz; 0 when unknown
  bool primary = false;
};

// Windows on the desktop (shown or minimised) that are not tool windows, with a size and a
// process, in stacking order.
std::vector<WindowInfo> listWindows(const Desktop& desktop);
// Primary first, then in the server's order, numbered from 0.
std::vector<MonitorInfo> listMonitors(const Desktop& desktop);

// Both on a connection of their own; empty without a display.
std::vector<WindowInfo> listWindows();
std::vector<MonitorInfo> listMonitors();

// The process's image path, lower-cased; none when it cannot be read.
std::optional<std::string> processImagePath(std::uint32_t pid);
// Its file name only.
std::optional<std::string> processImageName(std::uint32_t pid);

// A title as a window gives it out: at most 511 UTF-16 units.
std::string windowTitleText(const std::string& title);

}  // namespace orvel::helper::sources
