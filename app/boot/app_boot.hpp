#pragma once

// The start-up of the app: every long-lived part built in a fixed order, each under its
// capability switch, the controller handed to the window, the probe started, and finally the
// controller's start.

#include <qcoro/qcorotask.h>

#include <QMenu>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QSystemTrayIcon>
#include <filesystem>
#include <memory>

#include "boot/app_controller.hpp"
#include "boot/neighbours.hpp"
#include "platform/app_paths.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/qt_clock.hpp"
#include "settings/secure_store.hpp"
#include "settings/session_store.hpp"
#include "settings/settings_store.hpp"

namespace orvel {

class RootWindow;

// Tells the controller of the user's key and pointer input and of the main window hiding and
// showing, for the app-input idle source.
class InputWatch : public QObject {
 public:
  InputWatch(AppController& controller, QObject& window)
      : controller_(controller), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppController& controller_;
  QObject& window_;
};

class AppBoot {
 public:
  // `exeDir` is the folder of the running executable: the helper and the native library are
  // looked for there.
  AppBoot(std::filesystem::path exeDir, Environment env = Environment::process());
  ~AppBoot();

  QCoro::Task<> run(QStringList args);
  // The window's quit: the controller's shutdown, then the log's flush.
  QCoro::Task<> quit();

  AppController* controller() const { return controller_.get(); }
  RootWindow* window() const { return window_.get(); }
  bool hiddenStart() const { return hidden_; }

 private:
  std::filesystem::path exeDir_;
  Environment env_;
  bool hidden_ = false;
  Capabilities caps_;
  std::filesystem::path dataDir_;
  QtClock clock_;
  std::shared_ptr<PttHook> pttHook_;
  std::shared_ptr<HelperLauncher> launcher_;
  std::unique_ptr<SecureStore> secureStore_;
  std::unique_ptr<SettingsStore> settingsStore_;
  std::unique_ptr<SessionStore> sessionStore_;
  std::unique_ptr<QNetworkAccessManager> http_;
  DetailedLogsIo detailedLogsIo_;
  std::shared_ptr<VoiceKit> voiceKit_;
  std::unique_ptr<InputWatch> inputWatch_;
  std::unique_ptr<DesktopNotifier> notifier_;  // outlives the controller that shows through it
  std::unique_ptr<AppController> controller_;
  std::shared_ptr<VoiceNotes> voiceNotes_;
  std::unique_ptr<RootWindow> window_;
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::shared_ptr<ProbeLoader> probeLoader_;
};

// "stream probe: encoders (h264), decoders (h264, av1)"
std::string probeLine(const proto::Probe& probe);

}  // namespace orvel
