#pragma once

// settings.json in the data folder: loaded once at start (with a first-run import from the older
// client's config), and written on every change through settings.json.tmp, flushed to disk and
// renamed over settings.json, so the file on disk is always one whole version. Saves are
// coalesced: one write runs at a time and the saves that arrive meanwhile are served together by
// one more write of the newest record.

#include <qcoro/qcorotask.h>

#include <QFuture>
#include <atomic>
#include <filesystem>
#include <memory>

#include "app/settings/app_settings.hpp"

namespace orvel::settings {

class SettingsStore {
 public:
  // Touches no file.
  SettingsStore(std::filesystem::path dataDir, std::filesystem::path oldConfig);

  // Once, at start. A settings.json that cannot be read, is not UTF-8, is not JSON or holds
  // something other than an object is moved aside to settings.json.bad and the defaults are
  // used. Throws std::filesystem::filesystem_error only when such a file can be neither read nor
  // moved aside, or when the first run's result cannot be written.
  QCoro::Task<AppSettings> load();

  // Completes when these settings, or newer ones saved later, are on disk; fails with the error
  // of the write that was to carry them. Callers may drop the future.
  QFuture<void> save(AppSettings settings);

  // One write of one record (the drain loop's step; blocking).
  void write(const AppSettings& settings);

  std::filesystem::path file() const;
  // Writes started so far, for tests and measurements.
  int writesStarted() const;

 private:
  struct State;
  static QCoro::Task<> drain(std::shared_ptr<State> state);
  static void writeFile(State& state, const std::string& text);
  // Moves settings.json aside to settings.json.bad; when that fails, the next write tries again
  // before replacing it.
  void setAside(const std::filesystem::path& path);
  QCoro::Task<AppSettings> saveAndReturn(AppSettings settings);
  std::optional<Json> oldJson() const;
  AppSettings importOld() const;
  AppSettings activityImport(const AppSettings& settings) const;

  std::shared_ptr<State> state_;
};

// The JSON text of settings.json: two-space indent, no line break at the end.
std::string settingsFileText(const AppSettings& settings);

}  // namespace orvel::settings
