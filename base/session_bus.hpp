#pragma once

// The desktop's session bus as both programs find it, and its address named for every library of
// the process before any of them looks: without an address, the bus library starts a bus of its
// own, forking and exec'ing dbus-launch from a process that may already be busy (a forked child
// can hang before its exec), and looking for it costs the start-up a process.

#include <optional>
#include <string>

namespace orvel::base {

// DBUS_SESSION_BUS_ADDRESS, or the user's bus socket in XDG_RUNTIME_DIR when it is there; none
// otherwise.
std::optional<std::string> sessionBusAddress();

// Sets DBUS_SESSION_BUS_ADDRESS to the bus found; with none anywhere, to the socket's usual place,
// which then fails at once. Answers whether a bus was found. Call it before any thread runs.
bool pinSessionBusAddress();

}  // namespace orvel::base
