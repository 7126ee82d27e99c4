#pragma once

// The watch subcommand as the helper's shell starts it. This is the least watch: it waits for
// the hello and follows the app's lines, without a room or a viewer window; the watch session
// with its viewer replaces it whole.

#include <cstdint>

namespace orvel::stream {

// Runs the whole `watch` subcommand on the calling (main) thread; returns when it is over.
void run_watch(std::uint32_t appPid);

}  // namespace orvel::stream
