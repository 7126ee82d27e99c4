#pragma once

// Where the app keeps its files: one data folder for settings, daily logs, detailed logs, sound
// cues and the voice-message cache; the older client's config file that settings migrate from;
// and a short stable key per data folder so that two data folders never share a stored login.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/platform/capabilities.hpp"

namespace orvel::platform {

// The environment variables the paths depend on; tests pass their own.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  // A snapshot of this process's environment.
  static Environment process();

  std::optional<std::string> get(const std::string& name) const;
  // Set and not empty.
  std::optional<std::string> nonEmpty(const std::string& name) const;

 private:
  std::map<std::string, std::string> vars_;
};

// "orvel-app" in APPDATA when that is set and not empty, else HOME/.config/orvel-app, with HOME
// taken as "." when it is unset or empty.
std::filesystem::path defaultAppDataPath(const Environment& env = Environment::process());

// The older client's config.json: APPDATA/orvel/config.json when APPDATA is set and not empty,
// else HOME/.config/orvel/config.json (HOME "." when unset). Only the path; the file need not
// exist.
std::filesystem::path oldClientConfig(const Environment& env = Environment::process());

// ORVEL_APP_DATA when set and not empty, else the default path; created with its parents. The
// folder holds chat text and server names: what is created here is its owner's only, and the
// default folder is made so when an earlier run left it open to others. Failures to create it
// throw std::filesystem::filesystem_error.
std::filesystem::path appDataDir(const Environment& env = Environment::process());

// Creates a folder and whichever of its parents are missing, each readable and writable by its
// owner only (0700); folders that exist stay as they are. Throws std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& dir);

// The data folder of this build: appDataDir, except on builds that keep their data in the
// platform's application-support folder and have no ORVEL_APP_DATA.
std::filesystem::path openAppDataDir(const Capabilities& caps,
                                     const Environment& env = Environment::process());

// A data folder path as it is compared and hashed: trailing "/" removed. Nothing else changes,
// since file names here are case-sensitive.
std::string normaliseDataDirPath(std::string path);

bool sameDataDir(const std::filesystem::path& a, const std::filesystem::path& b);

// 64-bit FNV-1a of the normalised path's bytes, as 16 lower-case hex digits.
std::string dataDirHash(const std::filesystem::path& path);

}  // namespace orvel::platform
