/*
 * Tests the two clocks behind the Clock interface: the fake one, whose time moves when a test
 * advances it, and the Qt one, which runs on real timers and an event loop. Both drive the same
 * coroutine helper, so a sleep is checked the same way on each. A Timer handle owns its timer:
 * cancelling or destroying the handle stops it, so tests keep handles alive as long as they expect
 * callbacks.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

// Runs up to the sleep as soon as it is called. The clock and the log are held by reference and
// must outlive the task; the text is taken by value so that it stays in the coroutine frame during
// the wait.
QCoro::Task<> waitThen(Clock& clock, Millis delay, std::vector<std::string>& log, std::string what) {
  co_await clock.sleep(delay);
  log.push_back(std::move(what));
}

TEST(FakeClock, CoroutineWaitsTenSecondsOfFakeTime) {
  FakeClock clock;
  std::vector<std::string> log;
  auto task = waitThen(clock, 10s, log, "woke");
  EXPECT_FALSE(task.isReady());

  clock.advance(9999ms);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  EXPECT_EQ(log, std::vector<std::string>{"woke"});
  EXPECT_TRUE(task.isReady());
  EXPECT_EQ(clock.now(), 10s);
}

TEST(FakeClock, TimersFireInDueOrderThenCreationOrder) {
  FakeClock clock;
  std::vector<std::string> log;
  auto late = clock.start(30ms, [&] { log.push_back("late@" + std::to_string(clock.now().count())); });
  auto first = clock.start(10ms, [&] { log.push_back("first@" + std::to_string(clock.now().count())); });
  auto tie = clock.start(10ms, [&] { log.push_back("tie@" + std::to_string(clock.now().count())); });
  auto every = clock.startRepeating(12ms, [&] { log.push_back("tick@" + std::to_string(clock.now().count())); });

  // One advance runs the whole schedule, and each callback sees its own due time rather than 40.
  // The repeating timer fires at 12, 24 and 36; its next turn, 48, lies past the end.
  clock.advance(40ms);
  EXPECT_EQ(log, (std::vector<std::string>{"first@10", "tie@10", "tick@12", "tick@24", "late@30",
                                           "tick@36"}));
  EXPECT_FALSE(first.active());
  EXPECT_TRUE(every.active());
  EXPECT_EQ(clock.now(), 40ms);
}

TEST(FakeClock, CancellingStopsATimerAlsoFromItsOwnCallback) {
  FakeClock clock;
  int ticks = 0;
  // Declared before it is started so that the callback can capture the handle and cancel it.
  Timer every;
  every = clock.startRepeating(1s, [&] {
    if (++ticks == 3) every.cancel();
  });
  auto dropped = clock.start(1s, [&] { ADD_FAILURE() << "a cancelled timer fired"; });
  dropped.cancel();
  {
    auto outOfScope = clock.start(1s, [&] { ADD_FAILURE() << "a destroyed timer fired"; });
  }
  clock.advance(10s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, TimersStartedByACallbackFireInTheSameAdvance) {
  FakeClock clock;
  std::vector<std::string> log;
  // Lives outside the callback, because a handle local to it would cancel the new timer on return.
  // It is due one second after the first fired, at 2000 ms, well within the 5 s advance.
  Timer second;
  auto first = clock.start(1s, [&] {
    log.push_back("first");
    second = clock.start(1s, [&] { log.push_back("second@" + std::to_string(clock.now().count())); });
  });
  clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second@2000"}));
}

TEST(FakeClock, AWaitThatIsDestroyedCancelsItsTimer) {
  // A coroutine frame destroyed while it waits takes its pending sleep with it.
  FakeClock clock;
  {
    auto sleep = clock.sleep(5s);
    ASSERT_FALSE(sleep.await_ready());
    // Steps the awaiter by hand with a do-nothing coroutine handle, which arms the timer; leaving
    // the scope then destroys the awaiter as a dying frame would.
    sleep.await_suspend(std::noop_coroutine());
    EXPECT_EQ(clock.pendingTimers(), 1u);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(clock.sleep(0ms).await_ready()) << "a zero wait does not suspend";
}

QCoreApplication& app() {
  // QCoreApplication keeps references to argc and argv, so they are static like the instance
  // itself.
  static int argc = 1;
  static char name[] = "clock_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop until `done` holds, at most `limit`.
bool spinUntil(const std::function<bool()>& done, Millis limit = 5s) {
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  // The wait for events blocks until something happens, so this timer also wakes the loop when
  // nothing else does. Once fired it is inactive and the loop ends.
  deadline.start(limit);
  while (!done() && deadline.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

TEST(QtClock, RealTimersDriveCoroutinesAndRepeat) {
  app();
  QtClock clock;
  std::vector<std::string> log;
  const Millis started = clock.now();
  auto task = waitThen(clock, 20ms, log, "woke");
  ASSERT_TRUE(spinUntil([&] { return task.isReady(); }));
  EXPECT_GE(clock.now() - started, 20ms);

  int ticks = 0;
  Timer every = clock.startRepeating(5ms, [&] {
    if (++ticks == 3) every.cancel();
  });
  ASSERT_TRUE(spinUntil([&] { return ticks == 3; }));
  EXPECT_FALSE(every.active());

  auto cancelled = clock.start(1ms, [&] { ADD_FAILURE() << "a cancelled timer fired"; });
  cancelled.cancel();
  // Due later than the cancelled timer would have been, so its entry shows that the other had its
  // chance to fire. The log then holds "woke" and "marker".
  auto marker = clock.start(10ms, [&] { log.push_back("marker"); });
  ASSERT_TRUE(spinUntil([&] { return log.size() == 2; }));
  EXPECT_EQ(log.back(), "marker");
}

}  // namespace
}  // namespace orvel::platform
