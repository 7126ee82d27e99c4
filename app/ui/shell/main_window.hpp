#pragma once

// The desktop window and the tray icon: the window opens at 1120 × 720 centred with the minimum
// size of the UI scale, hides to the tray on close (or quits without a tray), shows the unread
// count in its title and the badge on the tray icon, tells the controller when it gains and
// loses focus, raises the urgency hint for the taskbar flash, passes the screen lock on, and ends
// the app's work when the desktop session ends.

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/ui/shell/unread_badge.hpp"

class QMenu;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::shell {

class RootView;
class ScreenLockWatch;
class SessionEndWatch;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kOpenSize{1120, 720};

  // `quit` ends the app (the boot's quit sequence); `withTray` false leaves the tray out even
  // where the desktop has one.
  MainWindow(controller::AppController& controller, bool hiddenStart, std::function<void()> quit,
             bool withTray = true, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The buses the screen lock and the session's end are heard on, in place of the desktop's
  // own; before open().
  void useLockBuses(QDBusConnection session, std::optional<QDBusConnection> system);
  ScreenLockWatch* screenLock() const { return lock_.get(); }
  SessionEndWatch* sessionEnd() const { return sessionEnd_.get(); }

  // Puts the tray up, sizes and centres the window, and shows it unless the start is hidden
  // (a hidden start without a tray shows it anyway).
  void open();
  // After the controller's start: a hidden start shows the window once a login is needed.
  void showIfLogin();
  // Shows the window and brings it forward.
  void showWindow();
  // The window is the device's whole screen (builds without the desktop's shell): no minimum
  // size of its own.
  void fillScreen();
  // The taskbar flash: the window asks for the user's attention.
  void flash();
  int flashes() const { return flashes_; }

  bool hasTray() const { return tray_ != nullptr; }
  // The window is on screen (mapped and exposed).
  bool exposed() const;
  bool hiddenNow() const { return hidden_; }
  const UnreadBadge& badge() const { return badge_; }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  RootView* root() const { return root_; }
  // The tray picture without a badge: the product mark.
  static QImage trayPicture();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void followController();
  void followUnread();
  // The session ends: the controller's shutdown and the log's flush, the process left to the
  // system.
  QCoro::Task<> sessionEnding();

  controller::AppController& controller_;
  bool hiddenStart_;
  bool hidden_;
  bool showOnLogin_ = false;
  std::function<void()> quit_;
  bool withTray_;
  bool fillsScreen_ = false;
  double scale_ = 0;
  int flashes_ = 0;
  UnreadBadge badge_;
  QString title_;
  RootView* root_;
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::optional<std::pair<QDBusConnection, std::optional<QDBusConnection>>> lockBuses_;
  std::unique_ptr<ScreenLockWatch> lock_;
  std::unique_ptr<SessionEndWatch> sessionEnd_;
};

}  // namespace orvel::ui::shell
