/*
 * Gathers server, name, password and an optional invite into one login call on the controller, and
 * shows the controller's progress and messages. One form serves logging in and creating an
 * account: create_ picks the mode, applyMode shows the matching widgets, and refresh sets what
 * depends on a running login. An invite link can replace the server address, and going back to
 * login mode restores the earlier one if the field was left alone. The address is either an open
 * field or a collapsed line, and both read from the same line edit.
 */
#include "app/ui/pages/login_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/controller/app_controller.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/product_mark.hpp"
#include "app/ui/theme/spinner.hpp"
#include "app/ui/theme/theme.hpp"
#include "proto/invite_link.hpp"

namespace orvel::ui::pages {

namespace {

// Returns the widget with its own type, so that creating, naming and storing it fit in one
// expression.
template <class W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// scheme://host:port of an address; the path does not count.
QString originOf(const QUrl& url) {
  return url
      .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString()
      .toLower();
}

}  // namespace

QString LoginView::shownAddress(const QString& serverText) {
  const auto url = controller::AppController::normalizeServer(serverText);
  if (!url) return {};
  QString shown = url->authority();
  const QString path = url->path();
  if (path != u"/") shown += path;
  // A collapsed line must never hide that the password would travel in clear.
  if (url->scheme().toLower() != u"https") shown = url->scheme().toLower() + "://" + shown;
  return shown;
}

LoginView::LoginView(controller::AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("login-page"));
  setProperty("surface", "page");
  setAttribute(Qt::WA_StyledBackground);

  // The stretches above and below centre the column while there is room; in a window too low for
  // the form, the area scrolls.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  auto* canvas = new QWidget;
  scroll->setWidget(canvas);
  auto* centre = new QVBoxLayout(canvas);
  auto* column = named(new QWidget(canvas), "login-column");
  centre->addStretch(1);
  centre->addWidget(column, 0, Qt::AlignHCenter);
  centre->addStretch(1);

  auto* box = new QVBoxLayout(column);
  box->setContentsMargins(0, 0, 0, 0);
  wordmark_ = new theme::Wordmark(28, true, std::nullopt, column);
  box->addWidget(wordmark_, 0, Qt::AlignHCenter);
  box->addSpacing(24);

  invite_ = named(new QLineEdit(column), "login-invite");
  invite_->setPlaceholderText(QStringLiteral("Invite code or link"));
  invite_->setAccessibleName(QStringLiteral("Invite code or link"));
  box->addWidget(invite_);
  inviteHint_ = named(
      new QLabel(QStringLiteral("Choose a username and a password for your new account."), column),
      "login-invite-hint");
  inviteHint_->setProperty("role", "secondary");
  inviteHint_->setWordWrap(true);
  box->addWidget(inviteHint_);

  username_ = named(new QLineEdit(column), "login-username");
  username_->setPlaceholderText(QStringLiteral("Username"));
  username_->setAccessibleName(QStringLiteral("Username"));
  box->addWidget(username_);

  password_ = named(new QLineEdit(column), "login-password");
  password_->setPlaceholderText(QStringLiteral("Password"));
  password_->setAccessibleName(QStringLiteral("Password"));
  password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                 Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  // A child of the line edit and in no layout, so its position is set by hand in restyle() and
  // again in eventFilter() when the field changes size.
  showPassword_ = named(new QToolButton(password_), "login-password-show");
  showPassword_->setProperty("kind", "icon");
  showPassword_->setCursor(Qt::ArrowCursor);
  // Keyboard traversal goes from the password to the button below, not to the eye.
  showPassword_->setFocusPolicy(Qt::ClickFocus);
  box->addWidget(password_);

  message_ = named(new QLabel(column), "login-message");
  message_->setWordWrap(true);
  box->addWidget(message_);

  button_ = named(new QPushButton(column), "login-button");
  button_->setProperty("kind", "filled");
  spinner_ = new theme::Spinner(18, 2, button_);
  spinner_->hide();
  box->addWidget(button_);

  auto* modeRow = new QHBoxLayout;
  modeText_ = new QLabel(column);
  modeText_->setProperty("role", "secondary");
  modeCreate_ =
      named(new QPushButton(QStringLiteral("Create account"), column), "login-mode-create");
  modeLogin_ = named(new QPushButton(QStringLiteral("Log in"), column), "login-mode-login");
  for (auto* link : {modeCreate_, modeLogin_}) link->setProperty("kind", "link");
  modeRow->addStretch(1);
  modeRow->addWidget(modeText_);
  modeRow->addWidget(modeCreate_);
  modeRow->addWidget(modeLogin_);
  modeRow->addStretch(1);
  box->addLayout(modeRow);

  // Holds the open field and the collapsed line, of which updateServerLine() shows one. Both carry
  // the name login-server, so a lookup by name also needs the widget type.
  serverSlot_ = new QWidget(column);
  auto* slot = new QVBoxLayout(serverSlot_);
  slot->setContentsMargins(0, 0, 0, 0);
  server_ = named(new QLineEdit(serverSlot_), "login-server");
  server_->setPlaceholderText(QStringLiteral("Server"));
  server_->setAccessibleName(QStringLiteral("Server"));
  server_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
  serverLine_ = named(new QPushButton(serverSlot_), "login-server");
  auto* lineBox = new QHBoxLayout(serverLine_);
  lineBox->setContentsMargins(8, 0, 8, 0);
  serverLineText_ = named(new QLabel(serverLine_), "login-server-text");
  serverLineText_->setTextFormat(Qt::RichText);
  // The label covers the button, so it has to let clicks through to it.
  serverLineText_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A long address or large desktop text wraps rather than cutting off "Change".
  serverLineText_->setWordWrap(true);
  serverLineText_->setAlignment(Qt::AlignCenter);
  lineBox->addWidget(serverLineText_, 1);
  slot->addWidget(server_);
  slot->addWidget(serverLine_);
  box->addWidget(serverSlot_);

  // Filled once from the controller; later changes of the controller never refill the fields.
  server_->setText(controller_.serverText());
  username_->setText(controller_.username());
  // An address that cannot be normalized could not be shown on the collapsed line, so the field
  // starts open.
  serverOpen_ = !controller::AppController::normalizeServer(controller_.serverText()).has_value();

  // Runs on each edit, so a pasted link changes the server at once. These connections come after
  // the first fill, which therefore triggers none of them.
  connect(invite_, &QLineEdit::textChanged, this, [this] { serverFromInvite(); });
  connect(invite_, &QLineEdit::returnPressed, username_, [this] { username_->setFocus(); });
  connect(username_, &QLineEdit::returnPressed, password_, [this] { password_->setFocus(); });
  connect(password_, &QLineEdit::returnPressed, this, &LoginView::submit);
  connect(server_, &QLineEdit::returnPressed, this, &LoginView::submit);
  connect(server_, &QLineEdit::textChanged, this, [this] { updateServerLine(); });
  connect(button_, &QPushButton::clicked, this, &LoginView::submit);
  connect(modeCreate_, &QPushButton::clicked, this, [this] { setMode(true); });
  connect(modeLogin_, &QPushButton::clicked, this, [this] { setMode(false); });
  connect(serverLine_, &QPushButton::clicked, this, &LoginView::openServer);
  connect(showPassword_, &QToolButton::clicked, this, [this] {
    passwordShown_ = !passwordShown_;
    updatePasswordShown();
  });
  connect(&controller_, &controller::AppController::changed, this, &LoginView::refresh);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &LoginView::restyle);
  password_->installEventFilter(this);

  // The members are all set by now, which these calls need. restyle() comes before the last
  // refresh() because it sizes the spinner that refresh() centres if a login is already running.
  applyMode();
  updatePasswordShown();
  restyle();
  refresh();
}

QString LoginView::shownServer() const {
  return shownAddress(server_->text());
}

void LoginView::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  const bool touch = controller_.capabilities().touch;
  // The column is not kept as a member, so this lookup depends on the name given in the
  // constructor, and the cast below on its layout being a QVBoxLayout.
  auto* column = findChild<QWidget*>(QStringLiteral("login-column"));
  column->setFixedWidth(theme.px(kColumnWidth));
  static_cast<QVBoxLayout*>(column->layout())->setSpacing(theme.px(12));
  const int eye = theme.px(touch ? 48 : 40);
  showPassword_->setFixedSize(eye, eye);
  showPassword_->setFont(theme.iconFont(18));
  // Keeps typed text from running under the eye. At scale 1 without touch the eye is 40 wide and
  // the margin 32.
  password_->setTextMargins(0, 0, eye - theme.px(8), 0);
  showPassword_->move(password_->width() - eye, (password_->height() - eye) / 2);
  // Reserves one line even when there is no message, so the form does not jump when a short one
  // appears.
  message_->setMinimumHeight(QFontMetrics(theme.font(14)).lineSpacing());
  button_->setMinimumHeight(theme.px(40));
  const int link = theme.px(touch ? 48 : 32);
  for (auto* w : {modeCreate_, modeLogin_}) w->setMinimumHeight(link);
  serverLine_->setMinimumHeight(link);
  serverSlot_->setMinimumHeight(theme.px(56));
  spinner_->resize(spinner_->sizeHint());
  // Comes last because the line's markup contains theme colour and text size, and because it may
  // raise the minimum height set above for a wrapped address.
  updateServerLine();
}

// The field already has its new size when this event arrives. The event is passed on, so the line
// edit still handles it.
bool LoginView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == password_ && event->type() == QEvent::Resize) {
    const int eye = showPassword_->width();
    showPassword_->move(password_->width() - eye, (password_->height() - eye) / 2);
  }
  return QWidget::eventFilter(watched, event);
}

// An error goes before a notice, and with neither the message is emptied. Safe to repeat, since it
// derives everything from the controller and create_.
void LoginView::refresh() {
  const bool busy = controller_.loggingIn();
  if (const auto& error = controller_.loginError()) {
    message_->setText(*error);
    message_->setProperty("role", "error");
  } else if (const auto& notice = controller_.loginNotice()) {
    message_->setText(*notice);
    message_->setProperty("role", QVariant());
  } else {
    message_->clear();
    message_->setProperty("role", QVariant());
  }
  // A style sheet rule that matches on a property is not applied again when the property changes,
  // so the label is polished anew to take on or lose the error look.
  message_->style()->unpolish(message_);
  message_->style()->polish(message_);

  button_->setEnabled(!busy);
  // The label is blank during a login because the spinner is drawn in the middle of the button.
  button_->setText(busy ? QString()
                        : (create_ ? QStringLiteral("Create account") : QStringLiteral("Log in")));
  spinner_->setVisible(busy);
  if (busy)
    spinner_->move((button_->width() - spinner_->width()) / 2,
                   (button_->height() - spinner_->height()) / 2);
  modeCreate_->setEnabled(!busy);
  modeLogin_->setEnabled(!busy);
  serverLine_->setEnabled(!busy);
}

// Enter in the password or server field gets here without the button, so disabling the button is
// not enough to stop a second login.
void LoginView::submit() {
  if (controller_.loggingIn()) return;
  // Read once more because the server may have been edited after the link was pasted; the link's
  // server then wins.
  if (create_) serverFromInvite();
  // Spaces around the username are dropped, but the password is passed exactly as typed. In login
  // mode the invite is sent empty, even if the hidden field still has text.
  controller_.login(server_->text(), username_->text().trimmed(), password_->text(), create_,
                    create_ ? invite_->text() : QString());
}

// Clears the message of the previous attempt first. The invite text survives a switch, so
// returning to account creation applies its link again.
void LoginView::setMode(bool create) {
  controller_.clearLoginMessage();
  create_ = create;
  if (create)
    serverFromInvite();
  else
    restoreServer();
  applyMode();
}

void LoginView::applyMode() {
  invite_->setVisible(create_);
  inviteHint_->setVisible(create_);
  modeText_->setText(create_ ? QStringLiteral("Have an account?") : QStringLiteral("New here?"));
  modeCreate_->setVisible(!create_);
  modeLogin_->setVisible(create_);
  refresh();
}

// Input that names no server leaves the address alone. So does a link to the origin already
// entered, which keeps a path the user typed, such as /team.
void LoginView::serverFromInvite() {
  const auto input = proto::parseInviteInput(invite_->text().toStdString());
  if (!input.server) return;
  const QString linkServer = QString::fromStdString(*input.server);
  const auto linkUrl = QUrl(linkServer);
  if (const auto current = controller::AppController::normalizeServer(server_->text());
      current && originOf(*current) == originOf(linkUrl))
    return;
  // A second link keeps the address the user had before the first one.
  if (!inviteServer_ || server_->text() != *inviteServer_) rememberedServer_ = server_->text();
  server_->setText(linkServer);
  inviteServer_ = linkServer;
}

// Both values are cleared whatever happens, so the next link starts afresh. The old address
// returns just when the field still holds the link's server; one edited by hand since then is
// kept.
void LoginView::restoreServer() {
  const auto remembered = std::exchange(rememberedServer_, std::nullopt);
  const auto invite = std::exchange(inviteServer_, std::nullopt);
  if (!remembered) return;
  if (invite && server_->text() == *invite) server_->setText(*remembered);
}

void LoginView::openServer() {
  if (controller_.loggingIn()) return;
  // Nothing in this class sets it back, so the field stays open for as long as the view lives.
  serverOpen_ = true;
  updateServerLine();
  server_->setFocus();
}

void LoginView::updateServerLine() {
  server_->setVisible(serverOpen_);
  serverLine_->setVisible(!serverOpen_);
  // The open field needs no summary. The line's text is built on collapse alone, from whatever the
  // field holds.
  if (serverOpen_) return;
  const QString shown = shownServer();
  if (shown.isEmpty()) {
    serverLineText_->clear();
    serverLine_->setAccessibleName(QString());
    return;
  }
  const theme::Theme& theme = theme::Theme::current();
  // The address is filled in last, so a percent sequence in it such as %20 is not taken for a
  // placeholder by a later arg(). Escaping keeps characters like < from being read as markup.
  serverLineText_->setText(
      QStringLiteral("<span style=\"color:%1; font-size:%2px\">&#9679;</span>&nbsp; Server: %3 "
                     "&middot; <span style=\"color:%1\">Change</span>")
          .arg(theme::hex(theme::colors::accent))
          .arg(theme.textPx(9))
          .arg(shown.toHtmlEscaped()));
  serverLine_->setAccessibleName(QStringLiteral("Server: ") + shown + QStringLiteral(". Change"));
  const int link = theme.px(controller_.capabilities().touch ? 48 : 32);
  // The 16 is the line's left and right margin of 8 each, which leaves the width the text wraps
  // in. At scale 1 without touch, text 40 high gives 48 instead of the usual 32.
  serverLine_->setMinimumHeight(
      std::max(link, serverLineText_->heightForWidth(theme.px(kColumnWidth) - 16) + theme.px(8)));
}

// The icon and tooltip name what a click will do, not the present state: the crossed eye appears
// while the password is readable.
void LoginView::updatePasswordShown() {
  password_->setEchoMode(passwordShown_ ? QLineEdit::Normal : QLineEdit::Password);
  showPassword_->setText(QString(QChar(passwordShown_ ? glyph::eyeOff : glyph::eye)));
  showPassword_->setToolTip(passwordShown_ ? QStringLiteral("Hide password")
                                           : QStringLiteral("Show password"));
}

}  // namespace orvel::ui::pages
