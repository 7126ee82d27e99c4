#pragma once

// The desktop self-updater of one installation (the folder of the running executable): download
// and verify the update file a manifest names, unpack it beside the installation, swap the
// changed files in under a journal, and start the new version. The start-up clean-up completes a
// swap that was cut short and removes what a finished one left.

#include <qcoro/qcorotask.h>

#include <QFuture>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcessEnvironment>
#include <filesystem>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/update/app_manifest.hpp"
#include "app/update/swap_journal.hpp"
#include "app/update/update_binaries.hpp"

namespace orvel::update {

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
  // Of the install's progress bar: the download's part (the unpack and the swap take the rest),
  // and of the swap's own: the part of comparing the files (moving them takes the rest).
  static constexpr double kDownloadShare = 0.9;
  static constexpr double kPlanShare = 0.5;

  Updater(QNetworkAccessManager& http, platform::Clock& clock, fs::path installDir,
          std::string exeName, QuitOperation quit, qint64 ownPid, QObject* parent = nullptr);
  ~Updater() override;

  // Download, unpack and swap (once per process), then restart.
  QCoro::Task<> install(AppManifest manifest, Progress progress);
  // The verified file in `folder` (named by the version and ".zip" unless `name` is given).
  QCoro::Task<fs::path> download(AppManifest manifest, fs::path folder, Progress progress,
                                 std::optional<std::string> name = std::nullopt);
  // Unpacks on a worker into the staging folder; the unpacked tree.
  QCoro::Task<fs::path> unpack(fs::path archive, fs::path staging);
  // Unpacks and swaps on one worker, the event loop free meanwhile; `progress` gets the swap's
  // fractions on this object's thread.
  QCoro::Task<> unpackAndSwap(fs::path archive, Progress progress);
  // Swaps the changed files of `unpacked` in, each file and folder on the disk before the journal
  // names it; rolls back and throws UpdateException on failure. Blocks on file work: runs on a
  // worker (`progress` is called there).
  void swap(const fs::path& unpacked, const Progress& progress = nullptr);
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
  // replaces it, the flush of a file or folder to the disk, and the detached start.
  RenameOperation rename = renameEntity;
  DuplicateOperation duplicate = duplicateEntity;
  std::function<void(const fs::path&)> sync = syncToDisk;
  StartDetached startDetached = startDetachedProcess;

 signals:
  void cleanupFinished();
  void workFinished();

 private:
  using UndoSteps = std::vector<std::function<void()>>;

  QCoro::Task<> offTheLoop(std::function<void()> work);
  // Throws UpdateException when the tree's programs or libraries could not start here.
  void checkBuild(const fs::path& unpacked);
  // The journal of the changed files, staged on the disk; `at` names a file that failed.
  SwapJournal planSwap(const fs::path& unpacked, const Progress& progress, std::string& at);
  // Puts one new file in place and remembers how to take it back.
  void moveEntry(const fs::path& unpacked, JournalEntry& entry, UndoSteps& undo);
  // The undo steps, newest first; the journal goes when every one worked.
  void rollBack(const UndoSteps& undo, const fs::path& journalFile);
  // `rename`, then both folders flushed.
  void renameSynced(const fs::path& from, const fs::path& to);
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
  bool working_ = false;  // an unpack or a swap runs on the worker
  QFuture<std::exception_ptr> work_;
};

}  // namespace orvel::update
