// The root's route → page table, home's waiting view on the fake clock, the shell's layout
// widths and navigation, the scale keys through the root, the window's title and close, and the
// screen lock heard on a private bus. No server: a stored session points at a closed port and
// frames are handed to the controller directly.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStackedWidget>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/ui/pages/login_view.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/screen_lock.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/theme/ui_scale.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {
namespace {

using namespace std::chrono_literals;
using net::testing::finish;
using net::testing::waitUntil;
using proto::Json;
using testing::find;

// Tests the app's outer layers, from the page a route chooses to a screen lock muting a call.
// ShellTest stores a session before start(), which leads to home, and then hands in readyFrame(),
// which makes the shell appear; tests act on it and read widgets by name. The lock tests put a
// D-Bus of their own and a fake login manager in front of ScreenLockWatch, and the last test joins
// both halves in a MainWindow. Views are built on the controller, so they are destroyed before it
// is shut down.
const QString kServer = QStringLiteral("http://127.0.0.1:9");

// Builds the world the shell tests start from. Without text channels only the voice channel
// remains, which leaves the chat with nothing to show. "me" is id 1 either way, so sending a
// second frame counts as the same person and keeps the shell.
Json readyFrame(bool withText = true) {
  Json channels = Json::array();
  if (withText) {
    channels.push_back({{"id", 1}, {"name", "general"}, {"kind", "text"}, {"position", 0}});
    channels.push_back({{"id", 2}, {"name", "games"}, {"kind", "text"}, {"position", 1}});
  }
  channels.push_back({{"id", 3}, {"name", "Lounge"}, {"kind", "voice"}, {"position", 2}});
  return {{"t", "ready"},
          {"d",
           {{"proto_version", 3},
            {"me", {{"id", 1}, {"username", "demo"}}},
            {"channels", channels},
            {"online", {{{"id", 1}, {"username", "demo"}}, {{"id", 2}, {"username", "alice"}}}}}}};
}

class ShellTest : public orvel::testing::ControllerStores {
 protected:
  ShellTest() {
    // The theme is one object shared by the whole process. Its scale is set here and again in the
    // destructor, so that a test which changes it cannot shift the widths in another.
    theme::Theme::current().setScale(1.0);
    controller_ = std::make_unique<controller::AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
  }
  // The order matters: the window and root use the controller and go first, then the shutdown is
  // run to its end, and last the requests still under way get time to fail while the HTTP client
  // exists.
  ~ShellTest() override {
    window_.reset();
    root_.reset();
    finish(controller_->shutdown());
    settle();
    theme::Theme::current().setScale(1.0);
  }
  // Requests the session started (the detailed-log poll) end against the closed port before
  // the HTTP client goes.
  static void settle() { waitUntil([] { return false; }, 300); }

  // Starts with a stored session: home, its link trying a closed port.
  void startHome() {
    // The session has to be stored before start(), which reads it to choose between home and
    // login.
    finish(sessions_.save(settings::Session{QUrl(kServer), "demo", "token"}));
    finish(controller_->start());
    ASSERT_EQ(controller_->route(), controller::AppRoute::home);
  }
  // Decodes the JSON as a server message and hands it over directly, so the effect does not depend
  // on the link.
  void frame(const Json& json) { controller_->onServer(proto::readUnion<proto::ServerMsg>(json)); }
  void openRoot() {
    root_ = std::make_unique<RootView>(*controller_);
    root_->resize(1120, 720);
    root_->show();
  }
  // Null in two cases: no home page is shown, or home is still waiting for its ready frame.
  Shell* shell() const { return root_->home() ? root_->home()->shell() : nullptr; }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the controller
  // that was given it and the views built on that controller.
  platform::FakeClock clock_;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<RootView> root_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(ShellTest, TheRouteChoosesThePage) {
  // The root opens before start(), the one moment at which the route is still undecided.
  openRoot();
  EXPECT_EQ(root_->pageShown(), "starting-page") << "not the login page while starting";
  // Nothing is stored yet, so the start leads to login.
  finish(controller_->start());
  EXPECT_EQ(root_->pageShown(), "login-page");
  QPointer<pages::LoginView> login = root_->login();

  finish(sessions_.save(settings::Session{QUrl(kServer), "demo", "token"}));
  auto second = std::make_unique<controller::AppController>(
      platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
      std::make_shared<orvel::voice::VoiceKit>(), clock_);
  // The root goes first because it is built on the old controller. That one is then shut down
  // fully before the second, made on the same stores, takes its place.
  root_.reset();
  finish(controller_->shutdown());
  controller_ = std::move(second);
  openRoot();
  finish(controller_->start());
  EXPECT_EQ(root_->pageShown(), "home-page");
  // A QPointer turns null when its object is destroyed, so it can be asked about the home view
  // after the logout.
  QPointer<HomeView> home = root_->home();

  finish(controller_->logout());
  EXPECT_EQ(root_->pageShown(), "login-page");
  EXPECT_NE(root_->login(), nullptr);
  EXPECT_EQ(root_->home(), nullptr);
  // Objects given to deleteLater() go when their deferred-delete event is handled. Sending those
  // events here makes the check independent of when the event loop would next do it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(home.isNull()) << "the whole home subtree goes";
}

TEST_F(ShellTest, TheWaitingViewSaysStillTryingAfterTenSeconds) {
  startHome();
  openRoot();
  Connecting* waiting = root_->home()->connecting();
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(find<QWidget>(waiting, "connecting-spinner")->isVisible());
  EXPECT_EQ(find<QLabel>(waiting, "connecting-text")->text(), "Connecting…");
  // The server line and the logout button exist from the start but stay hidden until the wait is
  // long.
  EXPECT_FALSE(find<QWidget>(waiting, "connecting-server")->isVisible());
  EXPECT_FALSE(find<QWidget>(waiting, "connecting-logout")->isVisible());

  // 9999 ms and then 1 ms pin the limit at exactly 10 seconds, with no real waiting.
  clock_.advance(9999ms);
  EXPECT_FALSE(find<QWidget>(waiting, "connecting-server")->isVisible());
  clock_.advance(1ms);
  EXPECT_TRUE(waiting->longWait());
  EXPECT_EQ(find<QLabel>(waiting, "connecting-server")->text(), "Still trying " + kServer);
  auto* logOut = find<QPushButton>(waiting, "connecting-logout");
  ASSERT_TRUE(logOut->isVisible());
  logOut->click();
  // Logging out finishes some time after the click, so the route is waited for before the page is
  // checked.
  EXPECT_TRUE(waitUntil([&] { return controller_->route() == controller::AppRoute::login; }));
  EXPECT_EQ(root_->pageShown(), "login-page");
  clock_.advance(60s);  // nothing of the waiting view is left to fire
}

TEST_F(ShellTest, ReadyReplacesTheWaitingViewAndTheBannerShowsWhileTheLinkIsDown) {
  startHome();
  openRoot();
  // Home is shown already, but a shell needs the world from the ready frame.
  EXPECT_EQ(shell(), nullptr);
  frame(readyFrame());
  ASSERT_NE(shell(), nullptr);
  EXPECT_EQ(root_->home()->connecting(), nullptr);
  // The stored session's link cannot reach its server: the banner stands at the shell's top
  // and pushes the columns (and the pane's header) down rather than covering them.
  auto* banner = root_->home()->banner();
  // The link fails in real time on a real socket, which the fake clock cannot hurry, hence a wait
  // of up to three seconds.
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }, 3000));
  EXPECT_EQ(banner->text(), "Reconnecting to the server…");
  EXPECT_TRUE(banner->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Showing the banner only posts a layout request. Activating the layout applies it now;
  // otherwise the positions below could be the old ones.
  shell()->layout()->activate();
  EXPECT_EQ(banner->geometry().top(), 0);
  EXPECT_EQ(banner->width(), shell()->width());
  // QRect::bottom() is top + height - 1, so the next free line is one further: a banner 30 high at
  // 0 has its bottom at 29, and the sidebar starts at 30.
  EXPECT_EQ(shell()->sidebar()->geometry().top(), banner->geometry().bottom() + 1);
  EXPECT_EQ(shell()->findChild<QWidget*>("middle-pane")->geometry().top(),
            banner->geometry().bottom() + 1);
  // A world change that keeps "me" keeps the same shell.
  Shell* before = shell();
  frame(readyFrame());
  // The same pointer means the same shell, so a repeated ready frame does not throw away what the
  // user had open.
  EXPECT_EQ(shell(), before);
}

TEST_F(ShellTest, ThePeopleColumnFollowsTheScaledWidth) {
  startHome();
  openRoot();
  frame(readyFrame());
  Shell* s = shell();
  // Taken out of the root, the shell is a window of its own and nothing else sets its width. It
  // also loses its owner, so the test has to delete it.
  s->setParent(nullptr);  // laid out at exact widths of its own
  struct Case {
    double scale;
    int width;
    bool people;
  };
  // The limit is 822 at scale 1.0 and grows with the scale: 822 x 1.5 is 1233, and 822 x 0.8 is
  // 657.6, so 657 is too narrow and 658 is enough.
  for (const auto& c : {Case{1.0, 821, false}, Case{1.0, 822, true}, Case{1.5, 1233, true},
                        Case{1.5, 1230, false}, Case{0.8, 658, true}, Case{0.8, 657, false}}) {
    theme::Theme::current().setScale(c.scale);
    s->resize(c.width, 700);
    s->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(s->peopleColumnShown(), c.people) << c.scale << " " << c.width;
    EXPECT_EQ(find<QWidget>(s, "people-list")->isVisible(), c.people) << c.scale << " " << c.width;
    // The sidebar lists the people exactly when the column does not, so they are reachable at each
    // width and not shown twice.
    EXPECT_EQ(find<QWidget>(s, "sidebar")->property("listsPeople").toBool(), !c.people);
  }
  // The last size hid the people list, yet it must still be found: panes are hidden, not removed.
  for (const char* pane : {"sidebar", "voice-panel", "middle-pane", "people-list"})
    EXPECT_NO_THROW(find<QWidget>(s, pane)) << pane;
  // Without a parent the shell is deleted by nobody else, and it has to go before the fixture
  // shuts the controller down.
  delete s;
}

TEST_F(ShellTest, NavigationDecidesTheMiddle) {
  startHome();
  openRoot();
  frame(readyFrame());
  Shell* s = shell();
  EXPECT_EQ(s->middleShown(), "chat-pane");
  EXPECT_EQ(s->currentChannel(), 1) << "the first text channel";
  QWidget* pane = find<QStackedWidget>(s, "middle-pane")->currentWidget();

  s->select(2);
  EXPECT_EQ(s->currentChannel(), 2);
  QWidget* second = find<QStackedWidget>(s, "middle-pane")->currentWidget();
  EXPECT_NE(second, pane) << "every channel gets a pane of its own";
  // The pane carries its channel's id as a property, which ties the widget to channel 2 rather
  // than just proving it is a different one.
  EXPECT_EQ(second->property("channel").toLongLong(), 2);

  s->openSettings();
  EXPECT_EQ(s->middleShown(), "settings-page");
  s->openFeedback();
  EXPECT_EQ(s->middleShown(), "feedback-page");
  // Opening a page replaces the one before it. If settings were still marked as shown, closing
  // feedback could bring them back.
  EXPECT_FALSE(s->settingsShown());
  // Opening the page is enough to record in the settings that feedback has been seen.
  EXPECT_TRUE(controller_->settings().feedbackSeen);
  s->openProfile(2);
  EXPECT_EQ(s->middleShown(), "profile-page");
  EXPECT_FALSE(s->feedbackShown());
  s->showVideo();  // no call runs: the video flag alone shows nothing
  s->closeProfile();
  EXPECT_EQ(s->middleShown(), "chat-pane");
  // Channel 2's pane is still the same widget after three pages and a close, so what it holds
  // survives them.
  EXPECT_EQ(find<QStackedWidget>(s, "middle-pane")->currentWidget(), second)
      << "a page over the chat keeps the channel's pane";

  // A selected channel that goes away falls back to the first text channel; none left shows
  // the notice.
  s->select(99);
  EXPECT_EQ(s->currentChannel(), 1);
  frame(readyFrame(false));
  EXPECT_EQ(s->middleShown(), "no-text-channels");
  EXPECT_EQ(find<QLabel>(s, "no-text-channels")->text(),
            "No text channels yet.\nUse + next to TEXT to make one.");
  // When text channels return, the chat comes back by itself, without a new selection.
  frame(readyFrame());
  EXPECT_EQ(s->middleShown(), "chat-pane");

  // Outside requests: a channel to open, and an administration refusal that goes by itself.
  controller_->openChannel(2);
  // The request is made to the controller, and the shell has followed by the time the call
  // returns.
  EXPECT_EQ(s->currentChannel(), 2);
  controller_->openChannel(42);
  // This differs from select(99) above: a selection that does not exist falls back to channel 1,
  // while an outside request for one leaves the current channel alone.
  EXPECT_EQ(s->currentChannel(), 2) << "a channel the world lacks is ignored";
  frame({{"t", "error"}, {"d", {{"code", "last_admin"}, {"message", "You are the last admin."}}}});
  auto* notice = find<QLabel>(s, "admin-problem");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "You are the last admin.");
  // The notice is timed on the fake clock and goes once kNoticeFor has passed.
  clock_.advance(Shell::kNoticeFor);
  EXPECT_FALSE(notice->isVisible());
  // Not every error raises the notice: last_admin does, not_found does not.
  frame({{"t", "error"}, {"d", {{"code", "not_found"}, {"message", "Gone."}}}});
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(ShellTest, ScaleKeysStepTheSettingAndTheWholeWindowFollows) {
  // With no stored session this ends on the login page, so the scale keys are shown to work before
  // anyone has logged in.
  finish(controller_->start());
  openRoot();
  auto* field = find<QWidget>(root_.get(), "login-username");
  // The keys go to a focused text field, which would otherwise be the first to make use of them.
  field->setFocus();
  testing::pressKey(field, Qt::Key_Equal, Qt::ControlModifier, 21, "=");
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.05);
  EXPECT_DOUBLE_EQ(theme::Theme::current().scale(), 1.05);
  EXPECT_TRUE(qApp->styleSheet().isEmpty() || qApp->styleSheet().contains("font-size: 15px"));
  testing::pressKey(field, Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier, 21, "=");
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.05) << "Ctrl+Alt+= does nothing";
  testing::pressKey(field, Qt::Key_Minus, Qt::ControlModifier, 20, "-");
  testing::pressKey(field, Qt::Key_Minus, Qt::ControlModifier, 20, "-");
  // Each press moves the scale by 0.05: from 1.05, two steps down give 0.95.
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 0.95);
  // On a layout where the 0 key types à, neither the key code nor the text says 0. Only the scan
  // code identifies the key.
  testing::pressKey(field, Qt::Key_Agrave, Qt::ControlModifier, theme::kZeroKeyScanCode,
                    QString(QChar(0xe0)));
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.0) << "the physical 0 key resets";
}

TEST_F(ShellTest, TheWindowTitleCountsUnreadAndFocusReachesTheController) {
  startHome();
  bool quit = false;
  window_ = std::make_unique<MainWindow>(
      *controller_, false, [&] { quit = true; }, false);
  window_->open();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->size(), MainWindow::kOpenSize);
  EXPECT_EQ(window_->minimumSize(), theme::minWindowSize(1.0));
  frame(readyFrame());

  // Another window takes the focus: the controller hears the main window lost it.
  QWidget other;
  other.show();
  // An active window is needed to take the focus away, and the processed events deliver the change
  // to the main window.
  QApplication::setActiveWindow(&other);
  QCoreApplication::processEvents();
  EXPECT_FALSE(controller_->unread().focused());
  for (int id : {11, 12, 13})
    frame({{"t", "msg_new"},
           {"d",
            {{"id", id},
             {"channel_id", 2},
             {"author_id", 2},
             {"author", "alice"},
             {"content", id == 13 ? "@demo look" : "hi"},
             {"created_at", id}}}});
  // Channel 1 is open and the window is unfocused, so the three messages in channel 2 are all
  // unread and the title counts them.
  EXPECT_EQ(window_->windowTitle(), "(3) Orvel");
  // The badge counts mentions rather than messages: only message 13 contains @demo.
  EXPECT_EQ(window_->badge().toString(), "1");
  EXPECT_GE(window_->flashes(), 1) << "the message alert flashes while in the background";
  QApplication::setActiveWindow(window_.get());
  // No events are processed in between, so the controller must learn of the focus at once.
  EXPECT_TRUE(controller_->unread().focused());

  // A bigger scale grows only the side that is too small.
  window_->resize(1100, 500);
  controller_->settingsOps().setUiScale(1.5);
  EXPECT_EQ(window_->minimumSize(), QSize(1080, 720));
  // The width of 1100 already exceeds the 1080 needed and stays; the height of 500 falls short of
  // 720 and is raised to it.
  EXPECT_EQ(window_->size(), QSize(1100, 720));

  // No tray here: closing the window quits.
  EXPECT_FALSE(window_->hasTray());
  window_->close();
  EXPECT_TRUE(quit);
}

TEST_F(ShellTest, AHiddenStartWithoutATrayShowsTheWindow) {
  finish(controller_->start());
  // The request for a hidden start is overruled because, without a tray icon, the user would have
  // no way to bring the window up.
  window_ = std::make_unique<MainWindow>(*controller_, true, nullptr, false);
  window_->open();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->hiddenNow());
}

TEST(ScreenLock, TheScreensaverSignalReachesTheCallbackOnce) {
  // The bus is private to the test, so a real screensaver on the machine cannot add signals of its
  // own.
  orvel::testing::PrivateBus bus;
  std::vector<bool> seen;
  // Passing nullopt leaves out the system bus, so just the screensaver's signal is under test.
  ScreenLockWatch watch([&](bool locked) { seen.push_back(locked); }, bus.connect("app"),
                        std::nullopt);
  ASSERT_TRUE(watch.listening());
  QDBusConnection saver = bus.connect("saver");
  const auto send = [&](bool active) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                             QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("ActiveChanged"));
    signal << active;
    saver.send(signal);
  };
  send(true);
  send(true);
  send(false);
  // Three signals give two reports, as the second true changes nothing. Were it passed on, the
  // wait would end at {true, true} and the comparison below would fail.
  EXPECT_TRUE(orvel::testing::pumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// The login manager on a private bus: it holds each question about the session until the test
// answers, knows "auto" or only the question by process, and sends the session's signals.
class FakeLogin1 : public QDBusVirtualObject {
 public:
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";
  static constexpr const char* kSession = "org.freedesktop.login1.Session";

  // The object is registered before the name, so anyone who sees the service can already call it.
  // A bus allows the name one owner, so a second fake on the same bus fails here with an
  // exception.
  FakeLogin1(QDBusConnection bus, QString sessionPath, bool knowsAuto)
      : bus_(std::move(bus)), path_(std::move(sessionPath)), knowsAuto_(knowsAuto) {
    if (!bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this) ||
        !bus_.registerService(QStringLiteral("org.freedesktop.login1")))
      throw std::runtime_error("the login manager's name is taken");
  }
  // QDBusConnection is a shared handle and may outlive this object, so the path must be given up
  // before the object it points to is gone.
  ~FakeLogin1() override { bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1")); }

  QString introspect(const QString&) const override { return {}; }
  // Records each call to the manager and either refuses it at once or keeps it for answer().
  // Returning true tells Qt the message is dealt with, though the reply may come much later;
  // returning false leaves other interfaces to Qt.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& from) override {
    if (message.interface() != QLatin1String(kManager)) return false;
    asks << message.member() + QLatin1Char(' ') + message.arguments().value(0).toString();
    // A manager that does not know "auto" refuses straight away, which pushes the watch to its
    // second question, by process id.
    if (message.member() == QLatin1String("GetSession") && !knowsAuto_) {
      from.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                                         QStringLiteral("No session 'auto' known")));
      return true;
    }
    // The message is kept because the reply is created from it and has to match that call.
    held_.push_back(message);
    return true;
  }
  bool holding() const { return !held_.empty(); }
  // Answers the held questions with the session's path and forgets them, so none is answered
  // twice. With nothing held it does nothing, so callers wait for holding() first.
  void answer() {
    for (const auto& ask : held_)
      bus_.send(ask.createReply(QVariant::fromValue(QDBusObjectPath(path_))));
    held_.clear();
  }
  void send(const QString& path, const char* member) { send(bus_, path, member); }
  // `from` sends it in the login manager's place.
  static void send(QDBusConnection from, const QString& path, const char* member) {
    from.send(QDBusMessage::createSignal(path, QLatin1String(kSession), QLatin1String(member)));
  }

  QStringList asks;

 private:
  QDBusConnection bus_;
  QString path_;
  bool knowsAuto_;
  std::vector<QDBusMessage> held_;
};

const QString kAutoPath = QStringLiteral("/org/freedesktop/login1/session/auto");

TEST(ScreenLock, TheLoginManagersSignalsAreHeardOnTheSessionsOwnPath) {
  testing::guiApp();
  struct Case {
    bool knowsAuto;
    QString path;
    QStringList asks;
  };
  // Built the way handleMessage records a call: the member, a space, then the first argument. The
  // watch runs in this process, so the id is the test's own.
  const QString byPid = QStringLiteral("GetSessionByPID ") + QString::number(::getpid());
  const Case cases[] = {
      {true, QStringLiteral("/org/freedesktop/login1/session/_32"), {"GetSession auto"}},
      {false, QStringLiteral("/org/freedesktop/login1/session/c2"), {"GetSession auto", byPid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    // Each case gets a fresh bus, since the manager's name can be owned once and nothing of the
    // last case may linger.
    orvel::testing::PrivateBus bus;
    FakeLogin1 login(bus.connect("login1"), c.path, c.knowsAuto);
    std::vector<bool> seen;
    // Both connections lead to the same private bus; the watch is told which to treat as session
    // and which as system.
    ScreenLockWatch watch([&](bool locked) { seen.push_back(locked); }, bus.connect("app-session"),
                          bus.connect("app-system"));
    // The question waits for its answer without holding the window up.
    EXPECT_TRUE(watch.sessionPath().isEmpty());
    ASSERT_TRUE(orvel::testing::pumpUntil([&] { return login.holding(); }));
    // In the second case "auto" was refused and not held, so by the time a question is held both
    // have been recorded.
    EXPECT_EQ(login.asks, c.asks);
    EXPECT_TRUE(watch.sessionPath().isEmpty());
    login.answer();
    ASSERT_TRUE(orvel::testing::pumpUntil([&] { return !watch.sessionPath().isEmpty(); }));
    EXPECT_EQ(watch.sessionPath(), c.path);
    EXPECT_TRUE(watch.listening());

    // Another on the bus cannot lock; its signal is through the bus before the manager's.
    QDBusConnection other = bus.connect("other");
    FakeLogin1::send(other, c.path, "Lock");
    // call() blocks until the reply, and the bus handles one connection's messages in order. When
    // Ping returns, the false Lock has therefore been passed on already.
    other.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    // In order: nothing on the "auto" path, the unlock of an unlocked screen says nothing.
    login.send(kAutoPath, "Lock");
    login.send(c.path, "Unlock");
    login.send(c.path, "Lock");
    ASSERT_TRUE(orvel::testing::pumpUntil([&] { return !seen.empty(); }));
    // A single true proves that the stranger's Lock, the Lock on the "auto" path and the first
    // Unlock were ignored: they were sent earlier, so they would have been reported earlier.
    EXPECT_EQ(seen, std::vector<bool>{true});
    login.send(c.path, "Unlock");
    ASSERT_TRUE(orvel::testing::pumpUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }
}

TEST(ScreenLock, WithoutALoginManagerOnlyTheScreensaverIsHeard) {
  testing::guiApp();
  orvel::testing::PrivateBus bus;
  std::vector<bool> seen;
  ScreenLockWatch watch([&](bool locked) { seen.push_back(locked); }, bus.connect("app-session"),
                        bus.connect("app-system"));
  EXPECT_TRUE(watch.listening()) << "the screensaver's signal";
  // The question fails at once: nobody owns the name.
  orvel::testing::pumpUntil([] { return false; }, 200);
  EXPECT_TRUE(watch.sessionPath().isEmpty());
  // GNOME's screensaver uses its own path and interface, so the watch has to listen for these as
  // well as the freedesktop ones used earlier.
  auto signal = QDBusMessage::createSignal(QStringLiteral("/org/gnome/ScreenSaver"),
                                           QStringLiteral("org.gnome.ScreenSaver"),
                                           QStringLiteral("ActiveChanged"));
  signal << true;
  bus.connect("saver").send(signal);
  EXPECT_TRUE(orvel::testing::pumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// The window passes the login manager's lock to the controller: a call with mute-on-lock mutes
// and unmutes.
class WindowLockTest : public testing::HomeFixture {
 protected:
  // The window is built on the fixture's controller, so it goes before the base class takes that
  // down.
  ~WindowLockTest() override { window_.reset(); }
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowLockTest, ALockOnTheSessionsPathMutesTheCallAndTheUnlockUnmutes) {
  orvel::testing::PrivateBus bus;
  const QString path = QStringLiteral("/org/freedesktop/login1/session/_33");
  FakeLogin1 login(bus.connect("login1"), path, true);
  net::testing::finish(sessions_.save(settings::Session{QUrl(kServer), "demo", "token"}));
  net::testing::finish(controller_->start());
  Json ready = testing::demoReady();
  ready["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
  frame(ready);
  // copyWith changes only what is set here, so the other settings stay as they were.
  settings::AppSettings::With with;
  with.muteOnLock = true;
  controller_->updateSettings(controller_->settings().copyWith(with));
  auto* voice = controller_->voice();
  ASSERT_NE(voice, nullptr);
  ASSERT_TRUE(voice->join(3).isReady());
  frame({{"t", "voice_token"}, {"d", {{"channel_id", 3}, {"room", "r"}, {"token", "t"}}}});
  ASSERT_NE(media_, nullptr);
  media_->raise(orvel::voice::TransportConnected{});
  ASSERT_EQ(voice->call().phase(), orvel::voice::CallPhase::connected);
  // Starting unmuted means that a muted call later on can come only from the lock.
  ASSERT_FALSE(voice->call().muted());

  window_ = std::make_unique<MainWindow>(*controller_, false, nullptr, false);
  // The buses are set before open(), so the lock watch asks its question on the private bus.
  window_->useLockBuses(bus.connect("app-session"), bus.connect("app-system"));
  window_->open();
  // answer() replies only to questions already held. Called too early it would do nothing, and the
  // wait for the path would time out.
  ASSERT_TRUE(orvel::testing::pumpUntil([&] { return login.holding(); }));
  login.answer();
  // screenLock() can be null, so it is tested first. The path must be known before Lock is sent,
  // because the signal is heard on that path.
  ASSERT_TRUE(orvel::testing::pumpUntil(
      [&] { return window_->screenLock() && window_->screenLock()->sessionPath() == path; }));

  login.send(path, "Lock");
  EXPECT_TRUE(orvel::testing::pumpUntil([&] { return voice->call().muted(); }));
  login.send(path, "Unlock");
  // The unlock takes back the mute that the lock made, so the user need not unmute by hand.
  EXPECT_TRUE(orvel::testing::pumpUntil([&] { return !voice->call().muted(); }));
}

}  // namespace
}  // namespace orvel::ui::shell
