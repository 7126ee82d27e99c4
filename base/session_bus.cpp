/*
 * Finds the session bus address from the environment or the user's socket, and can write the
 * result back to the environment.
 */
#include "base/session_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace orvel::base {

namespace {

std::string userRuntimeDir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  return "/run/user/" + std::to_string(::getuid());
}

}  // namespace

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  const std::string socket = userRuntimeDir() + "/bus";
  struct stat info {};
  // Something other than a socket at that path does not count as a bus.
  if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  return std::nullopt;
}

bool pinSessionBusAddress() {
  // Looked up before the variable is overwritten; one that is set but empty counts as unset and
  // gets replaced.
  const auto address = sessionBusAddress();
  ::setenv("DBUS_SESSION_BUS_ADDRESS",
           address ? address->c_str() : ("unix:path=" + userRuntimeDir() + "/bus").c_str(), 1);
  return address.has_value();
}

}  // namespace orvel::base
