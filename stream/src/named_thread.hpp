#pragma once

// Long-lived helper threads carry names ("ipc-writer", "live-stdin", ...). Linux keeps at most
// 15 bytes of a thread name, so the kernel gets the cut name and our logs the full one.

#include <functional>
#include <string>
#include <string_view>

namespace orvel::stream {

// The name as the kernel keeps it: the first 15 bytes.
std::string kernel_thread_name(std::string_view name);

// The full name of the calling thread, as given to spawn_named_thread; empty on other threads.
const std::string& current_thread_name();

// Starts a detached thread named `name` running `body`. A thread that cannot be created is
// fatal: "<fatalText>: <system error>" on standard error and the process ends with status 1.
void spawn_named_thread(std::string name, std::function<void()> body, std::string_view fatalText);

// Ends the process at once with `status`, after flushing the log; helper threads may still run,
// so nothing is torn down.
[[noreturn]] void exit_process(int status);

}  // namespace orvel::stream
