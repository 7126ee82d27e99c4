#pragma once

// Long-lived threads carry names ("ipc-writer", "orvel-rtc-net", ...). Linux keeps at most
// 15 bytes of a thread name, so the kernel gets the cut name and our logs the full one.

#include <string>
#include <string_view>

namespace orvel::base {

// The name as the kernel keeps it: the first 15 bytes.
std::string kernelThreadName(std::string_view name);

// Names the calling thread: the kernel takes the cut name, `currentThreadName` the full one.
void nameThisThread(std::string_view name);

// The full name of the calling thread; empty on threads never named.
const std::string& currentThreadName();

}  // namespace orvel::base
