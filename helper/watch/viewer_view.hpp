#pragma once

// What the viewer window draws over the picture with Dear ImGui, in the app's look: its colours,
// its sans at the app's sizes, its accent on the volume slider. A thin bar at the top (the live
// badge and the time watched, the statistics at the right) and one at the bottom (the hint, the
// sound, fullscreen and stop), the phase's words in the middle. The view changes nothing; its
// controls answer with messages.

#include <vector>

#include "helper/watch/viewer_state.hpp"

namespace orvel::helper::watch {

// Loads the fonts and sets the style; once, after the ImGui context exists.
void setUpViewerLook();

// Builds this frame's controls over a window of `width` × `height` logical pixels. `itemHovered`
// says whether a control has the mouse (a press there is not a press on the picture).
void viewerView(const ViewerState& state, std::vector<ViewerMessage>& out, float width, float height,
                bool& itemHovered);

}  // namespace orvel::helper::watch
