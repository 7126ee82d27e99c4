#pragma once

// The root of the app's window: it chooses the page by the controller's route (an empty page
// while starting, the login page, or home), keeps the theme's UI scale in step with the
// settings and its text scale with the desktop's, and carries the window-wide scale keys. A page is made when its route begins and
// dropped when it ends, so a new login page starts fresh and a log-out replaces all of home.

#include <QWidget>

class QStackedLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::pages {
class LoginView;
}  // namespace orvel::ui::pages

namespace orvel::ui::theme {
class ScaleShortcuts;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class HomeView;

class RootView : public QWidget {
  Q_OBJECT

 public:
  explicit RootView(controller::AppController& controller, QWidget* parent = nullptr);
  ~RootView() override;

  // "starting-page", "login-page" or "home-page".
  QString pageShown() const;
  HomeView* home() const { return home_; }
  pages::LoginView* login() const { return login_; }

 private:
  void follow();

  controller::AppController& controller_;
  QStackedLayout* stack_;
  QWidget* starting_;
  pages::LoginView* login_ = nullptr;
  HomeView* home_ = nullptr;
  theme::ScaleShortcuts* keys_;
};

}  // namespace orvel::ui::shell
