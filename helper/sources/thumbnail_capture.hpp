#pragma once

// Thumbnails of real windows and monitors, read from the X server.

#include <optional>
#include <string>

#include "helper/sources/thumbnail.hpp"
#include "media/x11/connection.hpp"

namespace orvel::helper::sources {

// None for a window that is minimised or not shown, a monitor that is gone, a picture of one
// colour, or any failure on the way.
std::optional<std::string> captureThumbnail(const media::x11::Connection& conn, const ThumbnailJob& job);

// Each worker opens its own connection to the display ($DISPLAY).
ThumbnailCaptureFactory x11ThumbnailCapture();

}  // namespace orvel::helper::sources
