/*
 * Downloads an update package, hands it to the system's installer and removes it again.
 * makeApkUpdates() clears old packages first, then gives an UpdateController two functions: one
 * fetches the manifest from the current server, the other runs ApkUpdater::install(). The
 * installer's text answer becomes an ApkInstall value, and one other than started ends in an
 * UpdateException whose message is written for the user.
 */
#include "app/update/apk_updater.hpp"

#include <QDir>
#include <system_error>

#include "app/log/logging.hpp"
#include "app/update/update_exception.hpp"
#include "app/update/updater.hpp"

namespace orvel::update {

namespace fs = std::filesystem;

namespace {

const log::Logger& updateLog() {
  static const log::Logger log("update");
  return log;
}

void removeFile(const fs::path& file) {
  // A missing file is no error for fs::remove. Failures are logged and end here, since this also
  // runs as the installer's callback and a leftover file must not turn an install into a failure.
  try {
    fs::remove(file);
  } catch (const std::exception& error) {
    updateLog().fine("apk not deleted: " + log::errorTypeName(error));
  }
}

}  // namespace

const char* toString(ApkInstall answer) {
  switch (answer) {
    case ApkInstall::started:
      return "started";
    case ApkInstall::allowFirst:
      return "allowFirst";
    case ApkInstall::failed:
      return "failed";
  }
  return "failed";
}

ApkInstall systemApkInstall(platform::PackageInstaller& installer, const std::string& path,
                            std::function<void()> read) {
  try {
    const std::string answer = installer.installApk(path, std::move(read));
    // An answer other than these two falls through to failed, as does an exception.
    if (answer == "started") return ApkInstall::started;
    if (answer == "allow") return ApkInstall::allowFirst;
  } catch (const std::exception& error) {
    updateLog().warning("apk install not started: " + log::errorTypeName(error));
  }
  return ApkInstall::failed;
}

ApkUpdater::ApkUpdater(QNetworkAccessManager& http, platform::Clock& clock,
                       std::shared_ptr<platform::PackageInstaller> installer, fs::path folder)
    : http_(http), clock_(clock), installer_(std::move(installer)), folder_(std::move(folder)) {}

fs::path ApkUpdater::defaultFolder() {
  return fs::path(QDir::tempPath().toStdString()) / "update";
}

void ApkUpdater::cleanup() {
  // With an error code exists() does not throw; a folder that cannot be looked at counts as
  // absent.
  std::error_code error;
  if (!fs::exists(folder_, error)) return;
  try {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.is_regular_file() && entry.path().extension() == ".apk") removeFile(entry.path());
    }
  } catch (const std::exception& failure) {
    updateLog().fine("apk cleanup: " + log::errorTypeName(failure));
  }
}

// Both arguments come by value, so they live in the coroutine's frame while the download is
// awaited.
QCoro::Task<> ApkUpdater::install(AppManifest manifest, UpdateController::Progress progress) {
  Updater updater(http_, clock_, folder_, {}, nullptr, 0);
  const std::string name = "orvel-" + manifest.version + ".apk";
  auto downloading = updater.download(manifest, folder_, std::move(progress), name);
  const fs::path file = co_await std::move(downloading);
  // The installer reads the package after its answer: it is deleted once it has been read, not
  // before (the clean-up at the next start takes one that was never read).
  const ApkInstall answer =
      systemApkInstall(*installer_, file.string(), [file] { removeFile(file); });
  // No install was started that would still need the file, so it goes at once. A retry after
  // allowFirst therefore downloads the package again.
  if (answer != ApkInstall::started) removeFile(file);
  updateLog().info("apk " + manifest.version + ": " + toString(answer));
  if (answer == ApkInstall::allowFirst)
    throw UpdateException(
        "Allow Orvel to install apps in the screen that opened, then press Retry.");
  if (answer == ApkInstall::failed) throw UpdateException("The update could not be installed.");
}

std::shared_ptr<UpdateController> makeApkUpdates(std::shared_ptr<ApkUpdater> updater,
                                                 QNetworkAccessManager& http,
                                                 platform::Clock& clock, std::string clientVersion,
                                                 std::function<std::optional<QUrl>()> server) {
  updater->cleanup();
  return std::make_shared<UpdateController>(
      std::move(clientVersion),
      [http = &http, clock = &clock,
       server = std::move(server)]() -> QCoro::Task<std::optional<AppManifest>> {
        // The address is asked for at each check, so a change of server takes effect at the next
        // one; without an address there is no manifest.
        const std::optional<QUrl> address = server();
        if (!address) co_return std::nullopt;
        auto fetching =
            fetchManifest(*http, *clock, *address, QString::fromLatin1(kPhoneManifestPath));
        co_return co_await std::move(fetching);
      },
      [updater](AppManifest manifest, UpdateController::Progress progress) {
        // The captured pointer keeps the updater alive for as long as the controller holds this
        // function.
        return updater->install(std::move(manifest), std::move(progress));
      },
      clock);
}

}  // namespace orvel::update
