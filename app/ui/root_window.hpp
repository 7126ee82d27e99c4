#pragma once

// The app's window until the shell and the login page arrive: it follows the controller's route
// with the plainest views. Scaffolding, to be replaced whole.

#include <QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace orvel {

class AppController;

class RootWindow : public QWidget {
  Q_OBJECT

 public:
  explicit RootWindow(AppController& controller, QWidget* parent = nullptr);

  // The page shown: "starting", "login" or "home".
  QString page() const;

 private:
  void refresh();
  void submit();

  AppController& controller_;
  QStackedWidget* pages_;
  QWidget* starting_;
  QWidget* login_;
  QWidget* home_;
  QLineEdit* server_;
  QLineEdit* username_;
  QLineEdit* password_;
  QPushButton* loginButton_;
  QLabel* notice_;
  QLabel* error_;
  QLabel* homeUser_;
  QLabel* linkState_;
  QListWidget* channels_;
};

}  // namespace orvel
