#pragma once

// SDL's subsystems are started from the window's thread (video) and the audio owner (audio);
// SDL's own start-up is not safe against itself, so both go through here.

#include <cstdint>
#include <string>

namespace orvel::helper::watch {

// True when the subsystems are up; else `error` holds SDL's text.
bool initSdlSubsystems(std::uint32_t flags, std::string& error);
void quitSdlSubsystems(std::uint32_t flags);

}  // namespace orvel::helper::watch
