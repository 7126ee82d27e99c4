/*
 * Takes a package into the inbox folder. Permission, source and folder are checked at once and
 * decide the answer; the copy then runs on a pool thread, and `read` is posted back to the
 * application object's thread.
 */
#include "app/platform/package_installer.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <system_error>

#include "app/log/logging.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

const log::Logger& installLog() {
  static const log::Logger log("platform");
  return log;
}

}  // namespace

FolderPackageInstaller::FolderPackageInstaller(fs::path inbox, std::function<bool()> allowed)
    : inbox_(std::move(inbox)), allowed_(std::move(allowed)) {}

std::string FolderPackageInstaller::installApk(const std::string& path,
                                               std::function<void()> read) {
  // An empty `allowed_` counts as permission given.
  if (allowed_ && !allowed_()) return "allow";
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return "missing";
  fs::create_directories(inbox_, error);
  if (error || !fs::is_directory(inbox_, error)) return "no inbox";
  const fs::path target = inbox_ / fs::path(path).filename();
  // The copy runs off the event loop; the package is the caller's until it is done.
  QThreadPool::globalInstance()->start([path, target, read = std::move(read)]() mutable {
    std::error_code copyError;
    // For app.apk the copy goes to app.apk.tmp in the same folder, so the rename need not cross
    // file systems.
    const fs::path partial = fs::path(target).concat(".tmp");
    fs::copy_file(path, partial, fs::copy_options::overwrite_existing, copyError);
    if (!copyError) fs::rename(partial, target, copyError);
    if (copyError) {
      installLog().warning("package not taken: " + copyError.message());
      fs::remove(partial, copyError);
    }
    // Reached after success and failure alike, since the caller keeps its file until `read` runs.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(read), Qt::QueuedConnection);
  });
  return "started";
}

}  // namespace orvel::platform
