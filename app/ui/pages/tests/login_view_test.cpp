// The login and register page against the stand-in server: every sentence a refused login or
// registration shows, the collapsed server line, and invite links that move the server.

#include "app/ui/pages/login_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolButton>
#include <fstream>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::pages {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using testing::find;
using testing::findShown;

class LoginViewTest : public orvel::testing::ControllerStores {
 protected:
  // A controller started with `server` saved, and its login page.
  void open(const QString& server) {
    // Through the store, behind any save an earlier controller left queued.
    settings::AppSettings::With with;
    with.server = server.toStdString();
    // The save has to be finished before the controller starts, or it could read the address from
    // an earlier open().
    QFuture<void> saved = settingsStore_.save(settings::AppSettings{}.copyWith(with));
    ASSERT_TRUE(waitUntil([&] { return saved.isFinished(); }));
    controller_ = std::make_unique<controller::AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    finish(controller_->start());
    // An ASSERT leaves only this helper, which must return void for it to compile; the test body
    // goes on after it.
    ASSERT_EQ(controller_->route(), controller::AppRoute::login);
    view_ = std::make_unique<LoginView>(*controller_);
    view_->resize(800, 700);
    view_->show();
  }
  // The view goes before the controller it refers to. The controller may already be gone, as in
  // the test that resets both after each case.
  ~LoginViewTest() override {
    view_.reset();
    if (controller_) finish(controller_->shutdown());
    // Requests the session started (the detailed-log poll) end before the HTTP client goes.
    waitUntil([] { return false; }, 300);
  }

  // find() also returns a field that is hidden, which lets tests read the server address while its
  // line is collapsed. The button and the field for the server share the name "login-server", so
  // the widget type tells them apart.
  QLineEdit* field(const char* name) { return find<QLineEdit>(view_.get(), name); }
  QPushButton* button(const char* name) { return findShown<QPushButton>(view_.get(), name); }
  QString message() { return find<QLabel>(view_.get(), "login-message")->text(); }
  // Errors and plain notices use the same label; the "role" property is what separates them.
  bool messageIsError() {
    return find<QLabel>(view_.get(), "login-message")->property("role") == "error";
  }
  void fill(const QString& user, const QString& password) {
    field("login-username")->setText(user);
    field("login-password")->setText(password);
  }
  // Submits with the main button and waits for the controller to finish.
  void submit() {
    // Input refused on the spot leaves loggingIn() false, so the wait ends at once. The 20 seconds
    // are for attempts that go out to a server.
    button("login-button")->click();
    ASSERT_TRUE(waitUntil([&] { return !controller_->loggingIn(); }, 20000));
  }
  void createMode() { button("login-mode-create")->click(); }

  // Members are destroyed in reverse order, so the clock outlives the controller that uses it, and
  // the controller outlives the view.
  platform::QtClock clock_;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<LoginView> view_;
};

TEST_F(LoginViewTest, LoginSentencesAgainstTheStandIn) {
  StandIn server;
  const QString url = server.url().toString();
  open(url);

  struct Case {
    QString server, user, password, text;
  };
  const Case cases[] = {
      {url, "demo", "nope", "Wrong username or password."},
      {url, "", "", "Enter your username and password."},
      {url, "demo", "", "Enter your username and password."},
      {"ftp://host", "demo", "demo", "That is not a server address."},
      {"https://", "demo", "demo", "That is not a server address."},
      {"   ", "demo", "demo", "That is not a server address."},
  };
  for (const auto& c : cases) {
    // The saved address is valid, so the page starts with the server line collapsed and it has to
    // be opened before the field can be used.
    if (!view_->serverOpen()) button("login-server")->click();  // stays open from then on
    field("login-server")->setText(c.server);
    fill(c.user, c.password);
    submit();
    EXPECT_EQ(message(), c.text) << c.server.toStdString() << " " << c.user.toStdString();
    EXPECT_TRUE(messageIsError());
    EXPECT_EQ(controller_->route(), controller::AppRoute::login);
  }

  // A server that is not there: host and port after "Cannot reach ".
  QTcpServer closed;
  // Listening lets the system pick a free port; closing again leaves a port number that nobody
  // answers on.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  field("login-server")->setText("http://127.0.0.1:" + QString::number(port));
  fill("demo", "demo");
  submit();
  EXPECT_EQ(message(), "Cannot reach 127.0.0.1:" + QString::number(port) + ".");

  // A login the computer cannot keep.
  field("login-server")->setText(url);
  // The name, password and server are all right here, so the failing secret store is the one thing
  // that can stop the login.
  secrets_.failWith(settings::SecureStoreError("locked", "the keyring is locked"));
  fill("demo", "demo");
  submit();
  EXPECT_EQ(message(), "Could not save the login on this computer.");
  secrets_.failWith(std::nullopt);
  // A failed attempt at the dead port puts "Cannot reach" back on the page, which gives the next
  // check a sentence that editing must leave alone.
  field("login-server")->setText("http://127.0.0.1:" + QString::number(port));
  fill("demo", "demo");
  submit();

  // Editing a field leaves the sentence; a user name with blanks around it still logs in.
  field("login-server")->setText(url);
  field("login-username")->setText("demo ");
  EXPECT_EQ(message(), "Cannot reach 127.0.0.1:" + QString::number(port) + ".");
  fill("  demo ", "demo");
  submit();
  EXPECT_EQ(controller_->route(), controller::AppRoute::home);
  // "  demo " is trimmed to "demo" before it is used, and the trimmed name is the one kept.
  EXPECT_EQ(controller_->username(), "demo");
}

TEST_F(LoginViewTest, RegisterSentencesAgainstTheStandIn) {
  StandIn server;
  const QString url = server.url().toString();
  open(url);
  createMode();
  EXPECT_TRUE(findShown<QLineEdit>(view_.get(), "login-invite"));
  EXPECT_EQ(button("login-button")->text(), "Create account");

  const QString code = QString::fromStdString(server.control("invite")["code"].get<std::string>());
  struct Case {
    QString invite, user, password, text;
  };
  // The rows also fix which complaint wins: with all three fields empty, the missing invite is
  // named first. The refused attempts that use the real code must not use it up, as the same code
  // registers "newbie" at the end.
  const Case cases[] = {
      {"", "", "", "Enter the invite code or link a friend sent you."},
      {"", "newbie", "secret", "Enter the invite code or link a friend sent you."},
      {code, "", "secret", "Choose a username and a password."},
      {"nosuchcode", "newbie", "secret", "That invite code is not valid or was already used."},
      {code, "alice", "secret", "That username is taken. Pick another one."},
      {code, "newbie", "abc", "A password has at least 4 characters."},
  };
  for (const auto& c : cases) {
    field("login-invite")->setText(c.invite);
    fill(c.user, c.password);
    submit();
    EXPECT_EQ(message(), c.text) << c.invite.toStdString() << " " << c.user.toStdString();
    EXPECT_TRUE(messageIsError());
  }

  // A mode switch clears the sentence.
  button("login-mode-login")->click();
  EXPECT_EQ(message(), "");
  createMode();

  // The invite as a link of this very server registers and logs in.
  field("login-invite")->setText(url + "/#invite=" + code);
  fill("newbie", "secret");
  submit();
  EXPECT_EQ(controller_->route(), controller::AppRoute::home);
  EXPECT_EQ(controller_->username(), "newbie");
}

TEST_F(LoginViewTest, APasswordTravelsUnchangedAndAForcedLogoutShowsItsNotice) {
  StandIn server;
  // Blanks at both ends and in the middle: the user name gets trimmed, but a password trimmed in
  // the same way would no longer match.
  server.control("user", {{"username", "spaced"}, {"password", " pass word "}});
  open(server.url().toString());
  fill("spaced", " pass word ");
  submit();
  ASSERT_EQ(controller_->route(), controller::AppRoute::home);
  view_.reset();

  controller_->sessionRejected();
  ASSERT_TRUE(waitUntil([&] { return controller_->route() == controller::AppRoute::login; }));
  // A new page is built after the rejection, so the notice and the user name it shows must come
  // from the controller and not from the page used to log in.
  view_ = std::make_unique<LoginView>(*controller_);
  view_->show();
  EXPECT_EQ(message(), "Please log in again.");
  EXPECT_FALSE(messageIsError());
  EXPECT_EQ(field("login-username")->text(), "spaced");
}

TEST_F(LoginViewTest, CollapsedServerLineShowsTheAddressAndTheSchemeUnlessHttps) {
  struct Case {
    QString saved;
    bool open;
    QString shown;
  };
  const Case cases[] = {
      {"orvel.example", false, "orvel.example"},
      {"https://orvel.example/", false, "orvel.example"},
      {"https://orvel.example:8443/base", false, "orvel.example:8443/base"},
      {"http://10.0.0.2:8080", false, "http://10.0.0.2:8080"},
      {"", true, ""},
      {"ftp://nope", true, ""},
  };
  for (const auto& c : cases) {
    open(c.saved);
    EXPECT_EQ(view_->serverOpen(), c.open) << c.saved.toStdString();
    EXPECT_EQ(view_->shownServer(), c.shown) << c.saved.toStdString();
    if (!c.open) {
      auto* line = findShown<QPushButton>(view_.get(), "login-server");
      EXPECT_EQ(line->accessibleName(), "Server: " + c.shown + ". Change");
      line->click();
      EXPECT_TRUE(view_->serverOpen());
      // Asks the view for its own focus child, which does not need the window to be the active
      // one.
      EXPECT_EQ(view_->focusWidget(), findShown<QLineEdit>(view_.get(), "login-server"));
    }
    // The next case builds a new pair, and the view has to go before its controller.
    view_.reset();
    controller_.reset();
  }
}

TEST_F(LoginViewTest, InviteLinksMoveTheServerAndLogInModeGivesItBack) {
  open("https://home.example");
  auto* server = field("login-server");
  auto* invite = field("login-invite");
  createMode();

  invite->setText("ABC123");  // a bare code
  EXPECT_EQ(server->text(), "https://home.example");
  invite->setText("https://home.example/other/#invite=ABC123");  // same origin, other path
  EXPECT_EQ(server->text(), "https://home.example");

  invite->setText("http://friend.example:8080/#invite=ABC123");
  // Just the scheme, host and port are taken from the link; the path and the invite part are
  // dropped.
  EXPECT_EQ(server->text(), "http://friend.example:8080");
  EXPECT_FALSE(view_->serverOpen());
  EXPECT_EQ(view_->shownServer(), "http://friend.example:8080") << "the scheme shows";
  invite->setText("https://third.example/#invite=XYZ789");
  EXPECT_EQ(server->text(), "https://third.example");
  button("login-mode-login")->click();
  // The second link must not overwrite the remembered address: going back gives home.example, not
  // friend.example.
  EXPECT_EQ(server->text(), "https://home.example") << "the address from before the first link";

  // The link's server comes back with create mode; a typed address survives log-in mode.
  createMode();
  EXPECT_EQ(server->text(), "https://third.example");
  // An address typed after the link counts as the user's own choice, so leaving create mode no
  // longer brings back the earlier one.
  server->setText("https://mine.example");
  button("login-mode-login")->click();
  EXPECT_EQ(server->text(), "https://mine.example");
}

TEST_F(LoginViewTest, BusyWhileALoginRuns) {
  // A server that takes the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  open("http://127.0.0.1:" + QString::number(silent.serverPort()));
  fill("demo", "demo");
  button("login-button")->click();
  // A pending connection proves that the request has left the client, so the busy state checked
  // next is that of a login waiting for its reply.
  ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
  ASSERT_TRUE(controller_->loggingIn());
  EXPECT_FALSE(button("login-button")->isEnabled());
  EXPECT_EQ(button("login-button")->text(), "");
  EXPECT_FALSE(button("login-mode-create")->isEnabled());
  EXPECT_FALSE(button("login-server")->isEnabled());
  EXPECT_TRUE(field("login-password")->isEnabled()) << "fields stay editable";

  // The eye flips the mask; its tooltip follows.
  auto* eye = find<QToolButton>(view_.get(), "login-password-show");
  EXPECT_EQ(field("login-password")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), "Show password");
  eye->click();
  EXPECT_EQ(field("login-password")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), "Hide password");

  // The server hangs up (also on the client's retry): the login ends with a sentence and the
  // page is usable again.
  const auto hangUp = [&] {
    while (QTcpSocket* socket = silent.nextPendingConnection()) socket->abort();
  };
  QObject::connect(&silent, &QTcpServer::newConnection, hangUp);
  // The first connection was announced before the handler was connected, so it is closed by this
  // direct call; the handler takes those that come later.
  hangUp();
  ASSERT_TRUE(waitUntil([&] { return !controller_->loggingIn(); }, 20000));
  EXPECT_TRUE(button("login-button")->isEnabled());
  EXPECT_EQ(button("login-button")->text(), "Log in");
  // The wording is left open, as the point here is that a dropped connection ends in some sentence
  // and a usable page.
  EXPECT_FALSE(message().isEmpty());
}

}  // namespace
}  // namespace orvel::ui::pages
