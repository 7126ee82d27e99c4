#pragma once

// One look at the desktop for the game the user plays: the processes behind the visible
// windows, the foreground window, and Steam's running app.

#include <optional>
#include <string>

#include "helper/sources/desktop.hpp"
#include "helper/sources/game_detection.hpp"

namespace orvel::helper::sources {

// `previous`: the last detection of the caller, kept while it still runs.
std::optional<GameDetection> scanActivity(const Desktop& desktop,
                                           const std::optional<GameDetection>& previous);
// The same on a connection of its own; without a display only Steam can tell.
std::optional<GameDetection> scanActivity(const std::optional<GameDetection>& previous);

// The process records of the desktop, in the order of each process's first window.
std::vector<ProcessRecord> processRecords(const Desktop& desktop);

// Steam's running app from the registry file in the user's Steam folder
// ($HOME/.steam/registry.vdf).
SteamRunning steamRunning();

// The lower-cased file name of our own executable; learnt once.
const std::optional<std::string>& ownExeName();

}  // namespace orvel::helper::sources
