/*
 * Reads the settings record from settings.json and saves it without blocking the event loop. load
 * sorts what it finds into a first run, a damaged file that is moved aside, or a usable record
 * that may still need a one-time import from the old config. save leaves the newest record in a
 * shared State and makes sure a drain loop runs; drain hands the text to a worker thread, where
 * writeFile replaces the file. The plain fields of State belong to the event loop's thread, while
 * the atomics are also touched by the worker.
 */
#include "app/settings/settings_store.hpp"

#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFutureWatcher>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/log/logging.hpp"
#include "app/platform/app_paths.hpp"
#include "base/utf8.hpp"
#include "proto/json_text.hpp"

namespace orvel::settings {

namespace fs = std::filesystem;

// Held by shared pointer, so a running drain and its worker can finish after the SettingsStore is
// gone.
struct SettingsStore::State {
  fs::path dataDir;
  fs::path oldConfig;
  std::optional<AppSettings> pending;
  std::vector<std::shared_ptr<QPromise<void>>> waiters;
  bool draining = false;
  std::atomic<int> writes{0};
  // settings.json could be neither read nor moved aside at load: it must be moved aside before
  // anything replaces it, so a passing read failure never costs the user their settings.
  std::atomic<bool> setAsideFirst{false};
};

namespace {

const log::Logger& log() {
  static const log::Logger logger("settings");
  return logger;
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The whole file, or a filesystem_error.
std::string readBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("cannot open", path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is put back before it is reported.
      const int error = errno;
      ::close(fd);
      errno = error;
      throwErrno("cannot read", path);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

void writeAll(int fd, const std::string& text, const fs::path& path) {
  // write may take fewer bytes than offered: of 100000 bytes a first call may take 65536, and the
  // next starts there with 34464 left.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write", path);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// The value of a file's text, or a discarded value when the text is not JSON or nests deeper than
// any reader takes.
Json parseOrDiscard(std::string_view text) {
  try {
    return proto::parseJson(text);
  } catch (const proto::JsonSyntaxError&) {
    return Json(Json::value_t::discarded);
  }
}

// Moves the settings file aside for the user; an older .bad goes first.
void keepBad(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  std::error_code ignored;
  fs::remove_all(bad, ignored);
  fs::rename(file, bad);
}

}  // namespace

std::string settingsFileText(const AppSettings& settings) {
  // The replace handler turns invalid UTF-8 in a field into the replacement character, where the
  // default handler would make dump throw.
  return settings.toJson().dump(2, ' ', false, Json::error_handler_t::replace);
}

SettingsStore::SettingsStore(fs::path dataDir, fs::path oldConfig)
    : state_(std::make_shared<State>()) {
  state_->dataDir = std::move(dataDir);
  state_->oldConfig = std::move(oldConfig);
}

fs::path SettingsStore::file() const {
  return state_->dataDir / "settings.json";
}

int SettingsStore::writesStarted() const {
  return state_->writes.load();
}

// ---------------------------------------------------------------------------------------------
// Loading.

QCoro::Task<AppSettings> SettingsStore::load() {
  const fs::path path = file();
  std::error_code statError;
  // symlink_status does not follow links, so a dangling link counts as an unreadable file and not
  // as a first run.
  const auto status = fs::symlink_status(path, statError);
  if (status.type() == fs::file_type::not_found) {
    co_return co_await saveAndReturn(activityImport(importOld()));
  }

  std::string bytes;
  try {
    if (statError) throw fs::filesystem_error("cannot read", path, statError);
    bytes = readBytes(path);
  } catch (const fs::filesystem_error& readError) {
    // Unreadable as a file: kept aside like an unparsable one, so no later save replaces it.
    try {
      setAside(path);
    } catch (const fs::filesystem_error&) {
      // The read failure is the one reported; setAside has already noted that the next write must
      // move the file first.
      throw readError;
    }
    co_return AppSettings{};
  }

  const Json json =
      base::isValidUtf8(bytes) ? parseOrDiscard(bytes) : Json(Json::value_t::discarded);
  if (json.is_discarded() || !json.is_object()) {
    setAside(path);
    co_return AppSettings{};
  }
  const AppSettings settings = AppSettings::fromJson(json);
  // From 1 upwards the import has been done; below that it runs now and stores 1, so later starts
  // return here.
  if (settings.activityDefaults >= 1) co_return settings;

  const AppSettings imported = activityImport(settings);
  try {
    // Unlike on the first run, a failed save is only logged: the file is still in place and the
    // import can be repeated at the next start.
    co_await save(imported);
  } catch (const std::exception& e) {
    log().warning("activity defaults not saved: " + log::errorTypeName(e));
  }
  co_return imported;
}

void SettingsStore::setAside(const fs::path& path) {
  try {
    keepBad(path);
  } catch (const fs::filesystem_error&) {
    state_->setAsideFirst = true;
    throw;
  }
}

QCoro::Task<AppSettings> SettingsStore::saveAndReturn(AppSettings settings) {
  co_await save(settings);
  co_return settings;
}

std::optional<Json> SettingsStore::oldJson() const {
  std::error_code error;
  if (!fs::exists(state_->oldConfig, error)) return std::nullopt;
  try {
    const Json json = parseOrDiscard(readBytes(state_->oldConfig));
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

AppSettings SettingsStore::importOld() const {
  const auto old = oldJson();
  if (!old) return AppSettings{};
  AppSettings settings;
  settings.server =
      lenient::text(lenient::find(*old, "server")).value_or(std::string(kDefaultServer));
  if (auto scale = lenient::number(lenient::find(*old, "ui_scale")))
    settings.uiScale = snapScale(*scale);
  return settings;
}

AppSettings SettingsStore::activityImport(const AppSettings& settings) const {
  const auto old = oldJson();
  AppSettings imported = settings;
  if (old) {
    // Only a stored false carries over; a missing key, another kind of value or true leaves the
    // setting as it was.
    if (lenient::isFalse(lenient::find(*old, "share_activity"))) imported.shareActivity = false;
    if (lenient::isFalse(lenient::find(*old, "show_activity"))) imported.showActivity = false;
  }
  imported.activityDefaults = 1;
  return imported;
}

// ---------------------------------------------------------------------------------------------
// Saving.

QFuture<void> SettingsStore::save(AppSettings settings) {
  auto& state = *state_;
  state.pending = std::move(settings);
  auto completion = std::make_shared<QPromise<void>>();
  completion->start();
  auto future = completion->future();
  // The record and its promise must both be in place before drain starts: a QCoro task runs at
  // once up to its first suspension, and by then drain has taken them.
  state.waiters.push_back(std::move(completion));
  if (!state.draining) drain(state_);
  return future;
}

QCoro::Task<> SettingsStore::drain(std::shared_ptr<State> state) {
  state->draining = true;
  try {
    while (state->pending) {
      const std::string text = settingsFileText(*state->pending);
      // Emptied before the wait, so a record found here afterwards is a newer one. If B and C are
      // saved while A is being written, the second write carries C and completes the futures of
      // both.
      state->pending.reset();
      auto batch = std::move(state->waiters);
      state->waiters.clear();

      // The write runs off the event loop; resuming always goes through the loop, so saves made
      // meanwhile pile up in `pending` and the next write carries only the newest.
      QFutureWatcher<std::exception_ptr> watcher;
      watcher.setFuture(QtConcurrent::run([state, text]() -> std::exception_ptr {
        try {
          writeFile(*state, text);
          return nullptr;
        } catch (...) {
          return std::current_exception();
        }
      }));
      co_await qCoro(&watcher, &QFutureWatcherBase::finished);
      const std::exception_ptr error = watcher.result();

      // The batch is local, so a save made by a continuation adds to state->waiters without
      // disturbing this loop.
      for (auto& completion : batch) {
        if (error) completion->setException(error);
        completion->finish();
      }
    }
  } catch (...) {
    state->draining = false;
    throw;
  }
  // Nothing suspends between the last test of pending and this line, so a save on this thread
  // cannot slip in unserved.
  state->draining = false;
}

void SettingsStore::write(const AppSettings& settings) {
  writeFile(*state_, settingsFileText(settings));
}

void SettingsStore::writeFile(State& state, const std::string& text) {
  state.writes.fetch_add(1);
  platform::createPrivateDirectories(state.dataDir);
  const fs::path target = state.dataDir / "settings.json";
  const fs::path temp = state.dataDir / "settings.json.tmp";

  // The settings name servers and people: readable by their owner only, also when an older
  // temporary file was left with wider rights.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("cannot create", temp);
  try {
    if (::fchmod(fd, 0600) != 0) throwErrno("cannot restrict", temp);
    writeAll(fd, text, temp);
    // Flushed before the rename; otherwise a crash could leave settings.json naming a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0) throwErrno("cannot flush", temp);
  } catch (...) {
    ::close(fd);
    // The unfinished temporary file stays behind; settings.json is untouched, and the next write
    // truncates the leftover.
    throw;
  }
  // Outside the try, so that a failed close is not followed by a second one on the same
  // descriptor.
  if (::close(fd) != 0) throwErrno("cannot close", temp);

  if (state.setAsideFirst) {
    std::error_code error;
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found) keepBad(target);
    // Cleared only after the move: when keepBad throws, the flag stays set and the next write
    // tries again.
    state.setAsideFirst = false;
  }
  fs::rename(temp, target);
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(state.dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace orvel::settings
