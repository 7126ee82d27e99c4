#pragma once

// The login and register page: log in to an account on a server, or create one with an invite
// from a friend. It stores nothing itself: it hands what the user typed to the controller's
// login and shows the controller's busy state and message. An invite link of another server
// moves the server address along with it; going back to log in puts the user's own back.

#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QStackedWidget;

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::theme {
class Spinner;
class Wordmark;
}  // namespace orvel::ui::theme

namespace orvel::ui::pages {

class LoginView : public QWidget {
  Q_OBJECT

 public:
  // The form's column, in logical pixels.
  static constexpr double kColumnWidth = 340;
  explicit LoginView(controller::AppController& controller, QWidget* parent = nullptr);

  bool createMode() const { return create_; }
  bool serverOpen() const { return serverOpen_; }
  // The server line while collapsed: the address as shown, without "Server: " and "Change".
  QString shownServer() const;

  // How a normalised server address shows on the collapsed line: its authority and path (a
  // lone "/" left out), with the scheme in front whenever it is not https, so a password never
  // goes to a plain-text server unseen.
  static QString shownAddress(const QString& serverText);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void submit();
  void setMode(bool create);
  void applyMode();
  void serverFromInvite();
  void restoreServer();
  void openServer();
  void updateServerLine();
  void updatePasswordShown();
  void restyle();

  controller::AppController& controller_;
  bool create_ = false;
  bool serverOpen_ = false;
  bool passwordShown_ = false;
  std::optional<QString> rememberedServer_;
  std::optional<QString> inviteServer_;

  theme::Wordmark* wordmark_;
  QLineEdit* invite_;
  QLabel* inviteHint_;
  QLineEdit* username_;
  QLineEdit* password_;
  QToolButton* showPassword_;
  QLabel* message_;
  QPushButton* button_;
  theme::Spinner* spinner_;
  QLabel* modeText_;
  QPushButton* modeCreate_;
  QPushButton* modeLogin_;
  QWidget* serverSlot_;
  QLineEdit* server_;
  QPushButton* serverLine_;
  QLabel* serverLineText_;
};

}  // namespace orvel::ui::pages
