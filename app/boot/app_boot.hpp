#pragma once

// The start-up of the app: every long-lived part built in a fixed order, each under its
// capability switch, the controller handed to the window, the probe started, and finally the
// controller's start.

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QStringList>
#include <filesystem>
#include <memory>

#include "app/controller/app_controller.hpp"
#include "app/controller/neighbours.hpp"
#include "app/diag/detailed_log_store.hpp"
#include "app/update/updater.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/platform/runner_channels.hpp"
#include "app/settings/secure_store.hpp"
#include "app/settings/session_store.hpp"
#include "app/settings/settings_store.hpp"

namespace orvel {

namespace ui {
class InputWatch;
class MainWindow;
}  // namespace ui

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
  ui::MainWindow* window() const { return window_.get(); }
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
  std::shared_ptr<diag::FileDetailedLogStore> detailedStore_;
  DetailedLogsIo detailedLogsIo_;
  std::unique_ptr<QNetworkAccessManager> updaterHttp_;  // the updater's own client
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<DesktopHost> host_;  // the desktop's host services; none without a window
  std::shared_ptr<VoiceKit> voiceKit_;
  std::unique_ptr<ui::InputWatch> inputWatch_;
  std::unique_ptr<DesktopNotifier> notifier_;  // outlives the controller that shows through it
  // The voice-message player and its clip player outlive the controller that hands them out.
  std::unique_ptr<sound::ClipPlayer> clipPlayer_;
  std::unique_ptr<sound::VoicePlayer> voicePlayer_;
  std::unique_ptr<AppController> controller_;
  std::shared_ptr<VoiceNotes> voiceNotes_;
  std::unique_ptr<ui::MainWindow> window_;
  std::shared_ptr<ProbeLoader> probeLoader_;
};

}  // namespace orvel
