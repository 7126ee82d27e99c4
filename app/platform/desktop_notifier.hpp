#pragma once

// Notifications through the session bus's org.freedesktop.Notifications service. A click comes
// back as the service's "default" action. The notice's identifier travels as the hint
// "x-orvel-identifier", and a notice with an identifier already on screen replaces it. The body is
// other people's text: where the service reads markup in bodies, it is escaped so that it shows
// as written. Nothing here waits for the bus: every call is answered later on the event loop.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/platform/notifier.hpp"

namespace orvel::platform {

class DesktopNotifier final : public QObject, public Notifier, protected QDBusContext {
  Q_OBJECT

 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                           QObject* parent = nullptr);

  // Always granted on the desktop; a desktop without a notification service fails the show, and
  // that is logged once.
  NotifierPermission permission() override;
  void show(const QString& title, const QString& body, const QString& identifier,
            std::function<void()> onClick) override;

  // Notices shown and not yet closed or clicked.
  std::size_t open() const { return shown_.size(); }

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  struct Shown {
    QString identifier;
    std::function<void()> onClick;
    QString sender;  // the unique bus name of the service that showed it
  };
  struct Pending {
    QString title, body, identifier;
    std::function<void()> onClick;
  };
  void notify(Pending notice);
  void failed(const QString& error);
  // Whether the signal being handled comes from the service that showed notice `id`.
  bool fromItsService(uint id) const;

  QDBusConnection bus_;
  std::map<uint, Shown> shown_;
  bool failureLogged_ = false;
  // Whether the service reads markup in bodies: asked before the first notice, and again after
  // a failed answer. Notices wait for the answer.
  std::optional<bool> bodyMarkup_;
  bool asking_ = false;
  std::vector<Pending> waiting_;
};

}  // namespace orvel::platform
