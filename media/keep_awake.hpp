#pragma once

// Keeps the display on while a stream is watched: the guard acquires once and releases when
// watching stops or the guard goes. Here the display is kept on by asking the desktop's screen
// saver (org.freedesktop.ScreenSaver on the session bus) to hold off; ORVEL_NO_KEEP_AWAKE=1
// turns the guard off.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/session_bus.hpp"

namespace orvel::media {

inline constexpr std::string_view kAwakeTarget = "orvel_client::viewer::awake";

struct KeepAwakeHooks {
  std::function<void()> acquire;
  std::function<void()> release;
};

// False only when ORVEL_NO_KEEP_AWAKE, trimmed, is "1".
bool keepAwakeEnabled();

class KeepAwake {
 public:
  KeepAwake(KeepAwakeHooks hooks, std::string_view reason, bool enabled = keepAwakeEnabled());
  ~KeepAwake() { setKeepAwake(false); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  void setKeepAwake(bool active);
  bool held() const { return held_; }

 private:
  KeepAwakeHooks hooks_;
  std::string reason_;
  bool enabled_;
  bool held_ = false;
};

// The session bus the desktop announces, named for every library of the process (the viewer's
// SDL opens it too) before any thread runs.
using base::pinSessionBusAddress;
using base::sessionBusAddress;

// Inhibit and UnInhibit on the session bus's screen saver, each waiting two seconds at most. A
// failed inhibit logs a warning and the guard still counts as held.
KeepAwakeHooks screenSaverHooks();

}  // namespace orvel::media
