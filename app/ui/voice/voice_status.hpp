#pragma once

// The rules the voice views share: the call's status line, the number of camera tiles, the rows
// of the tile grid and the camera quality a tile's width asks for.

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/voice/call_controller.hpp"

namespace orvel::ui::voice {

using orvel::voice::CallController;
using orvel::voice::CallPhase;
using orvel::voice::CameraQuality;

// What the status line reads of a call.
struct CallLook {
  CallPhase phase = CallPhase::idle;
  bool reconnecting = false;  // the media room reconnects by itself
  bool micFailed = false;     // the last microphone switch failed
  settings::PttMode mode = settings::PttMode::open;
  bool muted = false;
  bool deafened = false;

  static CallLook of(const CallController& call);
};

inline constexpr const char* kKeyUnavailable = "Your key is unavailable – see Settings";
inline constexpr const char* kMicUnavailable = "Microphone unavailable";

// "" while idle, "Connecting…", "Push to talk: F", ...; `keyUnavailable`: the key watch has a
// reason not to run.
QString voiceStatus(const CallLook& call, const std::optional<std::string>& keyLabel,
                    bool keyUnavailable);
// While muted or deafened the line says so (in red) rather than naming a send mode that sends
// nothing.
inline constexpr const char* kMuted = "Muted";
inline constexpr const char* kDeafened = "Deafened";
// Green: connected, the room not reconnecting, not muted, and neither the key nor the microphone
// missing.
bool statusFine(const CallLook& call, const QString& status);

// The tiles of the video pane: friends' cameras (hidden ones too) and the own camera while it is
// wanted on; 0 while no call runs.
int cameraCount(const CallController& call);

// The tiles cut into rows: one column for one tile, two for up to four, three for more.
template <class T>
std::vector<std::vector<T>> videoGrid(const std::vector<T>& tiles) {
  std::vector<std::vector<T>> rows;
  if (tiles.empty()) return rows;
  const std::size_t columns = tiles.size() == 1 ? 1 : tiles.size() <= 4 ? 2 : 3;
  for (std::size_t i = 0; i < tiles.size(); i += columns)
    rows.emplace_back(tiles.begin() + static_cast<std::ptrdiff_t>(i),
                      tiles.begin() + static_cast<std::ptrdiff_t>(std::min(i + columns, tiles.size())));
  return rows;
}

// Low below 320 logical pixels, medium below 720, high from 720.
CameraQuality qualityForWidth(double width);

}  // namespace orvel::ui::voice
