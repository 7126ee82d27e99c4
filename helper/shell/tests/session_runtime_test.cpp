// The live session's runtime: its workers, blocking threads, stop requests and the shutdown that
// waits a bounded time or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>

#include "base/thread_name.hpp"
#include "helper/shell/session_runtime.hpp"

namespace orvel::helper::shell {
namespace {

using namespace std::chrono_literals;

TEST(SessionRuntime, TwoWorkersRunTasksSideBySideAndBlockOnGivesTheResult) {
  auto runtime = SessionRuntime::create();
  ASSERT_TRUE(runtime);
  auto& rt = *runtime.value();
  EXPECT_EQ(rt.workers(), 2u);
  // Two tasks that each wait for the other can only both finish on two workers.
  std::latch both(2);
  std::mutex mutex;
  std::set<std::string> names;
  auto task = [&](std::stop_token) {
    both.arrive_and_wait();
    std::lock_guard lock(mutex);
    names.insert(base::currentThreadName());
  };
  auto a = rt.spawn(task);
  auto b = rt.spawn(task);
  EXPECT_TRUE(a.waitFor(5s));
  EXPECT_TRUE(b.waitFor(5s));
  EXPECT_EQ(names, (std::set<std::string>{"orvel-live-rt"}));
  EXPECT_EQ(rt.blockOn([] { return 42; }), 42);
  EXPECT_TRUE(rt.shutdown(1s));
}

TEST(SessionRuntime, AWorkerThatCannotStartGivesTheSystemsErrorAndNoRuntime) {
  int started = 0;
  auto runtime = SessionRuntime::create(2, [&](std::function<void()> body) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(),
            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
}

TEST(SessionRuntime, ShutdownWaitsABoundedTimeAndLetsAHungTaskGo) {
  auto runtime = SessionRuntime::create();
  ASSERT_TRUE(runtime);
  auto& rt = *runtime.value();
  // A task that ignores its stop request, and a blocking one that honours it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto busyWorkers = std::make_shared<std::atomic<int>>(0);
  auto hung = rt.spawn([release, busyWorkers](std::stop_token) {
    ++*busyWorkers;
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  bool started = false;
  auto polite = rt.spawnBlocking(
      [](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      },
      &started);
  EXPECT_TRUE(started);
  std::atomic<bool> ran{false};
  // Both workers busy: this one stays queued and is dropped by the shutdown.
  auto busy = rt.spawn([release, busyWorkers](std::stop_token) {
    ++*busyWorkers;
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  auto queued = rt.spawn([&](std::stop_token) { ran = true; });
  for (int i = 0; i < 5000 && busyWorkers->load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(busyWorkers->load(), 2);
  EXPECT_FALSE(rt.shutdown(50ms));
  EXPECT_TRUE(polite.waitFor(5s));
  EXPECT_TRUE(queued.finished());
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(hung.finished());
  release->store(true);
  EXPECT_TRUE(hung.waitFor(5s));
  EXPECT_TRUE(busy.waitFor(5s));
  // Nothing is taken any more.
  EXPECT_TRUE(rt.spawn([&](std::stop_token) { ran = true; }).finished());
  EXPECT_FALSE(ran.load());
}

TEST(SessionRuntime, ACancelledTaskThatHasNotStartedNeverRuns) {
  auto runtime = SessionRuntime::create(1);
  ASSERT_TRUE(runtime);
  auto& rt = *runtime.value();
  std::latch go(1);
  auto first = rt.spawn([&](std::stop_token) { go.wait(); });
  std::atomic<bool> ran{false};
  auto second = rt.spawn([&](std::stop_token) { ran = true; });
  second.cancel();
  go.count_down();
  EXPECT_TRUE(first.waitFor(5s));
  EXPECT_TRUE(second.waitFor(5s));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(rt.shutdown(1s));
}

}  // namespace
}  // namespace orvel::helper::shell
