#pragma once

// The viewer window on SDL2 with OpenGL, its controls drawn with Dear ImGui: runs the update
// function over the window's events, the inbox and a 100 ms tick on the calling (main) thread
// until the window closes. The newest decoded picture is drawn as soon as its event is handled;
// the swap does not wait for the display's refresh.

#include <optional>
#include <string>

#include "helper/watch/viewer_inbox.hpp"
#include "helper/watch/viewer_state.hpp"

namespace orvel::helper::watch {

// Runs the window to its end; the toolkit's error text when it could not start.
std::optional<std::string> launchViewer(ViewerState& state, ViewerInbox& inbox);

// Whether a physical point lies on one of the displays.
bool pointOnDisplay(std::int32_t x, std::int32_t y);

}  // namespace orvel::helper::watch
