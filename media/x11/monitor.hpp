#pragma once

// The monitors of the desktop, from RandR.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/x11/connection.hpp"
#include "media/x11/window_facts.hpp"

namespace orvel::media::x11 {

// The whole screen stands in for the monitors when RandR cannot list any.
inline constexpr xcb_atom_t kWholeScreenMonitor = XCB_ATOM_NONE;

struct Monitor {
  xcb_atom_t name = kWholeScreenMonitor;  // RandR's monitor name: stable while it exists
  Rect rect;
  bool primary = false;
  std::uint32_t refreshHz = 0;  // of the monitor's first output; 0 when unknown
};

// In the server's order. Never empty while the connection works: without RandR monitors the
// whole screen is one primary monitor.
std::vector<Monitor> monitors(const Connection& conn);

// The monitor with this name as it is now; none when it is gone.
std::optional<Monitor> findMonitor(const Connection& conn, xcb_atom_t name);

// The monitor that shares the most area with `rect`, or else the closest one.
std::optional<Monitor> nearestMonitor(const std::vector<Monitor>& monitors, const Rect& rect);

}  // namespace orvel::media::x11
