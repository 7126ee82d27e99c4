#pragma once

// Guessing the game the user plays from the processes behind the desktop's windows and from
// what Steam reports as running.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::helper::sources {

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool empty() const { return !(left < right && top < bottom); }
  bool operator==(const ScreenRect&) const = default;
};

// One process that owns at least one qualifying window, in the order of its first window.
struct ProcessRecord {
  std::string title;               // best title of its windows; empty for our own process
  std::optional<std::string> exe;  // full image path, lower-cased
  ScreenRect window;
  ScreenRect monitor;  // nearest the foreground window; all 0 unless the process owns it
  std::uint32_t pid = 0;
  bool own = false;
  bool decorated = false;  // the foreground window has a frame drawn around it
  bool foreground = false;
};

// What Steam says runs: no app (appId none), or an app with or without a name.
struct SteamRunning {
  std::optional<std::uint32_t> appId;
  std::optional<std::string> name;
};

struct GameDetection {
  std::string name;
  std::optional<std::string> exe;  // lower-cased full path
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> steamAppId;
  bool operator==(const GameDetection&) const = default;
};

// Shell parts, browsers, players, office programs, terminals, chat programs, launchers and
// tools are never games. `fileName` is the last component of an image path.
bool isExcludedProcess(std::string_view fileName);
// The lower-cased path lies in a game library folder ("\steamapps\common\", ...). "/" counts as
// "\".
bool inGameFolder(std::string_view path);
// Steam's own tools, runtimes and redistributables.
bool isExcludedTool(const SteamRunning& steam);

// `ownExeName`: the lower-cased file name of our own executable, if known.
std::optional<GameDetection> chooseGame(const std::vector<ProcessRecord>& records,
                                         const std::optional<std::string>& ownExeName,
                                         const SteamRunning& steam,
                                         const std::optional<GameDetection>& previous);

// Steam's registry file: its running app id and that app's name. Keys are matched ignoring
// case. No app when the file or the value is missing, unreadable or 0.
SteamRunning steamRunningFromRegistry(std::string_view registryText);

}  // namespace orvel::helper::sources
