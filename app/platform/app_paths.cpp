#include "platform/app_paths.hpp"

#include <QStandardPaths>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace orvel {

namespace fs = std::filesystem;

Environment Environment::process() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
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

fs::path appDataDir(const Environment& env) {
  fs::path dir = env.nonEmpty("ORVEL_APP_DATA").value_or(defaultAppDataPath(env).string());
  fs::create_directories(dir);
  return dir;
}

fs::path openAppDataDir(const Capabilities& caps, const Environment& env) {
  if (!caps.phoneStartup || env.nonEmpty("ORVEL_APP_DATA")) return appDataDir(env);
  fs::path dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  fs::create_directories(dir);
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
  for (const unsigned char byte : normaliseDataDirPath(path.string())) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(hash >> 32),
                static_cast<unsigned>(hash & 0xffffffffULL));
  return text;
}

}  // namespace orvel
