#pragma once

// The desktop self-updater of one installation (the folder of the running executable): download
// and verify the update file a manifest names, unpack it beside the installation, swap the
// changed files in under a journal, and start the new version. The start-up clean-up completes a
// swap that was cut short and removes what a finished one left.

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QObject>
#include <QProcessEnvironment>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/clock.hpp"
#include "app/update/app_manifest.hpp"
#include "app/update/swap_journal.hpp"

namespace orvel::update {

// The runner every update must hold at its top level.
inline constexpr const char* kRunnerName = "Orvel";

using Progress = std::function<void(double)>;
using QuitOperation = std::function<QCoro::Task<>()>;
using RestartOperation = std::function<QCoro::Task<>()>;
// Starts a program that outlives this process; throws when it did not start.
using StartDetached = std::function<void(const fs::path& program, const QProcessEnvironment& env,
                                         const fs::path& workingDir)>;
void startDetachedProcess(const fs::path& program, const QProcessEnvironment& env,
                          const fs::path& workingDir);

// Whether `installed` exists with the same length and SHA-256 as `fresh`; failures count as
// changed.
bool sameBytes(const fs::path& fresh, const fs::path& installed);

class Updater : public QObject {
  Q_OBJECT

 public:
  static constexpr platform::Millis kDownloadLimit{30000};

  Updater(QNetworkAccessManager& http, platform::Clock& clock, fs::path installDir,
          std::string exeName, QuitOperation quit, qint64 ownPid, QObject* parent = nullptr);

  // Download, unpack and swap (once per process), then restart.
  QCoro::Task<> install(AppManifest manifest, Progress progress);
  // The verified file in `folder` (named by the version and ".zip" unless `name` is given).
  QCoro::Task<fs::path> download(AppManifest manifest, fs::path folder, Progress progress,
                                 std::optional<std::string> name = std::nullopt);
  // Unpacks on a worker into the staging folder; the unpacked tree.
  QCoro::Task<fs::path> unpack(fs::path archive, fs::path staging);
  // Swaps the changed files of `unpacked` in; rolls back and throws UpdateException on failure.
  void swap(const fs::path& unpacked);
  // Starts the new process with ORVEL_UPDATED_FROM and quits.
  QCoro::Task<> restart();
  // The start-up clean-up; never fails. Restarts through `restart` when it moved files.
  QCoro::Task<> cleanup(fs::path installDir, RestartOperation restart);
  // Waits until the clean-up has run.
  QCoro::Task<> cleanedUp();

  fs::path stagingDir() const { return installDir_ / ".update"; }
  const fs::path& installDir() const { return installDir_; }
  bool swapped() const { return swapped_; }

  // Injected for tests: the rename, the second name an installed file gets before the new one
  // replaces it, and the detached start.
  RenameOperation rename = renameEntity;
  DuplicateOperation duplicate = duplicateEntity;
  StartDetached startDetached = startDetachedProcess;

 signals:
  void cleanupFinished();

 private:
  // True when the running process must restart.
  bool cleanupFiles(const fs::path& installDir);
  // Keeps what `target` holds as `old` (replacing a stale one), so that the new file can be
  // renamed over it; true when the target is a folder and had to be moved aside instead.
  bool keepOld(const fs::path& target, const fs::path& old);

  QNetworkAccessManager& http_;
  platform::Clock& clock_;
  fs::path installDir_;
  std::string exeName_;
  QuitOperation quit_;
  qint64 ownPid_;
  bool swapped_ = false;
  bool cleanedUp_ = false;
};

}  // namespace orvel::update
