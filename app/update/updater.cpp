/*
 * Moves a build from the network into the installed folder in steps that can each be undone or
 * resumed. install() chains download(), unpackAndSwap() and restart() on the event loop, while
 * unpacking, comparing and renaming run on one worker through offTheLoop(). The swap keeps two
 * records: an undo list in memory, which takes a failed swap back within the same process, and a
 * journal on the disk, from which cleanup() goes forward at a later start. Both depend on the
 * order of writes: the journal is saved before the first file moves and marked done after the last
 * one.
 */
#include "app/update/updater.hpp"

#include <qcoro/qcorosignal.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "app/log/logging.hpp"
#include "app/update/reply_watch.hpp"
#include "app/update/update_exception.hpp"
#include "app/update/zip_unpack.hpp"

namespace orvel::update {

namespace {

// A function-local static is initialised once even when the event loop and the worker log at the
// same time.
const log::Logger& updateLog() {
  static const log::Logger log("update");
  return log;
}

// Called while another failure is being handled, so an error here is logged and does not take that
// failure's place. symlink_status also finds a link whose target is gone, which fs::exists(file)
// would miss.
void deleteQuietly(const fs::path& file) {
  try {
    if (fs::exists(fs::symlink_status(file))) fs::remove(file);
  } catch (const std::exception& error) {
    updateLog().fine("not deleted: " + log::errorTypeName(error));
  }
}

// Streams the file through the hash without loading it whole. A failed open or read gives no
// value, so a digest of half a file cannot pass for the real one.
std::optional<QByteArray> digestOf(const fs::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&in)) return std::nullopt;
  return hash.result();
}

// Appends to the whole name, so "a.exe" and "a.dll" get "a.exe.old" and "a.dll.old" and do not
// collide. The journal stores just a flag that an old file existed; the clean-up rebuilds the name
// here, so a changed suffix would leave copies of an earlier swap behind.
fs::path withOld(const fs::path& target) {
  fs::path old = target;
  old += ".old";
  return old;
}

// Adds the numeric system code to the type name for file errors. what() is left out of the log
// text; for such errors it usually contains full paths.
std::string failureName(const std::exception& error) {
  std::string name = log::errorTypeName(error);
  if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error))
    name += " " + std::to_string(fsError->code().value());
  return name;
}

}  // namespace

void startDetachedProcess(const fs::path& program, const QProcessEnvironment& env,
                          const fs::path& workingDir) {
  QProcess process;
  process.setProgram(QString::fromStdString(program.string()));
  process.setArguments({});
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(QString::fromStdString(workingDir.string()));
  process.setStandardInputFile(QProcess::nullDevice());
  // startDetached() reports failure by its return value; restart() relies on an exception to tell
  // the user and to skip quitting.
  if (!process.startDetached()) throw std::runtime_error("the program did not start");
}

bool sameBytes(const fs::path& fresh, const fs::path& installed) {
  std::error_code error;
  // symlink_status does not follow links, so a link at the installed path counts as changed even
  // when it leads to identical bytes. A missing path ends here too.
  if (!fs::is_regular_file(fs::symlink_status(installed, error))) return false;
  const auto a = fs::file_size(fresh, error);
  if (error) return false;
  const auto b = fs::file_size(installed, error);
  // Different lengths settle the answer before either file is hashed.
  if (error || a != b) return false;
  const auto da = digestOf(fresh);
  const auto db = digestOf(installed);
  // Both digests must exist before they are compared: two empty optionals are equal, so two failed
  // reads would otherwise count as the same file.
  return da && db && *da == *db;
}

Updater::Updater(QNetworkAccessManager& http, platform::Clock& clock, fs::path installDir,
                 std::string exeName, QuitOperation quit, qint64 ownPid, QObject* parent)
    : QObject(parent),
      http_(http),
      clock_(clock),
      installDir_(std::move(installDir)),
      exeName_(std::move(exeName)),
      quit_(std::move(quit)),
      ownPid_(ownPid) {}

Updater::~Updater() {
  // A swap under way is finished, never cut off by this object going.
  work_.waitForFinished();
}

QCoro::Task<> Updater::install(AppManifest manifest, Progress progress) {
  // Once the swap has succeeded, its staged files have been moved away. A second call after a
  // failed start therefore goes straight to restart() and does not download again.
  if (!swapped_) {
    if (!insideFolder(installDir_, stagingDir().filename().string()))
      throw std::runtime_error("staging folder outside the install");
    // The download takes most of the bar, the unpack and the swap the rest.
    const auto share = [progress](double from, double to) -> Progress {
      // An empty callback stays empty. Wrapped in a lambda it would pass the callee's test for a
      // callback and then throw when called.
      if (!progress) return nullptr;
      // Maps a step's own 0 to 1 onto its part of the bar: with from 0.9 and to 1.0, a fraction of
      // 0.5 is reported as 0.95.
      return [progress, from, to](double f) { progress(from + (to - from) * f); };
    };
    auto downloading = download(manifest, stagingDir(), share(0.0, kDownloadShare));
    const fs::path file = co_await std::move(downloading);
    auto staging = unpackAndSwap(file, share(kDownloadShare, 1.0));
    co_await std::move(staging);
    // Reached only when nothing threw; after a failed swap the flag stays false and the next call
    // starts over with the download.
    swapped_ = true;
    if (progress) progress(1.0);
  }
  auto restarting = restart();
  co_await std::move(restarting);
}

// --- download --------------------------------------------------------------------------------

QCoro::Task<fs::path> Updater::download(AppManifest manifest, fs::path folder, Progress progress,
                                        std::optional<std::string> name) {
  fs::create_directories(folder);
  // The default name also decides the unpack folder: version "1.2.0" gives "1.2.0.zip", whose stem
  // "1.2.0" becomes the folder name under staging.
  const fs::path file = folder / name.value_or(manifest.version + ".zip");
  QNetworkRequest request(manifest.url);
  // The manifest check already held the file to https on the server's own host and port.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  ReplyPtr reply(http_.get(request));
  // The body is taken piece by piece and never held whole.
  reply->setReadBufferSize(1 << 20);
  ReplyWatch watch(*reply, clock_);
  {
    auto head = watch.head(kDownloadLimit);
    if (!co_await head) {
      reply->abort();
      throw UpdateException(texts::kStopped);
    }
  }
  if (!watch.hasHead())
    throw std::runtime_error("download request failed: " + reply->errorString().toStdString());
  // Redirects are not followed, so a 302 ends here just as a 404 does.
  if (const int status = watch.status(); status != 200) {
    // The body is read and dropped, for at most the limit; its failures do not matter.
    const platform::Millis until = clock_.now() + kDownloadLimit;
    while (!reply->isFinished() && clock_.now() < until) {
      // The deadline is fixed before the loop and each wait gets what is left of it: 10 seconds
      // in, the next wait may last 20. A server that keeps sending cannot prolong this.
      auto data = watch.data(until - clock_.now());
      if (!co_await data) break;
      reply->readAll();
    }
    reply->abort();
    throw UpdateException(texts::downloadFailed(status));
  }

  QFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw fs::filesystem_error("update file not opened", file,
                               std::make_error_code(std::errc::io_error));
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::int64_t count = 0;
  bool timedOut = false;
  bool tooLong = false;
  std::exception_ptr failure;
  try {
    for (;;) {
      // Here the limit applies to each wait afresh, so a slow download may take far longer than 30
      // seconds in all as long as data keeps arriving.
      auto data = watch.data(kDownloadLimit);
      if (!co_await data) {
        timedOut = true;
        break;
      }
      const QByteArray chunk = reply->readAll();
      if (!chunk.isEmpty()) {
        count += chunk.size();
        // Tested before the write, so the file does not grow past the promised size. With a size
        // of 100 and 90 bytes stored, a chunk of 20 makes 110 and is dropped unwritten.
        if (count > manifest.size) {
          tooLong = true;
          break;
        }
        if (out.write(chunk) != chunk.size())
          throw fs::filesystem_error("update file not written", file,
                                     std::make_error_code(std::errc::io_error));
        // Hashes the same bytes that were just written, which saves reading the finished file
        // again.
        hash.addData(chunk);
        // A size of 0 would make the fraction a division by zero.
        if (manifest.size >= 1 && progress)
          progress(std::clamp(static_cast<double>(count) / static_cast<double>(manifest.size), 0.0,
                              1.0));
      }
      // A finished reply can still hold buffered bytes; leaving on isFinished() alone would cut
      // off the end of the file.
      if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    }
    if (!timedOut && !tooLong && reply->error() != QNetworkReply::NoError)
      throw std::runtime_error("download body failed: " + reply->errorString().toStdString());
    // QFile buffers writes, so a full disk may show up only at the flush. close() returns nothing
    // that could be tested.
    if (!timedOut && !tooLong && !out.flush())
      throw fs::filesystem_error("update file not flushed", file,
                                 std::make_error_code(std::errc::io_error));
  } catch (...) {
    // Held until the file has been closed and deleted below; some systems refuse to delete a file
    // that is still open.
    failure = std::current_exception();
  }
  out.close();
  if (timedOut || tooLong || failure) {
    reply->abort();
    deleteQuietly(file);
    if (timedOut) throw UpdateException(texts::kStopped);
    if (tooLong) throw UpdateException(texts::kDamaged);
    std::rethrow_exception(failure);
  }
  // toHex() gives lower-case digits, so the manifest's digest matches only when it is written in
  // lower case.
  const std::string digest = hash.result().toHex().toStdString();
  if (count == manifest.size && digest == manifest.sha256) {
    if (progress) progress(1.0);
    co_return file;
  }
  updateLog().warning("download damaged: " + std::to_string(count) + " of " +
                      std::to_string(manifest.size) + " bytes");
  deleteQuietly(file);
  throw UpdateException(texts::kDamaged);
}

// --- unpack ----------------------------------------------------------------------------------

namespace {

// What the worker threw, with any failure but an UpdateException logged and made the damaged
// text.
void unpackOrDamaged(const fs::path& archive, const fs::path& target) {
  try {
    unpackInto(archive, target);
  } catch (const UpdateException&) {
    throw;
  } catch (const std::exception& error) {
    updateLog().warning("unpack failed: " + log::errorTypeName(error));
    throw UpdateException(texts::kDamaged);
  }
}

}  // namespace

// The work runs on a worker so that file work never holds the event loop; its failure passes on.
QCoro::Task<> Updater::offTheLoop(std::function<void()> work) {
  QFutureWatcher<std::exception_ptr> watcher;
  // The failure travels as a return value and is thrown again on the event loop. Keeping the
  // future in work_ lets the destructor wait for a job that still uses this object's members.
  work_ = QtConcurrent::run([work = std::move(work)]() -> std::exception_ptr {
    try {
      work();
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  });
  watcher.setFuture(work_);
  // The watcher emits finished from this thread's event loop, so work that ends before this await
  // is not missed.
  co_await qCoro(&watcher, &QFutureWatcherBase::finished);
  // Cleared before the signal and on failure as well: a restart() waiting on workFinished would
  // otherwise hang after a failed unpack. The failure is thrown only after the waiters were told.
  working_ = false;
  emit workFinished();
  if (const std::exception_ptr failure = watcher.result()) std::rethrow_exception(failure);
}

QCoro::Task<fs::path> Updater::unpack(fs::path archive, fs::path staging) {
  const fs::path target = staging / archive.stem();
  // Set before the worker starts, so that restart() sees the work from its first moment;
  // offTheLoop() clears it.
  working_ = true;
  auto working = offTheLoop([archive, target] { unpackOrDamaged(archive, target); });
  co_await std::move(working);
  co_return target;
}

QCoro::Task<> Updater::unpackAndSwap(fs::path archive, Progress progress) {
  const fs::path target = stagingDir() / archive.stem();
  // Fractions reach the caller on this object's thread, one per thousandth at most.
  Progress posted;
  if (progress) {
    // Copies of a std::function copy what it captures, so the last step sits behind a shared
    // pointer for all copies to share. It starts at -1 so that step 0 is reported. Fractions
    // 0.5004 and 0.5009 both give step 500, and the second is dropped.
    posted = [this, progress, last = std::make_shared<std::atomic<int>>(-1)](double f) {
      const int step = static_cast<int>(f * 1000);
      if (last->exchange(step) == step) return;
      QMetaObject::invokeMethod(this, [progress, f] { progress(f); }, Qt::QueuedConnection);
    };
  }
  working_ = true;
  // Both parts form one job, so working_ stays true between them and a waiting restart() cannot
  // slip in before the swap.
  auto working = offTheLoop([this, archive, target, posted] {
    unpackOrDamaged(archive, target);
    swap(target, posted);
  });
  co_await std::move(working);
}

// --- swap ------------------------------------------------------------------------------------

void Updater::renameSynced(const fs::path& from, const fs::path& to) {
  // This is the replaceable member, not std::rename. The folder that gained the name is flushed
  // before the one that lost it, and a move within one folder needs a single flush.
  rename(from, to);
  sync(to.parent_path());
  if (from.parent_path() != to.parent_path()) sync(from.parent_path());
}

// swap() calls this before its try block: no file has moved and no journal exists yet, so a
// refused build needs no rollback and keeps its own text for the user.
void Updater::checkBuild(const fs::path& unpacked) {
  if (const auto fault = updateBinariesFault(unpacked)) {
    updateLog().warning("update refused: " + *fault);
    throw UpdateException(texts::kNotABuild);
  }
}

SwapJournal Updater::planSwap(const fs::path& unpacked, const Progress& progress,
                              std::string& at) {
  SwapJournal journal;
  // Stored relative to the installation, for example ".update/1.2.0"; cleanupFiles() joins it to
  // the install folder again to find the staged files.
  journal.staged = unpacked.lexically_relative(installDir_).generic_string();
  std::vector<std::string> listed;
  for (auto it = fs::recursive_directory_iterator(unpacked);
       it != fs::recursive_directory_iterator(); ++it) {
    // Links and empty folders in the unpacked tree are not carried over; folders come into being
    // in moveEntry() when a file needs them.
    if (it->symlink_status().type() == fs::file_type::regular)
      listed.push_back(it->path().lexically_relative(unpacked).generic_string());
  }
  // Directory iteration has no defined order; sorting makes the order of the moves repeatable.
  std::sort(listed.begin(), listed.end());
  // A link inside the install must not lead a write out of it; the clean-up would refuse such a
  // journal just the same.
  if (!insideFolder(installDir_, journal.staged))
    throw std::runtime_error("path outside the install");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string& rel = listed[i];
    if (progress) progress(kPlanShare * static_cast<double>(i) / static_cast<double>(listed.size()));
    const fs::path target = installDir_ / rel;
    // Unchanged files stay out of the journal: they are neither moved nor given an old copy, and
    // they go when the staging folder is removed.
    if (sameBytes(unpacked / rel, target)) continue;
    if (!insideFolder(installDir_, rel)) {
      at = rel;
      throw std::runtime_error("path outside the install");
    }
    std::error_code error;
    // The second field records whether the path was occupied before the swap. It decides later
    // whether an old copy is made and whether the clean-up looks for one.
    journal.files.push_back({rel, fs::exists(fs::symlink_status(target, error)), false});
  }
  // What the journal will name as staged must survive a power cut before it does.
  std::set<fs::path> folders{unpacked, unpacked.parent_path(), installDir_};
  for (const auto& entry : journal.files) {
    sync(unpacked / entry.rel);
    // Walks up to the root of the tree: "data/img/a.png" adds data/img and data. The set flushes a
    // shared folder once, after the files.
    for (fs::path f = fs::path(entry.rel).parent_path(); !f.empty(); f = f.parent_path())
      folders.insert(unpacked / f);
  }
  for (const auto& folder : folders) sync(folder);
  return journal;
}

void Updater::moveEntry(const fs::path& unpacked, JournalEntry& entry, UndoSteps& undo) {
  const fs::path target = installDir_ / entry.rel;
  const fs::path fresh = unpacked / entry.rel;
  const fs::path old = withOld(target);
  std::error_code error;
  // A file is replaced in one rename, so that it never goes missing (the runner above all): the
  // old one keeps a second name beside it first. Going back renames that over the new one the
  // same way. Only a folder has to be moved aside.
  const bool replace = entry.old && fs::exists(fs::symlink_status(target, error));
  bool movedAside = false;
  if (replace) {
    // Registered before the copy is made, so a copy that fails halfway is removed as well. After a
    // full undo the old name has already been renamed back, and fs::remove of a missing path is no
    // error.
    undo.push_back([old] { fs::remove(old); });
    movedAside = keepOld(target, old);
    if (movedAside) undo.push_back([this, old, target] { renameSynced(old, target); });
  }
  std::vector<fs::path> created;  // nearest first
  // The missing parents are collected before they are created, because afterwards they look like
  // any other folder. For "a/b/c.txt" with neither folder present, the list is a/b, then a.
  for (fs::path parent = target.parent_path();
       !parent.empty() && parent != parent.root_path() && !fs::exists(parent);
       parent = parent.parent_path())
    created.push_back(parent);
  fs::create_directories(target.parent_path());
  // Pushed outermost first, so that the backward undo removes a/b before a; fs::remove refuses a
  // folder that is not empty.
  for (auto it = created.rbegin(); it != created.rend(); ++it)
    undo.push_back([folder = *it] { fs::remove(folder); });
  renameSynced(fresh, target);
  if (replace && !movedAside) {
    // Copies the new file back to staging first and then renames the old one over it, so the
    // installed path is occupied throughout. Renaming the new file away would leave a gap.
    undo.push_back([this, old, target, fresh] {
      duplicate(target, fresh);
      renameSynced(old, target);
    });
  } else {
    // Here the path was free or its folder was moved aside, so a plain rename back clears it for
    // the earlier step that returns the folder.
    undo.push_back([this, fresh, target] { renameSynced(target, fresh); });
  }
  entry.moved = true;
}

void Updater::swap(const fs::path& unpacked, const Progress& progress) {
  checkBuild(unpacked);
  const fs::path journalFile = stagingDir() / "swap.json";
  UndoSteps undo;
  std::string at = "(listing)";
  try {
    SwapJournal journal = planSwap(unpacked, progress, at);
    // Must reach the disk before the first move. A start that finds no journal takes the staging
    // folder for a leftover and deletes it.
    journal.save(journalFile, rename);
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
      // With four files, the third (i = 2) reports 0.5 + 0.5 * 2 / 4 = 0.75.
      if (progress)
        progress(kPlanShare + (1 - kPlanShare) * static_cast<double>(i) /
                                  static_cast<double>(journal.files.size()));
      at = journal.files[i].rel;
      moveEntry(unpacked, journal.files[i], undo);
      // A cut between the move and this save is covered: the clean-up finds the staged file gone
      // and counts the entry as moved.
      journal.save(journalFile, rename);
    }
    journal.done = true;
    // If this last save fails, every move is rolled back too, since the catch below still holds
    // all undo steps.
    journal.save(journalFile, rename);
  } catch (const std::exception& error) {
    updateLog().warning("swap failed at " + at + " (" + failureName(error) + "); rolling back");
    rollBack(undo, journalFile);
    throw UpdateException(texts::kNotReplaced);
  }
}

// A failed step does not stop the others. If one failed, the journal stays and the next start
// completes the swap from the files still staged; if all worked, removing the journal makes that
// start discard the staging folder instead.
void Updater::rollBack(const UndoSteps& undo, const fs::path& journalFile) {
  bool whole = true;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& stepError) {
      whole = false;
      updateLog().warning("rollback step failed: " + log::errorTypeName(stepError));
    }
  }
  if (whole) {
    deleteQuietly(journalFile);
    fs::path temp = journalFile;
    temp += ".tmp";
    deleteQuietly(temp);
  }
}

bool Updater::keepOld(const fs::path& target, const fs::path& old) {
  if (fs::exists(fs::symlink_status(old))) fs::remove_all(old);
  // A file cannot be renamed over a folder, so the folder itself takes the old name. For a file
  // the installed path stays in place and only gains a copy beside it.
  if (fs::is_directory(fs::symlink_status(target))) {
    renameSynced(target, old);
    return true;
  }
  duplicate(target, old);
  sync(old.parent_path());
  return false;
}

// --- restart ---------------------------------------------------------------------------------

QCoro::Task<> Updater::restart() {
  // A restart (for a call, say) that came while files are being swapped in waits for them: the
  // new process would otherwise complete the same swap at once.
  if (working_) co_await qCoro(this, &Updater::workFinished);
  try {
    const fs::path program = installDir_ / exeName_;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORVEL_UPDATED_FROM"), QString::number(ownPid_));
    // Comes before quitting: if the start throws, this process keeps running with swapped_ still
    // set, and install() can try the restart again.
    startDetached(program, env, installDir_);
  } catch (const std::exception& error) {
    updateLog().warning("new exe did not start: " + log::errorTypeName(error));
    throw UpdateException(texts::kNotStarted);
  }
  if (quit_) {
    auto quitting = quit_();
    co_await std::move(quitting);
  }
}

// --- clean-up --------------------------------------------------------------------------------

QCoro::Task<> Updater::cleanedUp() {
  // The signal is not repeated, so awaiting it after the clean-up has run would never resume.
  if (cleanedUp_) co_return;
  co_await qCoro(this, &Updater::cleanupFinished);
}

QCoro::Task<> Updater::cleanup(fs::path installDir, RestartOperation restartOperation) {
  bool restartNow = false;
  try {
    restartNow = cleanupFiles(installDir);
  } catch (const std::exception& error) {
    updateLog().warning("cleanup failed: " + log::errorTypeName(error));
  }
  // Set before the signal and after a failed clean-up too, so that both present and later callers
  // of cleanedUp() go on.
  cleanedUp_ = true;
  emit cleanupFinished();
  if (restartNow && restartOperation) {
    try {
      auto restarting = restartOperation();
      co_await std::move(restarting);
    } catch (const std::exception& error) {
      updateLog().warning("cleanup failed: " + log::errorTypeName(error));
    }
  }
}

bool Updater::cleanupFiles(const fs::path& installDir) {
  if (!fs::exists(installDir)) return false;
  const fs::path staging = installDir / ".update";
  const fs::path journalFile = staging / "swap.json";
  // Without a journal no file was moved, because swap() saves it first. What lies in staging is
  // then a download or an unpacked tree that can go.
  if (!fs::exists(fs::symlink_status(journalFile))) {
    if (fs::exists(fs::symlink_status(staging))) fs::remove_all(staging);
    return false;
  }
  SwapJournal journal;
  try {
    std::ifstream in(journalFile, std::ios::binary);
    if (!in) throw fs::filesystem_error("journal not read", journalFile,
                                        std::make_error_code(std::errc::io_error));
    std::ostringstream text;
    text << in.rdbuf();
    journal = SwapJournal::parse(text.str(), installDir);
  } catch (const std::exception& error) {
    // Everything is left in place: without the journal it is unknown which files were moved and
    // which old copies are still needed.
    updateLog().warning("swap journal kept, unreadable: " + log::errorTypeName(error));
    return false;
  }

  if (!journal.done) {
    updateLog().warning("a swap did not finish: completing it");
    for (auto& entry : journal.files) {
      const fs::path target = installDir / entry.rel;
      const fs::path fresh = installDir / journal.staged / entry.rel;
      // A missing staged file means that the move happened before the cut, whatever the journal's
      // moved flag says.
      if (!fs::exists(fs::symlink_status(fresh))) {
        entry.moved = true;
        continue;
      }
      try {
        // An old target is missing only after a swap that moved it aside (a folder).
        if (entry.old && fs::exists(fs::symlink_status(target))) keepOld(target, withOld(target));
        fs::create_directories(target.parent_path());
        renameSynced(fresh, target);
        entry.moved = true;
        // Whatever this process loaded before the move may be of the other version.
        journal.restart = true;
        // Saved after each move, so that a later start which finds nothing left to move still
        // knows that a restart is due.
        journal.save(journalFile, rename);
      } catch (const std::exception& error) {
        updateLog().warning("completing " + entry.rel + " failed: " + log::errorTypeName(error));
        // The journal is not marked done, so the next start takes up the remaining entries again.
        return false;
      }
    }
    journal.done = true;
    try {
      journal.save(journalFile, rename);
    } catch (const std::exception& error) {
      updateLog().warning("journal not marked done: " + log::errorTypeName(error));
      // The old copies are deleted only under a journal marked done on the disk, so a failed save
      // ends the clean-up here.
      return false;
    }
  }

  bool restartNow = false;
  if (journal.restart) {
    restartNow = true;
    // Cleared on the disk before the restart, or each start would ask for another. The first start
    // moves the files and returns true; the second finds the journal done with no restart due and
    // goes on to delete the old copies.
    journal.restart = false;
    try {
      journal.save(journalFile, rename);
    } catch (const std::exception& error) {
      updateLog().warning("journal not updated: " + log::errorTypeName(error));
    }
  }

  // A process that put files in place restarts into them: the old copies stay until the new
  // version has started once, so that a new runner that cannot start leaves the old one.
  if (restartNow) return true;
  bool allGone = true;
  for (const auto& entry : journal.files) {
    // An entry that was new to the installation has no old copy.
    if (!entry.old) continue;
    const fs::path old = withOld(installDir / entry.rel);
    try {
      fs::remove_all(old);
    } catch (const std::exception& error) {
      updateLog().fine("not deleted: " + log::errorTypeName(error));
    }
    std::error_code error;
    // Looks at the disk again after the attempt, whether or not it threw. An old program may still
    // be in use, as restart() starts the new process before the old one quits.
    if (fs::exists(fs::symlink_status(old, error))) allGone = false;
  }
  // The journal lies inside the staging folder and is the only list of old copies. While one
  // remains, the folder stays and the next start tries again.
  if (allGone) {
    try {
      fs::remove_all(staging);
    } catch (const std::exception& error) {
      updateLog().fine("not deleted: " + log::errorTypeName(error));
    }
  }
  return false;
}

}  // namespace orvel::update
