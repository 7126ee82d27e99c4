/*
 * Holds the session's screen saver off by keeping the cookie that Inhibit returns and handing it
 * back to UnInhibit.
 */
#include "app/platform/phone_services.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <utility>

#include "app/log/logging.hpp"

namespace orvel::platform {

namespace {

const log::Logger& awakeLog() {
  static const log::Logger log("platform");
  return log;
}

QDBusMessage screenSaverCall(const char* method) {
  return QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
      QStringLiteral("org.freedesktop.ScreenSaver"), QString::fromLatin1(method));
}

}  // namespace

void ScreenSaverKeepAwake::on() {
  // A repeated call takes no second cookie, so one off() is enough.
  if (cookie_) return;
  auto call = screenSaverCall("Inhibit");
  call << QStringLiteral("Orvel") << QStringLiteral("watching a stream");
  // Blocks the caller for up to two seconds; on failure cookie_ stays empty and a later on() asks
  // again.
  const QDBusReply<std::uint32_t> reply =
      QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (!reply.isValid()) {
    awakeLog().warning("keep awake: the screen saver did not answer: " +
                       reply.error().name().toStdString());
    return;
  }
  cookie_ = reply.value();
}

void ScreenSaverKeepAwake::off() {
  if (!cookie_) return;
  auto call = screenSaverCall("UnInhibit");
  // Clearing the cookie while reading it makes a second off(), such as the destructor's, send
  // nothing.
  call << *std::exchange(cookie_, std::nullopt);
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

}  // namespace orvel::platform
