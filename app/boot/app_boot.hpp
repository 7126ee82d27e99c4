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
#include "app/update/apk_updater.hpp"
#include "app/update/updater.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/platform/runner_channels.hpp"
#include "app/settings/secure_store.hpp"
#include "app/settings/session_store.hpp"
#include "app/settings/settings_store.hpp"

namespace orvel::ui::shell {
class InputWatch;
class MainWindow;
}  // namespace orvel::ui::shell

namespace orvel::boot {

class AppBoot {
 public:
  // `exeDir` is the folder of the running executable: the helper and the native library are
  // looked for there.
  AppBoot(std::filesystem::path exeDir,
          platform::Environment env = platform::Environment::process());
  ~AppBoot();

  // Names the desktop's session bus for every library before any of them looks for one (main,
  // before the toolkit starts), so that none starts a bus of its own; the start-up says once in
  // the log when there is none.
  static void pinSessionBus();

  QCoro::Task<> run(QStringList args);
  // The window's quit: the controller's shutdown, then the log's flush.
  QCoro::Task<> quit();

  controller::AppController* controller() const { return controller_.get(); }
  ui::shell::MainWindow* window() const { return window_.get(); }
  bool hiddenStart() const { return hidden_; }

 private:
  std::filesystem::path exeDir_;
  platform::Environment env_;
  bool hidden_ = false;
  platform::Capabilities caps_;
  std::filesystem::path dataDir_;
  platform::QtClock clock_;
  std::shared_ptr<native::PttHook> pttHook_;
  std::shared_ptr<stream::HelperLauncher> launcher_;
  std::unique_ptr<settings::SecureStore> secureStore_;
  std::unique_ptr<settings::SettingsStore> settingsStore_;
  std::unique_ptr<settings::SessionStore> sessionStore_;
  std::unique_ptr<QNetworkAccessManager> http_;
  std::shared_ptr<diag::FileDetailedLogStore> detailedStore_;
  diag::DetailedLogsIo detailedLogsIo_;
  std::unique_ptr<QNetworkAccessManager> updaterHttp_;  // the updater's own client
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<update::ApkUpdater> apkUpdater_;
  // the desktop's host services; none without a window
  std::shared_ptr<platform::DesktopHost> host_;
  std::shared_ptr<voice::VoiceKit> voiceKit_;
  std::unique_ptr<ui::shell::InputWatch> inputWatch_;
  // outlives the controller that shows through it
  std::unique_ptr<platform::DesktopNotifier> notifier_;
  // The voice-message player and its clip player outlive the controller that hands them out.
  std::unique_ptr<sound::ClipPlayer> clipPlayer_;
  std::unique_ptr<sound::VoicePlayer> voicePlayer_;
  std::unique_ptr<controller::AppController> controller_;
  std::shared_ptr<native::VoiceNotes> voiceNotes_;
  std::unique_ptr<ui::shell::MainWindow> window_;
  std::shared_ptr<stream::ProbeLoader> probeLoader_;
};

}  // namespace orvel::boot
