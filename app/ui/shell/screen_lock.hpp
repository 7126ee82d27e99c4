#pragma once

// The desktop session's screen lock, heard over D-Bus: the screensaver's ActiveChanged signal on
// the session bus, and the login manager's Lock and Unlock of this session on the system bus.
// The login manager sends those on the session's own object path, which is asked for first,
// without waiting on the bus.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QDBusPendingCallWatcher;

namespace orvel::ui::shell {

class ScreenLockWatch : public QObject {
  Q_OBJECT

 public:
  // The desktop's own buses.
  explicit ScreenLockWatch(std::function<void(bool locked)> onLock, QObject* parent = nullptr);
  // Given buses; no system bus leaves the login manager out.
  ScreenLockWatch(std::function<void(bool locked)> onLock, QDBusConnection session,
                  std::optional<QDBusConnection> system, QObject* parent = nullptr);
  // Whether a bus took a subscription so far; the login manager's comes once its answer is in.
  bool listening() const { return listening_; }
  // The object path of this login session once the login manager told it, else empty.
  const QString& sessionPath() const { return sessionPath_; }

 private slots:
  void activeChanged(bool active);
  void sessionLocked();
  void sessionUnlocked();

 private:
  // Asks the login manager for the session: "auto" first, then by this process.
  void askSession(bool byProcess);
  void sessionAnswered(QDBusPendingCallWatcher* call, bool byProcess);
  void report(bool locked);

  std::function<void(bool)> onLock_;
  std::optional<QDBusConnection> system_;
  QString sessionPath_;
  bool listening_ = false;
  bool locked_ = false;
};

}  // namespace orvel::ui::shell
