#include "helper/shell/app_pid.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "helper/shell/helper_log.hpp"
#include "helper/shell/named_thread.hpp"

namespace orvel::helper::shell {
namespace {

constexpr const char* kTarget = "orvel_stream::app_pid";

// A pid file descriptor pins the process: it cannot be confused with a later one of the same
// id, and it turns readable when the process ends (a zombie included).
int openPidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfdEnded(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;  // readable, or poll failed: both count as gone
  }
}

// Without pidfd_open (old kernels): the state letter in /proc; a zombie or a dead one is gone.
bool aliveByProc(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

bool appProcessAlive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  const int fd = openPidfd(pid);
  if (fd < 0) return errno == ENOSYS ? aliveByProc(pid) : false;
  const bool ended = pidfdEnded(fd, 0);
  ::close(fd);
  return !ended;
}

void waitForAppExit(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  const int fd = openPidfd(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return;
    while (aliveByProc(pid)) std::this_thread::sleep_for(kAppPollPeriod);
    return;
  }
  while (!pidfdEnded(fd, static_cast<int>(kAppPollPeriod.count()))) {
  }
  ::close(fd);
}

void appExitWatcher(std::uint32_t pid, AppGoneReaction reaction) {
  waitForAppExit(pid);
  base::logEvent(base::LogLevel::info, kTarget, "the app's process is gone", {{"pid", pid}});
  reaction();
}

void watchAppPid(std::uint32_t pid, AppGoneReaction reaction) {
  if (pid == 0) {
    base::logEvent(base::LogLevel::info, kTarget, "no app pid; not watching one");
    return;
  }
  spawnNamedThread(
      "app-pid",
      [pid, reaction = std::move(reaction)]() mutable {
        appExitWatcher(pid, std::move(reaction));
      },
      "app pid thread");
}

}  // namespace orvel::helper::shell
