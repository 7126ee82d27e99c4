/*
 * Runs the desktop notifier against a notification service on a private bus, each on its own
 * connection. Showing a notice only sends it; answers and clicks arrive while the event loop is
 * pumped, so the tests pump until both sides have caught up. Where nothing is supposed to happen
 * they pump for a fixed time instead. Failures are observed through the log records of the
 * "notifier" logger.
 */
#include "app/platform/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/log/logging.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::platform {
namespace {

using testing::NotificationService;
using testing::PrivateBus;

using testing::pumpUntil;

class Notices : public ::testing::Test {
 protected:
  void SetUp() override { testing::app(); }

  // Must stay ahead of the connection below, whose initializer already uses the bus.
  PrivateBus bus_;
  QDBusConnection app_ = bus_.connect(QStringLiteral("app"));
};

TEST_F(Notices, ShowsSilentlyWithIdentifierAndClicksComeBack) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  DesktopNotifier notifier(app_);
  EXPECT_EQ(notifier.permission(), NotifierPermission::granted);

  int clicks = 0;
  notifier.show("ann mentioned you in #general", "hello @me", "mention-4-91", [&] { ++clicks; });
  notifier.show("bob joined Lounge", "", "voice-3-1", [] {});
  // The service records a notice before its answer gets back to the notifier, so both sides are
  // waited for.
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 2 && notifier.open() == 2; }));
  const auto& first = service.shown[0];
  EXPECT_EQ(first.app, "Orvel");
  EXPECT_EQ(first.title, "ann mentioned you in #general");
  EXPECT_EQ(first.body, "hello @me");
  EXPECT_EQ(first.identifier(), "mention-4-91");
  EXPECT_TRUE(first.hints.value("suppress-sound").toBool());
  EXPECT_TRUE(first.actions.contains("default"));
  EXPECT_EQ(service.shown[1].body, "");

  // Only the service that showed a notice speaks for its clicks.
  NotificationService::click(bus_.connect(QStringLiteral("other")), first.id);
  // There is no event to wait for when a click is ignored, so this lets 200 ms pass with a
  // condition that never holds.
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(clicks, 0);
  service.click(first.id);
  ASSERT_TRUE(pumpUntil([&] { return clicks == 1; }));
  // The clicked notice no longer counts as open; the other one still does.
  EXPECT_EQ(notifier.open(), 1u);
}

TEST_F(Notices, TheSameIdentifierReplacesTheNoticeOnScreen) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  DesktopNotifier notifier(app_);
  notifier.show("one", "", "mention-1-1", {});
  // The replacement needs the id that the service gave the first notice, so that answer has to be
  // in before the second show.
  ASSERT_TRUE(pumpUntil([&] { return notifier.open() == 1; }));
  notifier.show("two", "", "mention-1-1", {});
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 2; }));
  EXPECT_EQ(service.shown[1].replaces, service.shown[0].id);
  // Gives the second answer time to arrive; counted as a new notice, it would raise the number to
  // 2.
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(notifier.open(), 1u);
}

TEST_F(Notices, OtherPeoplesTextShowsAsWrittenWhereBodiesReadMarkup) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  // The service answers GetCapabilities from this list. With body-markup in it, angle brackets,
  // ampersands and quotes must arrive as entities, or the desktop would read them as formatting.
  service.capabilities << QStringLiteral("body-markup");
  DesktopNotifier notifier(app_);
  notifier.show("ann mentioned you in #general", "<b>@me</b> & <a href=\"x\">you</a>", "m-1-1", {});
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 1; }));
  EXPECT_EQ(service.shown[0].body,
            "&lt;b&gt;@me&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;you&lt;/a&gt;");
}

TEST_F(Notices, WithoutAServiceNoticesAreGrantedAndTheFailureIsLoggedOnce) {
  std::vector<std::string> lines;
  // The callback writes to a local vector, so it must be unsubscribed before that goes out of
  // scope.
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "notifier")
      lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
  });
  DesktopNotifier notifier(app_);
  EXPECT_EQ(notifier.permission(), NotifierPermission::granted);
  notifier.show("a", "", "x-1", {});
  notifier.show("b", "", "x-2", {});
  pumpUntil([&] { return false; }, 300);
  // A service that comes later and refuses adds no line: one for the run.
  NotificationService service(bus_.connect(QStringLiteral("service")));
  service.refuse = true;
  notifier.show("c", "", "x-3", {});
  pumpUntil([&] { return false; }, 300);
  log::unsubscribeRecords(sub);
  ASSERT_EQ(lines.size(), 1u);
  // A search from position 0 that answers 0 means the line starts with this text. The message
  // after the error name is the bus's own wording and is left open.
  EXPECT_EQ(lines[0].rfind("WARNING notification not shown: QDBusError "
                           "org.freedesktop.DBus.Error.ServiceUnknown: ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(notifier.open(), 0u);
}

TEST_F(Notices, RefusalsAreLoggedOnce) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  service.refuse = true;
  DesktopNotifier notifier(app_);
  std::vector<std::string> lines;
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "notifier")
      lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
  });
  notifier.show("a", "", "x-1", {});
  notifier.show("b", "", "x-2", {});
  pumpUntil([&] { return false; }, 300);
  log::unsubscribeRecords(sub);
  EXPECT_EQ(lines, std::vector<std::string>{"WARNING notification not shown: QDBusError "
                                            "org.freedesktop.DBus.Error.Failed: refused"});
}

// Made, asked and shown while the bus daemon is stopped: a call that waited for the bus would
// hang here until the watchdog let the daemon go on.
TEST_F(Notices, NothingWaitsForTheBus) {
  // Made before the pause, since registering the service name waits for the daemon's reply.
  NotificationService service(bus_.connect(QStringLiteral("service")));
  bus_.pause();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool waited = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // False only when five seconds pass without `done`. Resuming the daemon then lets the stuck
    // call return, so the test fails instead of hanging.
    if (!finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
      waited = true;
      bus_.resume();
    }
  });
  {
    DesktopNotifier notifier(app_);
    // Checks before the join have to be EXPECT: an ASSERT would return early and destroy a running
    // std::thread, which ends the process.
    EXPECT_EQ(notifier.permission(), NotifierPermission::granted);
    notifier.show("ann mentioned you in #general", "hi", "mention-4-1", {});
    notifier.show("bob joined Lounge", "", "voice-3-1", {});
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_one();
    // Joining first makes it sound to read `waited` without the lock.
    watchdog.join();
    EXPECT_FALSE(waited) << "a call waited for the stopped bus";
    // Nothing is delivered while the daemon is stopped. If the watchdog has already resumed it, a
    // second SIGCONT changes nothing.
    bus_.resume();
    EXPECT_TRUE(pumpUntil([&] { return service.shown.size() == 2 && notifier.open() == 2; }));
  }
}

}  // namespace
}  // namespace orvel::platform
