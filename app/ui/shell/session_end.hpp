#pragma once

// The desktop session's end, heard two ways: the session manager's request to save before a
// log-out (XSMP, through Qt's session management), and the login manager's PrepareForShutdown
// on the system bus. For the latter a delay lock is held from the start, so that the app may end
// its call and write its log before the system goes on; it is let go once that is done.

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>
#include <optional>

class QSessionManager;

namespace orvel::ui::shell {

class SessionEndWatch : public QObject {
  Q_OBJECT

 public:
  using Ending = std::function<QCoro::Task<>()>;
  // The desktop's own system bus and session manager.
  explicit SessionEndWatch(Ending ending, QObject* parent = nullptr);
  // A given system bus (none: the login manager is not asked); the session manager as Qt has it.
  SessionEndWatch(Ending ending, std::optional<QDBusConnection> system, QObject* parent = nullptr);

  // The login manager granted the delay lock.
  bool delaying() const { return lock_.isValid(); }

 private slots:
  void prepareForShutdown(bool starting);

 private:
  void takeDelay();
  void end();

  Ending ending_;
  std::optional<QDBusConnection> system_;
  QDBusUnixFileDescriptor lock_;
  bool ended_ = false;
};

}  // namespace orvel::ui::shell
