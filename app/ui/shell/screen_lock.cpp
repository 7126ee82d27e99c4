/*
 * Merges two sources of lock signals into one callback that runs only when the state changes. The
 * screensaver signals are subscribed to at once. The login manager takes two steps: askSession()
 * sends a call, and sessionAnswered() uses the returned path to subscribe, or asks once more in
 * another way. All the slots end in report(), which holds the last known state.
 */
#include "app/ui/shell/screen_lock.hpp"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "app/log/logging.hpp"

namespace orvel::ui::shell {

namespace {

const log::Logger& lockLog() {
  static const log::Logger log("window");
  return log;
}

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

}  // namespace

ScreenLockWatch::ScreenLockWatch(std::function<void(bool)> onLock, QObject* parent)
    : ScreenLockWatch(std::move(onLock), QDBusConnection::sessionBus(),
                      QDBusConnection::systemBus(), parent) {}

ScreenLockWatch::ScreenLockWatch(std::function<void(bool)> onLock, QDBusConnection session,
                                 std::optional<QDBusConnection> system, QObject* parent)
    : QObject(parent), onLock_(std::move(onLock)) {
  if (session.isConnected()) {
    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
      const QString name = QString::fromLatin1(service);
      // The object path is the service name with slashes, so org.gnome.ScreenSaver gives
      // /org/gnome/ScreenSaver.
      const QString path =
          QLatin1Char('/') + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
      // The |= still makes the second connect after the first succeeded, so both names are
      // subscribed to.
      listening_ |= session.connect(QString(), path, name, QStringLiteral("ActiveChanged"), this,
                                    SLOT(activeChanged(bool)));
    }
  }
  if (system && system->isConnected()) {
    system_ = std::move(system);
    // With a system bus, whether to log that there is no signal is left to sessionAnswered(),
    // since only the answer settles it.
    askSession(false);
  } else if (!listening_) {
    lockLog().info("no screen lock signal on this desktop");
  }
}

void ScreenLockWatch::askSession(bool byProcess) {
  auto ask = QDBusMessage::createMethodCall(
      kLogin1, QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"),
      byProcess ? QStringLiteral("GetSessionByPID") : QStringLiteral("GetSession"));
  if (byProcess)
    ask << static_cast<uint>(::getpid());
  else
    ask << QStringLiteral("auto");
  // The watcher is a child of this object, so destroying the watch while the call is pending also
  // ends the wait.
  auto* call = new QDBusPendingCallWatcher(system_->asyncCall(ask), this);
  connect(call, &QDBusPendingCallWatcher::finished, this,
          [this, byProcess](QDBusPendingCallWatcher* done) { sessionAnswered(done, byProcess); });
}

void ScreenLockWatch::sessionAnswered(QDBusPendingCallWatcher* call, bool byProcess) {
  call->deleteLater();
  const QDBusPendingReply<QDBusObjectPath> reply = *call;
  if (reply.isError()) {
    // Older login managers know no "auto".
    if (!byProcess) {
      // Any error on the first try leads here. The second try passes true, so a further error
      // falls through to the log and the asking stops.
      askSession(true);
      return;
    }
    lockLog().info("no login session on the system bus: " + reply.error().message().toStdString());
    if (!listening_) lockLog().info("no screen lock signal on this desktop");
    return;
  }
  sessionPath_ = reply.value().path();
  // Only the one that answered may lock: a signal from elsewhere on the bus is not heard.
  const QString sender = reply.reply().service();
  const QString iface = QStringLiteral("org.freedesktop.login1.Session");
  bool subscribed = system_->connect(sender, sessionPath_, iface, QStringLiteral("Lock"), this,
                                     SLOT(sessionLocked()));
  // Lock and Unlock must both connect for the login manager to count as a source; one alone leaves
  // listening_ as it was.
  subscribed &= system_->connect(sender, sessionPath_, iface, QStringLiteral("Unlock"), this,
                                 SLOT(sessionUnlocked()));
  listening_ |= subscribed;
  if (!listening_) lockLog().info("no screen lock signal on this desktop");
}

void ScreenLockWatch::activeChanged(bool active) {
  report(active);
}

void ScreenLockWatch::sessionLocked() {
  report(true);
}

void ScreenLockWatch::sessionUnlocked() {
  report(false);
}

// Passes on changes only. If ActiveChanged(true) and then Lock arrive, onLock_ runs once with
// true, and the later Unlock and ActiveChanged(false) give one false. The state starts as
// unlocked, so an unlock heard first is dropped.
void ScreenLockWatch::report(bool locked) {
  // Both buses may tell the same lock.
  if (locked == locked_) return;
  // Stored before the callback, so a report made from within it is compared with the new state.
  locked_ = locked;
  if (onLock_) onLock_(locked);
}

}  // namespace orvel::ui::shell
