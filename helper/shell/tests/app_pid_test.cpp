// Whether a process counts as running: a running one does, an ended one (a zombie still
// waiting to be reaped included) and one that never existed do not.

#include "helper/shell/app_pid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvel::helper::shell {
namespace {

using namespace std::chrono_literals;

TEST(AppPid, RunningEndedAndUnknownProcesses) {
  EXPECT_TRUE(appProcessAlive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(appProcessAlive(0));
  EXPECT_FALSE(appProcessAlive(4194305));  // above the kernel's largest pid
  EXPECT_FALSE(appProcessAlive(4294967295u));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  EXPECT_TRUE(appProcessAlive(pid));
  ::kill(child, SIGKILL);
  // Not reaped yet: a zombie counts as gone.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (appProcessAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(appProcessAlive(pid));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(appProcessAlive(pid));
}

TEST(AppPid, WaitReturnsSoonAfterTheProcessEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  const auto started = std::chrono::steady_clock::now();
  waitForAppExit(static_cast<std::uint32_t>(child));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, 5s);  // bounded; the figure itself is the helper test's business
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvel::helper::shell
