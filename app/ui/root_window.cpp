/*
 * Builds three pages at start-up (starting, login, home) and shows the one that the controller's
 * route names. Data comes in one way: changes of the controller and of the world model both run
 * refresh(), which copies the current state into the widgets. Input goes the other way: submit()
 * and the logout button just call the controller, and the outcome returns through its changed
 * signal. The window keeps no login state of its own beyond what stands in the fields.
 */
#include "ui/root_window.hpp"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "boot/app_controller.hpp"

namespace orvel {

namespace {

// Hands back the same pointer with its concrete type, so that a widget can be made, named and
// stored in one expression.
template <class W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

RootWindow::RootWindow(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("root-window"));
  setWindowTitle(QStringLiteral("Orvel"));
  resize(1120, 720);
  pages_ = named(new QStackedWidget(this), "root-pages");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_);

  // The part of a page's object name before the first hyphen is what page() returns:
  // "starting-page" gives "starting". Renaming a page changes that answer.
  starting_ = named(new QLabel(QStringLiteral("Starting…"), pages_), "starting-page");
  static_cast<QLabel*>(starting_)->setAlignment(Qt::AlignCenter);

  login_ = named(new QWidget(pages_), "login-page");
  auto* loginForm = new QWidget(login_);
  loginForm->setFixedWidth(380);
  auto* form = new QFormLayout;
  server_ = named(new QLineEdit(loginForm), "login-server");
  username_ = named(new QLineEdit(loginForm), "login-username");
  password_ = named(new QLineEdit(loginForm), "login-password");
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Server"), server_);
  form->addRow(QStringLiteral("Username"), username_);
  form->addRow(QStringLiteral("Password"), password_);
  loginButton_ = named(new QPushButton(QStringLiteral("Log in"), loginForm), "login-button");
  loginButton_->setDefault(true);
  notice_ = named(new QLabel(loginForm), "login-notice");
  error_ = named(new QLabel(loginForm), "login-error");
  error_->setStyleSheet(QStringLiteral("color: #c0392b"));
  auto* loginBox = new QVBoxLayout(loginForm);
  loginBox->addWidget(notice_);
  loginBox->addLayout(form);
  loginBox->addWidget(error_);
  loginBox->addWidget(loginButton_);
  auto* centred = new QVBoxLayout(login_);
  centred->addStretch();
  centred->addWidget(loginForm, 0, Qt::AlignHCenter);
  centred->addStretch();

  home_ = named(new QWidget(pages_), "home-page");
  homeUser_ = named(new QLabel(home_), "home-username");
  linkState_ = named(new QLabel(home_), "home-link");
  channels_ = named(new QListWidget(home_), "home-channels");
  auto* logout = named(new QPushButton(QStringLiteral("Log out"), home_), "logout-button");
  auto* homeBox = new QVBoxLayout(home_);
  homeBox->addWidget(homeUser_);
  homeBox->addWidget(linkState_);
  homeBox->addWidget(channels_);
  homeBox->addWidget(logout, 0, Qt::AlignLeft);

  // The first widget added to an empty stack becomes the current one. So currentWidget() is set
  // before refresh() first runs, and a first route of login still counts as entering that page.
  pages_->addWidget(starting_);
  pages_->addWidget(login_);
  pages_->addWidget(home_);

  connect(loginButton_, &QPushButton::clicked, this, &RootWindow::submit);
  connect(password_, &QLineEdit::returnPressed, this, &RootWindow::submit);
  connect(logout, &QPushButton::clicked, this, [this] { controller_.logout(); });
  connect(&controller_, &AppController::changed, this, &RootWindow::refresh);
  connect(&controller_.worldModel(), &state::WorldModel::changed, this, &RootWindow::refresh);
  // The signals report later changes; this call takes over the state the controller already has.
  refresh();
}

QString RootWindow::page() const {
  return pages_->currentWidget()->objectName().section('-', 0, 0);
}

void RootWindow::submit() {
  // Spaces around the username are dropped, while the password goes out exactly as typed.
  controller_.login(server_->text(), username_->text().trimmed(), password_->text(), false,
                    QString());
}

void RootWindow::refresh() {
  switch (controller_.route()) {
    case AppRoute::starting:
      pages_->setCurrentWidget(starting_);
      return;
    case AppRoute::login: {
      // Has to be read before the page is switched. The fields are filled on entry alone, so a
      // refresh while the user types, or after a failed login, leaves the typed text in place.
      const bool entering = pages_->currentWidget() != login_;
      pages_->setCurrentWidget(login_);
      if (entering) {
        server_->setText(controller_.serverText());
        username_->setText(controller_.username());
        password_->clear();
      }
      notice_->setText(controller_.loginNotice().value_or(QString()));
      notice_->setVisible(controller_.loginNotice().has_value());
      error_->setText(controller_.loginError().value_or(QString()));
      error_->setVisible(controller_.loginError().has_value());
      loginButton_->setEnabled(!controller_.loggingIn());
      return;
    }
    case AppRoute::home: {
      pages_->setCurrentWidget(home_);
      homeUser_->setText(controller_.username());
      const auto* link = controller_.connection();
      // Without a connection the label goes empty, so no earlier state lingers.
      linkState_->setText(link ? net::linkStateName(link->state()) : QString());
      // The list is built anew on every refresh; without the clear, rows would pile up. A voice
      // channel named Lounge reads "# Lounge  (voice)".
      channels_->clear();
      for (const auto& channel : controller_.worldModel().world()->visibleChannels()) {
        const bool voice = channel.kind == proto::ChannelKind::voice;
        channels_->addItem(QStringLiteral("# ") + QString::fromStdString(channel.name) +
                           (voice ? QStringLiteral("  (voice)") : QString()));
      }
      return;
    }
  }
}

}  // namespace orvel
