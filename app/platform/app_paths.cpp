/*
 * Turns a snapshot of environment variables into the app's folders and into a stable key for a
 * data folder. The choice of path is pure string work on the snapshot; the disk is touched only
 * when a data folder is opened, where missing levels are created and the result is checked.
 * Comparing and hashing go through the same normalisation, so two spellings that compare equal
 * also give the same key.
 */
#include "app/platform/app_paths.hpp"

#include <sys/stat.h>

#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace orvel::platform {

namespace fs = std::filesystem;

Environment Environment::process() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; an entry without one is
    // skipped. For a repeated name, emplace keeps the first value.
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(const std::string& name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::nonEmpty(const std::string& name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::path defaultAppDataPath(const Environment& env) {
  if (auto appData = env.nonEmpty("APPDATA")) return fs::path(*appData) / "orvel-app";
  const auto home = env.nonEmpty("HOME").value_or(".");
  return fs::path(home) / ".config" / "orvel-app";
}

fs::path oldClientConfig(const Environment& env) {
  if (auto appData = env.nonEmpty("APPDATA")) return fs::path(*appData) / "orvel" / "config.json";
  const auto home = env.get("HOME").value_or(".");
  return fs::path(home) / ".config" / "orvel" / "config.json";
}

void createPrivateDirectories(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Collects missing levels from the deepest up, until one exists or the path runs out; a root is
  // its own parent, which ends the loop.
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (fs::exists(at, error) || at == at.parent_path()) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the folder meanwhile, and "/a/b/" is
    // collected as both "/a/b" and "/a/b/".
    if (::mkdir(it->c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create the folder", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  // Catches what EEXIST let through, such as a plain file of that name.
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("not a folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

fs::path appDataDir(const Environment& env) {
  const auto chosen = env.nonEmpty("ORVEL_APP_DATA");
  fs::path dir = chosen.value_or(defaultAppDataPath(env).string());
  createPrivateDirectories(dir);
  if (!chosen) {
    // The default folder is ours alone; a folder named by the variable is the user's choice.
    std::error_code ignored;
    // mkdir's mode covers only new folders, so an existing default folder is tightened here.
    // Failure is ignored and the folder is still used.
    fs::permissions(dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                    ignored);
  }
  return dir;
}

fs::path openAppDataDir(const Capabilities& caps, const Environment& env) {
  if (!caps.phoneStartup || env.nonEmpty("ORVEL_APP_DATA")) return appDataDir(env);
  fs::path dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  createPrivateDirectories(dir);
  return dir;
}

std::string normaliseDataDirPath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool sameDataDir(const fs::path& a, const fs::path& b) {
  return normaliseDataDirPath(a.string()) == normaliseDataDirPath(b.string());
}

std::string dataDirHash(const fs::path& path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes are unsigned so that values from 0x80 up are not sign-extended into the upper hash
  // bits.
  for (const unsigned char byte : normaliseDataDirPath(path.string())) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  // Two zero-padded halves keep the length at 16 digits plus the terminator; an empty path gives
  // the start value, "cbf29ce484222325".
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(hash >> 32),
                static_cast<unsigned>(hash & 0xffffffffULL));
  return text;
}

}  // namespace orvel::platform
