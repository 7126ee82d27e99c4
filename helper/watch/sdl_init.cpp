/*
 * Runs SDL subsystem start and stop under one mutex, so calls from different threads take turns.
 */
#include "helper/watch/sdl_init.hpp"

#include <SDL.h>

#include <mutex>

namespace orvel::helper::watch {
namespace {
std::mutex& sdlMutex() {
  // Created on first use, which C++ makes thread-safe.
  static std::mutex mutex;
  return mutex;
}
}  // namespace

bool initSdlSubsystems(std::uint32_t flags, std::string& error) {
  std::lock_guard lock(sdlMutex());
  if (SDL_InitSubSystem(flags) != 0) {
    error = SDL_GetError();
    return false;
  }
  return true;
}

void quitSdlSubsystems(std::uint32_t flags) {
  std::lock_guard lock(sdlMutex());
  SDL_QuitSubSystem(flags);
}

}  // namespace orvel::helper::watch
