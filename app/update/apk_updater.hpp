#pragma once

// The package updater of phone builds: they cannot replace their own files, so the update
// controller's install downloads the new app package (verified as the desktop download is) and
// hands it to the system's package installer; its check reads the phone manifest. Packages left
// by an earlier run are removed at start, before the first check.

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/platform/package_installer.hpp"
#include "app/update/update_controller.hpp"

namespace orvel::update {

inline constexpr const char* kPhoneManifestPath = "/dl/app/android.json";

// The installer's answer.
enum class ApkInstall { started, allowFirst, failed };
// "started", "allowFirst", "failed"
const char* toString(ApkInstall answer);

// Asks the installer; "started" and "allow" are the answers it knows, anything else (a failing
// call too) is a failure. `read` runs once the installer is done with the file (only after
// "started").
ApkInstall systemApkInstall(platform::PackageInstaller& installer, const std::string& path,
                            std::function<void()> read);

class ApkUpdater {
 public:
  // The update folder defaults to "update" in the system's temporary folder.
  ApkUpdater(QNetworkAccessManager& http, platform::Clock& clock,
             std::shared_ptr<platform::PackageInstaller> installer,
             std::filesystem::path folder = defaultFolder());

  static std::filesystem::path defaultFolder();

  // Deletes the packages left in the update folder; never fails.
  void cleanup();
  // Downloads, verifies and hands over the package; fails with an UpdateException.
  QCoro::Task<> install(AppManifest manifest, UpdateController::Progress progress);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  QNetworkAccessManager& http_;
  platform::Clock& clock_;
  std::shared_ptr<platform::PackageInstaller> installer_;
  std::filesystem::path folder_;
};

// The update controller of a phone build: its check waits for the clean-up, then reads the
// phone manifest of the logged-in server (`server`, none while logged out).
std::shared_ptr<UpdateController> makeApkUpdates(std::shared_ptr<ApkUpdater> updater,
                                                 QNetworkAccessManager& http,
                                                 platform::Clock& clock, std::string clientVersion,
                                                 std::function<std::optional<QUrl>()> server);

}  // namespace orvel::update
