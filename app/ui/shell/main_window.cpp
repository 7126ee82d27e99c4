/*
 * Builds the top-level window around one RootView and keeps it in step with the controller. open()
 * has to follow construction: it connects the signals, sets the callbacks, puts up the tray and
 * decides whether to show. From then on the controller's changed signal drives the scale and the
 * late login check, the unread model drives title and badge, and focus changes go back to the
 * controller. The tray_ pointer decides whether a close hides the window or quits, and hidden_
 * records which state it was left in.
 */
#include "app/ui/shell/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "app/controller/app_controller.hpp"
#include "app/log/logging.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/screen_lock.hpp"
#include "app/ui/shell/session_end.hpp"
#include "app/ui/theme/product_mark.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/theme/ui_scale.hpp"

namespace orvel::ui::shell {

namespace {

const log::Logger& windowLog() {
  static const log::Logger log("window");
  return log;
}

}  // namespace

QImage MainWindow::trayPicture() {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  theme::paintOrvelMark(painter, QRectF(0, 0, 64, 64));
  return image;
}

MainWindow::MainWindow(controller::AppController& controller, bool hiddenStart,
                       std::function<void()> quit, bool withTray, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      hiddenStart_(hiddenStart),
      hidden_(hiddenStart),
      quit_(std::move(quit)),
      withTray_(withTray),
      title_(QStringLiteral("Orvel")) {
  setObjectName(QStringLiteral("main-window"));
  setWindowTitle(title_);
  setWindowIcon(QIcon(QPixmap::fromImage(trayPicture())));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  root_ = new RootView(controller_, this);
  box->addWidget(root_);
}

MainWindow::~MainWindow() {
  // Both callbacks capture this window, and the controller is only referenced here, so it may
  // still call them after the window is gone unless they are cleared.
  controller_.onAlert = nullptr;
  controller_.onNotificationClick = nullptr;
  if (tray_) tray_->hide();
}

void MainWindow::useLockBuses(QDBusConnection session, std::optional<QDBusConnection> system) {
  lockBuses_.emplace(std::move(session), std::move(system));
}

void MainWindow::open() {
  // Stored before the connect, so followController() resizes for a later change of scale and not
  // on its first run.
  scale_ = controller_.settings().uiScale;
  connect(&controller_, &controller::AppController::changed, this, &MainWindow::followController);
  connect(&controller_.unread(), &state::UnreadModel::changed, this, &MainWindow::followUnread);
  controller_.onAlert = [this] { flash(); };
  controller_.onNotificationClick = [this] { showWindow(); };
  // A window that has not been shown gets no activation change, so the controller is told here
  // that it lacks the focus.
  if (hiddenStart_) controller_.setWindowFocused(false);
  // The buses are reached once the window is up: connecting takes a while on some desktops.
  QTimer::singleShot(0, this, [this] {
    // The window is the timer's context, so this step is dropped if the window is destroyed first.
    // Until it has run, screenLock() and sessionEnd() return null.
    auto onLock = [this](bool locked) { controller_.settingsOps().onScreenLock(locked); };
    lock_ = lockBuses_ ? std::make_unique<ScreenLockWatch>(std::move(onLock), lockBuses_->first,
                                                           lockBuses_->second)
                       : std::make_unique<ScreenLockWatch>(std::move(onLock));
    auto onEnd = [this]() { return sessionEnding(); };
    sessionEnd_ = lockBuses_ ? std::make_unique<SessionEndWatch>(std::move(onEnd), lockBuses_->second)
                             : std::make_unique<SessionEndWatch>(std::move(onEnd));
  });

  if (withTray_ && QSystemTrayIcon::isSystemTrayAvailable()) {
    QImage picture;
    try {
      picture = trayPicture();
    } catch (const std::exception& error) {
      windowLog().warning("tray icon asset unreadable: " + log::errorTypeName(error));
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    if (!picture.isNull())
      tray_->setIcon(QIcon(QPixmap::fromImage(picture)));
    else
      windowLog().warning("tray icon image not found: assets/tray.png");
    tray_->setToolTip(title_);
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->setObjectName(QStringLiteral("tray-menu"));
    auto* openItem = trayMenu_->addAction(QStringLiteral("Open Orvel"));
    openItem->setObjectName(QStringLiteral("tray-open"));
    connect(openItem, &QAction::triggered, this, &MainWindow::showWindow);
    trayMenu_->addSeparator();
    auto* quitItem = trayMenu_->addAction(QStringLiteral("Quit"));
    quitItem->setObjectName(QStringLiteral("tray-quit"));
    connect(quitItem, &QAction::triggered, this, [this] {
      if (quit_) quit_();
    });
    // The icon does not own its menu. trayMenu_ is declared before tray_, so the icon is destroyed
    // first and does not outlive the menu it points to.
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              // Trigger is the plain click; the click that asks for the context menu arrives with
              // another reason and leaves the window alone.
              if (reason == QSystemTrayIcon::Trigger) showWindow();
            });
    tray_->show();
    if (!tray_->isVisible()) windowLog().warning("tray icon not shown");
    // Qt would otherwise quit when the last visible window closes, for example a dialog closed
    // while this window sits in the tray.
    qApp->setQuitOnLastWindowClosed(false);
  } else if (withTray_) {
    windowLog().warning("no tray icon: the system refused it");
  }

  // The minimum goes first because resize() is bounded by it: at a large scale the window opens
  // bigger than kOpenSize.
  setMinimumSize(theme::minWindowSize(scale_));
  resize(kOpenSize);
  // rect() already has the new size. With 1920 × 1040 free from the origin, the centres are 959,
  // 519 and 559, 359, so a 1120 × 720 window moves to 400, 160.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // Counts may have been there before the signal was connected, so title and badge are brought up
  // to date once by hand.
  followUnread();

  if (hiddenStart_ && !tray_) {
    windowLog().warning("hidden start without a tray icon: showing the window");
    showWindow();
  } else if (!hiddenStart_) {
    showWindow();
  }
}

bool MainWindow::exposed() const {
  const QWindow* handle = windowHandle();
  return handle && handle->isExposed();
}

void MainWindow::showIfLogin() {
  if (!hiddenStart_ || !hidden_) return;
  if (controller_.route() == controller::AppRoute::login) {
    windowLog().info("hidden start, login needed: showing the window");
    showWindow();
  } else {
    // Arms followController() to show the window when the route turns to login. The wish stays
    // armed if the user opens the window and closes it to the tray in between.
    showOnLogin_ = true;
  }
}

void MainWindow::showWindow() {
  show();
  raise();
  activateWindow();
  hidden_ = false;
}

void MainWindow::flash() {
  // On X11 the urgency hint: the taskbar marks the window until it gets the focus.
  ++flashes_;
  QApplication::alert(this, 0);
}

QCoro::Task<> MainWindow::sessionEnding() {
  // The system ends the process itself afterwards.
  try {
    co_await controller_.shutdown();
  } catch (const std::exception& error) {
    windowLog().warning("shutdown failed: " + log::errorTypeName(error));
  }
  // A separate try, so that a failed shutdown still gets its log flushed, the warning above
  // included.
  try {
    co_await log::flushLogging();
  } catch (const std::exception& error) {
    windowLog().warning("log flush failed: " + log::errorTypeName(error));
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (tray_) {
    event->ignore();
    hide();
    hidden_ = true;
    return;
  }
  event->accept();
  if (quit_) quit_();
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) controller_.setWindowFocused(isActiveWindow());
  QWidget::changeEvent(event);
}

void MainWindow::fillScreen() {
  // Keeps followController() from bringing a minimum size back on a scale change. open() sets size
  // and minimum without looking at this flag, so a call before it would be undone.
  fillsScreen_ = true;
  setMinimumSize(0, 0);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    setGeometry(screen->availableGeometry());
}

void MainWindow::followController() {
  if (showOnLogin_ && hidden_ && controller_.route() == controller::AppRoute::login) {
    showOnLogin_ = false;
    windowLog().info("hidden start, login needed: showing the window");
    showWindow();
  }
  const double scale = controller_.settings().uiScale;
  if (scale != scale_ && !fillsScreen_) {
    scale_ = scale;
    // With a least size of 1000 × 900, a window of 1120 × 720 becomes 1120 × 900. A lower scale
    // only lowers the minimum and leaves the size as it is.
    const QSize least = theme::minWindowSize(scale);
    setMinimumSize(least);
    // Only the side that is too small grows.
    if (width() < least.width() || height() < least.height())
      resize(std::max(width(), least.width()), std::max(height(), least.height()));
  }
}

void MainWindow::followUnread() {
  const auto& unread = controller_.unread();
  const UnreadBadge badge = badgeOf(unread.mentionTotal(), unread.total());
  if (!(badge == badge_)) {
    badge_ = badge;
    // The badge goes onto a fresh picture each time, so the previous one does not show through.
    if (tray_) tray_->setIcon(QIcon(QPixmap::fromImage(trayIconWithBadge(trayPicture(), badge))));
  }
  const QString title = windowTitleFor(unread.total());
  if (title != title_) {
    title_ = title;
    setWindowTitle(title);
    if (tray_) tray_->setToolTip(title);
  }
}

}  // namespace orvel::ui::shell
