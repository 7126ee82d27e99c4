// The session's end heard from a login manager on a private bus: the app's work runs once, with
// the delay lock held until it is done; others on the bus cannot end the session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include "app/log/logging.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/ui/shell/session_end.hpp"

#include <qcoro/qcorotimer.h>
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::shell {
namespace {

// The login manager: grants a delay lock (a pipe whose far end it keeps, so that it sees the
// lock let go) and sends PrepareForShutdown.
class DelayingLogin1 : public QDBusVirtualObject {
 public:
  explicit DelayingLogin1(QDBusConnection bus) : bus_(std::move(bus)) {
    if (!bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this) ||
        !bus_.registerService(QStringLiteral("org.freedesktop.login1")))
      throw std::runtime_error("the login manager's name is taken");
  }
  ~DelayingLogin1() override {
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    if (held_ >= 0) ::close(held_);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& from) override {
    if (message.member() != QLatin1String("Inhibit")) return false;
    asks << message.arguments().value(0).toString() + " " + message.arguments().value(3).toString();
    int ends[2];
    if (::pipe(ends) != 0) return false;
    held_ = ends[0];
    ::fcntl(held_, F_SETFL, O_NONBLOCK);
    from.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
    ::close(ends[1]);  // the reply carried a copy
    return true;
  }
  // Whether the lock is still held: its far end is still open somewhere.
  bool locked() const {
    char byte;
    return held_ >= 0 && ::read(held_, &byte, 1) < 0 && errno == EAGAIN;
  }
  void prepare(QDBusConnection from, bool starting) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForShutdown"));
    signal << starting;
    from.send(signal);
  }
  void prepare(bool starting) { prepare(bus_, starting); }

  QStringList asks;

 private:
  QDBusConnection bus_;
  int held_ = -1;
};

TEST(SessionEnd, TheShutdownRunsTheAppsWorkOnceThenLetsTheSystemGoOn) {
  testing::guiApp();
  orvel::testing::PrivateBus bus;
  DelayingLogin1 login(bus.connect("login1"));
  std::vector<std::string> lines;
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "window") lines.push_back(r.message);
  });
  int endings = 0;
  bool finishWork = false;
  SessionEndWatch watch(
      [&]() -> QCoro::Task<> {
        ++endings;
        // The work takes its time; the lock holds meanwhile.
        while (!finishWork) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
      },
      bus.connect("app-system"));
  ASSERT_TRUE(orvel::testing::pumpUntil([&] { return watch.delaying(); }));
  EXPECT_EQ(login.asks, QStringList{"shutdown delay"});

  // Another on the bus, and a shutdown called off, end nothing.
  login.prepare(bus.connect("other"), true);
  login.prepare(false);
  orvel::testing::pumpUntil([] { return false; }, 200);
  EXPECT_EQ(endings, 0);

  login.prepare(true);
  login.prepare(true);
  ASSERT_TRUE(orvel::testing::pumpUntil([&] { return endings > 0; }));
  orvel::testing::pumpUntil([] { return false; }, 100);
  EXPECT_EQ(endings, 1);
  EXPECT_TRUE(login.locked());
  finishWork = true;
  EXPECT_TRUE(orvel::testing::pumpUntil([&] { return !login.locked(); }));
  log::unsubscribeRecords(sub);
  EXPECT_EQ(lines, std::vector<std::string>{"Windows is ending the session"});
}

}  // namespace
}  // namespace orvel::ui::shell
