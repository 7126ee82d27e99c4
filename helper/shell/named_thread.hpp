#pragma once

// Long-lived helper threads, named through base/thread_name.hpp ("ipc-writer", "live-stdin", ...).

#include <functional>
#include <string>
#include <string_view>

namespace orvel::helper::shell {

// Starts a detached thread named `name` running `body`. A thread that cannot be created is
// fatal: "<fatalText>: <system error>" on standard error and the process ends with status 1.
void spawnNamedThread(std::string name, std::function<void()> body, std::string_view fatalText);

// Ends the process at once with `status`, after flushing the log; helper threads may still run,
// so nothing is torn down.
[[noreturn]] void exitProcess(int status);

}  // namespace orvel::helper::shell
