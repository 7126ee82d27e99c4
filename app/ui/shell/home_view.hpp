#pragma once

// The page of a logged-in session. Until the server's ready frame tells who the user is it shows
// the waiting view; from then on the app-wide layers over the shell, with the link banner laid
// over the shell's top edge while the server link is down. It follows the world by what
// changed: the waiting view and the shell swap only when the world gains or loses its "me".

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "app/platform/clock.hpp"

class QPushButton;
class QStackedLayout;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller
namespace orvel {
namespace net {
class OrvelConnection;
}
}  // namespace orvel

namespace orvel::ui::pages {
class SetupCheckLayer;
}  // namespace orvel::ui::pages

namespace orvel::ui::update {
class UpdateBannerArea;
}  // namespace orvel::ui::update

namespace orvel::ui::theme {
class AvatarFiles;
}  // namespace orvel::ui::theme

namespace orvel::ui::shell {

class Shell;

// The waiting view: spinner, wordmark and "Connecting…"; after 10 s on the app's clock also
// "Still trying " with the server address and a "Log out" button.
class Connecting : public QWidget {
  Q_OBJECT

 public:
  static constexpr platform::Millis kLongWait{10000};
  Connecting(QString server, std::function<void()> logOut, platform::Clock& clock,
             QWidget* parent = nullptr);
  bool longWait() const { return longWait_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void restyle();

  platform::Clock& clock_;
  platform::Timer timer_;
  bool longWait_ = false;
  QLabel* text_;
  QLabel* server_;
  QPushButton* logOut_;
};

// "Reconnecting to the server…" while the link is waiting or connecting; nothing otherwise.
// It takes no pointer input: clicks fall through to the views under it.
class LinkBanner : public QLabel {
  Q_OBJECT

 public:
  explicit LinkBanner(QWidget* parent = nullptr);
  void follow(net::OrvelConnection* link);

 private:
  void update();
  void restyle();

  QPointer<net::OrvelConnection> link_;
  QMetaObject::Connection sub_;
};

class HomeView : public QWidget {
  Q_OBJECT

 public:
  explicit HomeView(controller::AppController& controller, QWidget* parent = nullptr);
  ~HomeView() override;

  // The shell while one shows, else none.
  Shell* shell() const { return shell_; }
  Connecting* connecting() const { return connecting_; }
  LinkBanner* banner() const { return banner_; }

 private:
  void follow();
  void showWaiting();
  void showShell();
  void followFiles();
  void followSetupCheck();

  controller::AppController& controller_;
  QStackedLayout* stack_;
  QPointer<Connecting> connecting_;
  QWidget* body_ = nullptr;
  Shell* shell_ = nullptr;
  LinkBanner* banner_ = nullptr;
  update::UpdateBannerArea* updates_ = nullptr;
  pages::SetupCheckLayer* setupLayer_ = nullptr;
  theme::AvatarFiles* files_;
  QPointer<net::OrvelConnection> link_;
};

}  // namespace orvel::ui::shell
