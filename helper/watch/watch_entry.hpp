#pragma once

// `orvel-stream watch`: waits for the app's hello, lays out the watch's threads and channels,
// runs the viewer window on the calling (main) thread and ends within its time limits.

#include <cstdint>

namespace orvel::helper::watch {

// The whole subcommand; returns when the watch is over (the caller flushes and exits).
void runWatch(std::uint32_t appPid);

}  // namespace orvel::helper::watch
