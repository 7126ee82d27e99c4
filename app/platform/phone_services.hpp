#pragma once

// Services that only phones and headsets have, which shared views call: keeping the screen on,
// system fullscreen, picture-in-picture and the back button. On the desktop they are inert.

#include <QObject>

#include "app/platform/capabilities.hpp"

namespace orvel::platform {

// Keeps the screen on while a stream is watched; the desktop's viewer window has its own guard.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void on() {}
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

// Whether the system back button moves the app to the background instead of closing it.
inline bool backToBackgroundActive(const Capabilities& caps) {
  return caps.backButton;
}

}  // namespace orvel::platform
