#pragma once

// The services of the app's host: flashing the taskbar button, the overlay icon, the end of the
// session and the screen lock, foreground rights for helper windows, and (on phones) permissions
// and device facts. Plain interfaces with the methods and answers of the host's channels
// "orvel/session", "orvel/app" and "orvel/permissions", and the small wrappers that never let a
// host failure stop the app.

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {

// Whether the host blocks the system's own voice-capture processing, and how often it refused it.
struct VoiceDsp {
  bool blocked = false;
  std::int64_t refusals = 0;
  // {"blocked": ..., "refusals": ...}
  std::string toJson() const;
  friend bool operator==(const VoiceDsp&, const VoiceDsp&) = default;
};

// 32 × 32 straight RGBA pixels and their accessible label.
struct OverlayIcon {
  std::vector<std::uint8_t> rgba;
  int size = 32;
  std::string label;
};

// "orvel/session", app to host. A failure of the host is thrown.
class SessionChannel {
 public:
  virtual ~SessionChannel() = default;
  virtual void flash() = 0;
  virtual void quitting() = 0;
  virtual void overlay(std::optional<OverlayIcon> icon) = 0;
  virtual std::optional<VoiceDsp> voiceDsp() = 0;
  // None counts as false.
  virtual std::optional<bool> allowForeground(std::int64_t pid) = 0;
};

// "orvel/session", host to app.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual void endSession(bool closeApp) = 0;
  virtual void screenLock(bool locked) = 0;
};

// "orvel/app": phones and headsets.
class AppChannel {
 public:
  virtual ~AppChannel() = default;
  virtual void moveToBack() = 0;
  virtual std::string deviceMaker() = 0;
  // "started", "allow", or anything else for a failure.
  virtual std::string installApk(const std::string& path) = 0;
};

// "orvel/permissions": phones. None counts as allowed.
class PermissionsChannel {
 public:
  virtual ~PermissionsChannel() = default;
  virtual std::optional<bool> microphone(bool bluetooth) = 0;
  virtual std::optional<bool> camera() = 0;
};

// The desktop host: the window owner gives it the taskbar flash and the overlay; the screen lock
// comes from the session's screen saver over D-Bus. What only phones have answers neutrally: no
// background to move to, no device maker, no packages, every permission granted.
class DesktopHost final : public QObject,
                          public SessionChannel,
                          public AppChannel,
                          public PermissionsChannel {
  Q_OBJECT
 public:
  DesktopHost();

  std::function<void()> onFlash;
  std::function<void(std::optional<OverlayIcon>)> onOverlay;
  void setHandler(SessionHandler* handler) { handler_ = handler; }

  void flash() override;
  void quitting() override {}
  void overlay(std::optional<OverlayIcon> icon) override;
  // The voice path here is our own capture chain: there is no system processing to block.
  std::optional<VoiceDsp> voiceDsp() override { return std::nullopt; }
  // X11 lets any program raise its window.
  std::optional<bool> allowForeground(std::int64_t) override { return true; }

  void moveToBack() override {}
  std::string deviceMaker() override { return {}; }
  std::string installApk(const std::string&) override { return "unsupported"; }

  std::optional<bool> microphone(bool) override { return true; }
  std::optional<bool> camera() override { return true; }

 private slots:
  void screenSaverActive(bool active);

 private:
  SessionHandler* handler_ = nullptr;
};

// None for any reply that is not a report, a missing host or a failure of the call.
std::optional<VoiceDsp> readVoiceDsp(SessionChannel* session);
// Logged on "voice" each time a call's media room comes up.
void logVoiceDsp(SessionChannel* session);
bool askMicPermission(PermissionsChannel& permissions, bool bluetooth = false);
bool askCameraPermission(PermissionsChannel& permissions);
// "oculus" or "meta" in any letter case.
bool runsOnMetaHeadset(AppChannel& app);
void moveAppToBack(AppChannel& app);

}  // namespace orvel::platform
