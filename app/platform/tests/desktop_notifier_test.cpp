#include "platform/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "boot/logging.hpp"
#include "boot/tests/run_task.hpp"
#include "notification_service.hpp"

namespace orvel {
namespace {

using testing::NotificationService;
using testing::PrivateBus;

using testing::pumpUntil;

class Notices : public ::testing::Test {
 protected:
  void SetUp() override { testing::app(); }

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
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 2 && notifier.open() == 2; }));
  const auto& first = service.shown[0];
  EXPECT_EQ(first.app, "Orvel");
  EXPECT_EQ(first.title, "ann mentioned you in #general");
  EXPECT_EQ(first.body, "hello @me");
  EXPECT_EQ(first.identifier(), "mention-4-91");
  EXPECT_TRUE(first.hints.value("suppress-sound").toBool());
  EXPECT_TRUE(first.actions.contains("default"));
  EXPECT_EQ(service.shown[1].body, "");

  service.click(first.id);
  ASSERT_TRUE(pumpUntil([&] { return clicks == 1; }));
  EXPECT_EQ(notifier.open(), 1u);
}

TEST_F(Notices, TheSameIdentifierReplacesTheNoticeOnScreen) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  DesktopNotifier notifier(app_);
  notifier.show("one", "", "mention-1-1", {});
  ASSERT_TRUE(pumpUntil([&] { return notifier.open() == 1; }));
  notifier.show("two", "", "mention-1-1", {});
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 2; }));
  EXPECT_EQ(service.shown[1].replaces, service.shown[0].id);
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(notifier.open(), 1u);
}

TEST_F(Notices, OtherPeoplesTextShowsAsWrittenWhereBodiesReadMarkup) {
  NotificationService service(bus_.connect(QStringLiteral("service")));
  service.capabilities << QStringLiteral("body-markup");
  DesktopNotifier notifier(app_);
  notifier.show("ann mentioned you in #general", "<b>@me</b> & <a href=\"x\">you</a>", "m-1-1", {});
  ASSERT_TRUE(pumpUntil([&] { return service.shown.size() == 1; }));
  EXPECT_EQ(service.shown[0].body,
            "&lt;b&gt;@me&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;you&lt;/a&gt;");
}

TEST_F(Notices, NoServiceIsUnsupportedAndFailuresAreLoggedOnce) {
  DesktopNotifier notifier(app_);
  EXPECT_EQ(notifier.permission(), NotifierPermission::unsupported);

  std::vector<std::string> lines;
  const int sub = subscribeRecords([&](const LogRecord& r) {
    if (r.logger == "notifier") lines.push_back(std::string(levelName(r.level)) + " " + r.message);
  });
  NotificationService service(bus_.connect(QStringLiteral("service")));
  service.refuse = true;
  notifier.show("a", "", "x-1", {});
  notifier.show("b", "", "x-2", {});
  pumpUntil([&] { return false; }, 300);
  unsubscribeRecords(sub);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "WARNING notification not shown: QDBusError org.freedesktop.DBus.Error.Failed: refused");
  EXPECT_EQ(notifier.open(), 0u);
}

}  // namespace
}  // namespace orvel
