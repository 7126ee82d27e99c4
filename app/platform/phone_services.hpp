#pragma once

// Services that only phones and headsets have, which shared views call: keeping the screen on,
// system fullscreen, picture-in-picture and the back button. On the desktop they are inert; the
// phone and headset builds here keep the screen on through the session's screen saver.

#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/platform/capabilities.hpp"

namespace orvel::platform {

// Keeps the screen on while a stream is watched; the desktop's viewer window has its own guard.
// `off` gives up what `on` took.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void on() {}
  virtual void off() {}
};

// The session's screen saver held off over D-Bus (org.freedesktop.ScreenSaver) between `on` and
// `off`; without the service a warning, and the screen may go dark.
class ScreenSaverKeepAwake final : public KeepAwake {
 public:
  ~ScreenSaverKeepAwake() override { off(); }
  void on() override;
  void off() override;
  bool held() const { return cookie_.has_value(); }

 private:
  std::optional<std::uint32_t> cookie_;
};

// System fullscreen for the in-app viewer: never entered on the desktop.
class Fullscreen : public QObject {
  Q_OBJECT
 public:
  bool active() const { return active_; }
  virtual void enter() {}
  virtual void exit() {}

 signals:
  void changes(bool active);

 protected:
  bool active_ = false;
};

// Picture-in-picture: the "none" kind, never active.
class PictureInPicture : public QObject {
  Q_OBJECT
 public:
  bool active() const { return false; }

 signals:
  void changed(bool active);
};

// The phone-only services the shared views reach.
struct PhoneServices {
  std::shared_ptr<KeepAwake> keepAwake = std::make_shared<KeepAwake>();
  std::shared_ptr<Fullscreen> fullscreen = std::make_shared<Fullscreen>();
};

// Whether the system back button moves the app to the background instead of closing it.
inline bool backToBackgroundActive(const Capabilities& caps) {
  return caps.backButton;
}

}  // namespace orvel::platform
