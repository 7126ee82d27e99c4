#pragma once

// The app passes its own process id; a live or watch helper must not outlive that process.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvel::helper::shell {

inline constexpr std::chrono::milliseconds kAppPollPeriod{1000};
inline constexpr std::chrono::milliseconds kAppGoneGrace{950};

// What a session does once the app is gone; it ends the process and does not return.
using AppGoneReaction = std::function<void()>;

// True while the process runs. A process that cannot be looked at, or that has ended and waits
// to be reaped, counts as gone.
bool appProcessAlive(std::uint32_t pid);

// Returns once the process is gone, checking at once and then at least every poll period.
void waitForAppExit(std::uint32_t pid);

// Body of the "app-pid" thread: waits for the app to go, logs it and runs the reaction.
void appExitWatcher(std::uint32_t pid, AppGoneReaction reaction);

// pid 0: logs that nothing is watched and drops the reaction. Otherwise starts "app-pid".
void watchAppPid(std::uint32_t pid, AppGoneReaction reaction);

}  // namespace orvel::helper::shell
