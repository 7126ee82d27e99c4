/*
 * Runs the given ending work once when the desktop session or the machine is about to stop. Two
 * signals lead to end(): Qt's request to save before a log-out, and the login manager's
 * PrepareForShutdown. A delay lock, requested at construction, holds a shutdown back while the
 * work runs and is let go when it finishes.
 */
#include "app/ui/shell/session_end.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QSessionManager>

#include "app/log/logging.hpp"

namespace orvel::ui::shell {

namespace {

const log::Logger& windowLog() {
  static const log::Logger log("window");
  return log;
}

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SessionEndWatch::SessionEndWatch(Ending ending, QObject* parent)
    : SessionEndWatch(std::move(ending), QDBusConnection::systemBus(), parent) {}

SessionEndWatch::SessionEndWatch(Ending ending, std::optional<QDBusConnection> system, QObject* parent)
    : QObject(parent), ending_(std::move(ending)) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Asked to save before a log-out; the cancel of a log-out never reaches here as an end.
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { end(); });
  }
  // Without a system bus only Qt's request is left to start the end.
  if (!system || !system->isConnected()) return;
  system_ = std::move(system);
  system_->connect(kLogin1, kManagerPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                   SLOT(prepareForShutdown(bool)));
  takeDelay();
}

void SessionEndWatch::takeDelay() {
  auto ask = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManager, QStringLiteral("Inhibit"));
  ask << QStringLiteral("shutdown") << QStringLiteral("Orvel")
      << QStringLiteral("Ending the call and writing the log") << QStringLiteral("delay");
  // The login manager answers with a file descriptor, and the delay lasts while it stays open, so
  // lock_ has to keep it.
  auto* call = new QDBusPendingCallWatcher(system_->asyncCall(ask), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
    if (reply.isError()) return;  // no login manager: the end comes as the quit
    // An answer that arrives after the end began is not kept, because end() may already have done
    // its release.
    if (!ended_) lock_ = reply.value();
  });
}

void SessionEndWatch::prepareForShutdown(bool starting) {
  if (starting) end();
}

void SessionEndWatch::end() {
  if (ended_) return;
  // Marked before the work starts, since both signals can announce the same end.
  ended_ = true;
  windowLog().info("Windows is ending the session");
  // The watch and the work come in as parameters because a coroutine keeps those in its frame,
  // whereas captures would vanish with the temporary lambda. The QPointer covers a watch destroyed
  // during the wait.
  [](SessionEndWatch* self, Ending ending) -> QCoro::Task<> {
    QPointer<SessionEndWatch> alive(self);
    auto work = ending();
    co_await std::move(work);
    // The system may go on now.
    if (alive) alive->lock_ = QDBusUnixFileDescriptor();
  }(this, ending_);
}

}  // namespace orvel::ui::shell
