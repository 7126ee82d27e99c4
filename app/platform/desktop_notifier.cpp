/*
 * Sends notices over D-Bus and runs their click callbacks. The first notice triggers a capability
 * query, and notices queue in waiting_ until it finishes. notify() then sends each one, and the
 * reply supplies the id under which shown_ keeps the callback. Click and close signals look up
 * that id, check the sender and remove the entry.
 */
#include "app/platform/desktop_notifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "app/log/logging.hpp"

namespace orvel::platform {

namespace {
const log::Logger kLog("notifier");
}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  // Signals from any sender: naming the service would make the bus connection ask, and wait for,
  // the name's owner. The sender is checked against the service that showed the notice instead.
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onClosed(uint, uint)));
}

NotifierPermission DesktopNotifier::permission() {
  return NotifierPermission::granted;
}

void DesktopNotifier::show(const QString& title, const QString& body, const QString& identifier,
                           std::function<void()> onClick) {
  Pending notice{title, body, identifier, std::move(onClick)};
  // Tests whether an answer is known, not what it says: a stored false also sends at once.
  if (bodyMarkup_) return notify(std::move(notice));
  waiting_.push_back(std::move(notice));
  // Only the notice that turns asking_ on sends the query; those arriving before the answer just
  // join the queue.
  if (std::exchange(asking_, true)) return;
  auto ask = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                            QStringLiteral("GetCapabilities"));
  // Being a child of this object, the watcher dies with it, so its callback cannot run on a
  // destroyed notifier.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    asking_ = false;
    const QDBusPendingReply<QStringList> caps = *w;
    if (!caps.isError()) bodyMarkup_ = caps.value().contains(QStringLiteral("body-markup"));
    // Without an answer the notices go out as they are; the next one asks again.
    for (auto& notice : std::exchange(waiting_, {})) notify(std::move(notice));
  });
}

void DesktopNotifier::notify(Pending notice) {
  if (bodyMarkup_.value_or(false)) notice.body = notice.body.toHtmlEscaped();
  // Zero asks the service for a new notice; an id found under the same identifier asks it to
  // replace that one.
  uint replaces = 0;
  for (const auto& [id, shown] : shown_) {
    if (shown.identifier == notice.identifier) replaces = id;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  hints.insert(QStringLiteral("x-orvel-identifier"), notice.identifier);
  // Actions come as key and label pairs, and -1 leaves the display time to the service.
  call << QStringLiteral("Orvel") << replaces << QString() << notice.title << notice.body
       << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
       << static_cast<int>(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, replaces, identifier = notice.identifier,
           onClick = std::move(notice.onClick)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
              failed(reply.error().name() + QStringLiteral(": ") + reply.error().message());
              return;
            }
            // Erase before storing: if the service reuses the id, say 7 replaced by 7, the other
            // order would delete the new entry.
            if (replaces != 0) shown_.erase(replaces);
            shown_[reply.value()] = Shown{identifier, onClick, reply.reply().service()};
          });
}

bool DesktopNotifier::fromItsService(uint id) const {
  const auto it = shown_.find(id);
  // calledFromDBus() comes before message(), which is only meaningful while a D-Bus call is being
  // handled.
  return it != shown_.end() && calledFromDBus() && message().service() == it->second.sender;
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
  if (action != QStringLiteral("default") || !fromItsService(id)) return;
  const auto it = shown_.find(id);
  // The callback is moved out and the entry erased before it runs, so it may call show() freely
  // and a later close signal finds nothing.
  const auto onClick = std::move(it->second.onClick);
  shown_.erase(it);
  if (onClick) onClick();
}

void DesktopNotifier::onClosed(uint id, uint) {
  if (fromItsService(id)) shown_.erase(id);
}

void DesktopNotifier::failed(const QString& error) {
  // The flag is never reset, so one notifier logs only its first failure.
  if (std::exchange(failureLogged_, true)) return;
  kLog.warning("notification not shown: QDBusError " + log::logExcerpt(error.toStdString()));
}

}  // namespace orvel::platform
