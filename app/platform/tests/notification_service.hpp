#pragma once

// A private session bus (its own dbus-daemon) and a notification service that records what it
// is asked to show and can click a notice the way a desktop does.

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orvel::testing {

// Runs the event loop until `done` holds or `ms` of real time passed; answers `done()`.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Lets every call that `caller` has out come back. A call still out when the process ends keeps
// its connection alive past the bus library's own clean-up, which then warns from its thread and
// leaves the connection behind.
inline bool settleCalls(QObject& caller, int ms = 5000) {
  return pumpUntil(
      [&caller] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return caller.findChildren<QDBusPendingCallWatcher*>().isEmpty();
      },
      ms);
}

struct ShownNotice {
  uint id = 0;
  QString app;
  uint replaces = 0;
  QString title;
  QString body;
  QStringList actions;
  QVariantMap hints;
  QString identifier() const {
    return hints.value(QStringLiteral("x-orvel-identifier")).toString();
  }
};

class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
      throw std::runtime_error("dbus-daemon did not start");
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  // Stops and resumes the bus daemon: while it is stopped, anything that waits for the bus waits.
  void pause() { ::kill(static_cast<pid_t>(daemon_.processId()), SIGSTOP); }
  void resume() { ::kill(static_cast<pid_t>(daemon_.processId()), SIGCONT); }

  // A new connection to the bus under a name of its own.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    auto bus = QDBusConnection::connectToBus(address_, name);
    if (!bus.isConnected()) throw std::runtime_error("no connection to the private bus");
    return bus;
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

class NotificationService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit NotificationService(QDBusConnection bus) : bus_(std::move(bus)) {
    bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                        QDBusConnection::ExportAllSlots);
    if (!bus_.registerService(QStringLiteral("org.freedesktop.Notifications")))
      throw std::runtime_error("the notification service name is taken");
  }
  ~NotificationService() override {
    bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  }

  std::vector<ShownNotice> shown;
  bool refuse = false;
  QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

  // What the desktop does when the user clicks the notice; `from` sends it in another's place.
  void click(uint id) { click(bus_, id); }
  static void click(QDBusConnection from, uint id) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    from.send(signal);
  }

 public slots:
  uint Notify(const QString& app, uint replaces, const QString&, const QString& title,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    if (refuse) {
      sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
      return 0;
    }
    const uint id = replaces != 0 ? replaces : nextId_++;
    shown.push_back({id, app, replaces, title, body, actions, hints});
    return id;
  }
  QStringList GetCapabilities() { return capabilities; }

 private:
  QDBusConnection bus_;
  uint nextId_ = 1;
};

}  // namespace orvel::testing
