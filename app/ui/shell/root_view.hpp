#pragma once

// The root of the app's window: it chooses the page by the controller's route (an empty page
// while starting, the login page, or home), keeps the theme's UI scale in step with the
// settings, and carries the window-wide scale keys. A page is made when its route begins and
// dropped when it ends, so a new login page starts fresh and a log-out replaces all of home.

#include <QWidget>

class QStackedLayout;

namespace orvel {
class AppController;
}

namespace orvel::ui {

class HomeView;
class LoginView;
class ScaleShortcuts;

class RootView : public QWidget {
  Q_OBJECT

 public:
  explicit RootView(AppController& controller, QWidget* parent = nullptr);
  ~RootView() override;

  // "starting-page", "login-page" or "home-page".
  QString pageShown() const;
  HomeView* home() const { return home_; }
  LoginView* login() const { return login_; }

 private:
  void follow();

  AppController& controller_;
  QStackedLayout* stack_;
  QWidget* starting_;
  LoginView* login_ = nullptr;
  HomeView* home_ = nullptr;
  ScaleShortcuts* keys_;
};

}  // namespace orvel::ui
