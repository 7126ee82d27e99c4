/*
 * Runs everything through follow(), which the constructor calls once and the controller's changed
 * signal calls from then on. It reads the scale and the route from the controller, builds the
 * route's page if there is none yet, brings it to the front of the stack and then discards the
 * page it replaced. Only the starting page lasts as long as the root itself.
 */
#include "app/ui/shell/root_view.hpp"

#include <QApplication>
#include <QScreen>
#include <QStackedLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/pages/login_view.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/theme/ui_scale.hpp"

namespace orvel::ui::shell {

RootView::RootView(controller::AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("root-view"));
  setProperty("surface", "page");
  setAttribute(Qt::WA_StyledBackground);
  stack_ = new QStackedLayout(this);
  starting_ = new QWidget(this);
  starting_->setObjectName(QStringLiteral("starting-page"));
  stack_->addWidget(starting_);

  theme::Theme::current().setScale(controller_.settings().uiScale);
  // The desktop's text size (clamped), now and whenever the desktop changes it.
  theme::Theme::current().setTextScale(theme::desktopTextScale());
  if (QScreen* screen = QGuiApplication::primaryScreen())
    connect(screen, &QScreen::logicalDotsPerInchChanged, this,
            [] { theme::Theme::current().setTextScale(theme::desktopTextScale()); });
  keys_ = new theme::ScaleShortcuts(
      [this](int direction) { controller_.settingsOps().stepUiScale(direction); }, this);
  // A filter on the application sees key events whichever widget has the focus. The destructor
  // takes it off before the base class deletes keys_ as a child.
  qApp->installEventFilter(keys_);
  connect(&controller_, &controller::AppController::changed, this, &RootView::follow);
  follow();
}

RootView::~RootView() {
  qApp->removeEventFilter(keys_);
}

QString RootView::pageShown() const {
  return stack_->currentWidget()->objectName();
}

void RootView::follow() {
  // Set ahead of the route check, so a new scale applies even when the page stays the same.
  theme::Theme::current().setScale(controller_.settings().uiScale);
  QWidget* page = starting_;
  switch (controller_.route()) {
    case controller::AppRoute::starting:
      break;
    case controller::AppRoute::login:
      if (!login_) {
        login_ = new pages::LoginView(controller_);
        stack_->addWidget(login_);
      }
      page = login_;
      break;
    case controller::AppRoute::home:
      if (!home_) {
        home_ = new HomeView(controller_);
        stack_->addWidget(home_);
      }
      page = home_;
      break;
  }
  if (stack_->currentWidget() == page) return;
  stack_->setCurrentWidget(page);
  // The page of the route left goes whole.
  if (login_ && login_ != page) {
    stack_->removeWidget(login_);
    // Going from login to home leaves login_ null, so a later login route builds a new page.
    // Deletion waits for the event loop, as the page's own code may have led here.
    std::exchange(login_, nullptr)->deleteLater();
  }
  if (home_ && home_ != page) {
    stack_->removeWidget(home_);
    std::exchange(home_, nullptr)->deleteLater();
  }
}

}  // namespace orvel::ui::shell
