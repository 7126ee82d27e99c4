#pragma once

// What the desktop says about the user: time since the last input anywhere, the program in
// front, and the game being played. Each call runs on the library's worker thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper/sources/game_detection.hpp"

namespace orvel::media::x11 {
class Connection;
}

namespace orvel::native {

class DesktopFacts {
 public:
  DesktopFacts();
  ~DesktopFacts();

  // Milliseconds since the last key or pointer input in the X session; none without a display
  // or its screen-saver extension.
  std::optional<std::uint64_t> inputIdleMillis();
  // The file name of the executable behind the active window; "" when nothing tells.
  std::string foregroundProcessName();
  // The game being played now, by the helper's game detection.
  std::optional<std::string> activitySample();

 private:
  // The connection, opened again after the server went away.
  media::x11::Connection* connection();

  std::unique_ptr<media::x11::Connection> conn_;
  std::optional<helper::sources::GameDetection> lastGame_;
};

// The file name of a process's executable, as it is (no case change); none when unreadable.
std::optional<std::string> executableName(std::uint32_t pid);

}  // namespace orvel::native
