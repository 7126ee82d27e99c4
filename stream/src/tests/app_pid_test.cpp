// Whether a process counts as running: a running one does, an ended one (a zombie still
// waiting to be reaped included) and one that never existed do not.

#include "app_pid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvel::stream {
namespace {

using namespace std::chrono_literals;

TEST(AppPid, RunningEndedAndUnknownProcesses) {
  EXPECT_TRUE(app_process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(app_process_alive(0));
  EXPECT_FALSE(app_process_alive(4194305));  // above the kernel's largest pid
  EXPECT_FALSE(app_process_alive(4294967295u));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  EXPECT_TRUE(app_process_alive(pid));
  ::kill(child, SIGKILL);
  // Not reaped yet: a zombie counts as gone.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (app_process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(app_process_alive(pid));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(app_process_alive(pid));
}

TEST(AppPid, WaitReturnsSoonAfterTheProcessEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  const auto started = std::chrono::steady_clock::now();
  wait_for_app_exit(static_cast<std::uint32_t>(child));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, 5s);  // bounded; the figure itself is the helper test's business
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvel::stream
