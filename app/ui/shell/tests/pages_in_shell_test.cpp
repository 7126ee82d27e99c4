// The pages in the shell's middle pane against the stand-in: the settings page opens and
// closes with the shell's navigation, and its log-out leads back to the login page.

#include <gtest/gtest.h>

#include <QPushButton>

#include "app/controller/tests/controller_stores.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/pages/feedback_page.hpp"
#include "app/ui/pages/profile_page.hpp"
#include "app/ui/pages/settings_page.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::shell {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using testing::find;
using testing::findShown;

class PagesInShellTest : public orvel::testing::ControllerStores {
 protected:
  // The check covers a test that ended before start(). The wait's condition is never true, so it
  // lasts its full 50 ms and gives work left over from the shutdown time to end while the server
  // still exists.
  ~PagesInShellTest() override {
    if (controller_) finish(controller_->shutdown());
    waitUntil([] { return false; }, 50);
  }
  void start() {
    controller_ = std::make_unique<controller::AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    finish(controller_->start());
  }
  void logIn() {
    finish(controller_->login(server_.url().toString(), "demo", "demo", false, {}), 20000);
    ASSERT_EQ(controller_->route(), controller::AppRoute::home);
    // The home route can be reached before the server's data has arrived. The tests read me and
    // the channels straight away, so the login counts as done only when me is set.
    ASSERT_TRUE(waitUntil([&] { return controller_->worldModel().world()->me.has_value(); }));
  }
  // A fixed pause for checks that something is gone or did not happen, where there is no condition
  // to wait for.
  static void settle() {
    waitUntil([] { return false; }, 100);
  }

  // Members are destroyed in reverse order, so the server and the clock declared here outlive the
  // controller that uses them.
  StandIn server_;
  platform::FakeClock clock_;
  std::unique_ptr<controller::AppController> controller_;
};

TEST_F(PagesInShellTest, EachPageComesAndGoesWithTheShellsChoice) {
  start();
  logIn();
  // A local, so the window is destroyed before the fixture's destructor shuts down the controller
  // it refers to.
  RootView root(*controller_);
  root.resize(1100, 760);
  root.show();
  ASSERT_TRUE(waitUntil([&] { return root.home() && root.home()->shell(); }));
  Shell* shell = root.home()->shell();
  shell->openSettings();
  ASSERT_EQ(shell->middleShown(), "settings-page");
  findShown<QPushButton>(&root, "settings-close")->click();
  // The middle pane changes within the click itself, but the old page object may live a little
  // longer, hence the pause before counting pages.
  EXPECT_EQ(shell->middleShown(), "chat-pane");
  settle();
  EXPECT_TRUE(root.findChildren<pages::SettingsPage*>().empty()) << "a closed page goes whole";
  shell->openSettings();
  auto* page = findShown<pages::SettingsPage>(&root, "settings-page");
  // Key events belong to the focused widget, so the page takes the focus before Escape is pressed.
  page->setFocus();
  testing::pressKey(page, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_EQ(shell->middleShown(), "chat-pane");

  // The feedback page opens in its place; a profile replaces it, another user's gets a page of
  // its own.
  shell->openFeedback();
  EXPECT_EQ(shell->middleShown(), "feedback-page");
  const auto me = controller_->worldModel().world()->me->id;
  shell->openProfile(me);
  auto* mine = findShown<pages::ProfilePage>(&root, "profile-page");
  EXPECT_EQ(mine->user(), me);
  settle();
  EXPECT_TRUE(root.findChildren<pages::FeedbackPage*>().empty());
  // Stays 0 if the server has no such user; ids are the server's own, so bob is found by name.
  std::int64_t bob = 0;
  for (const auto& u : controller_->worldModel().world()->userList())
    if (u.username == "bob") bob = u.id;
  shell->openProfile(bob);
  EXPECT_EQ(findShown<pages::ProfilePage>(&root, "profile-page")->user(), bob);
  settle();
  // Demo's page must have been deleted and not just hidden, or two would be counted here.
  EXPECT_EQ(root.findChildren<pages::ProfilePage*>().size(), 1u);
  findShown<QPushButton>(&root, "profile-close")->click();
  EXPECT_EQ(shell->middleShown(), "chat-pane");
}

TEST_F(PagesInShellTest, LogOutAsksOnlyDuringACallAndEndsAtTheLoginPage) {
  start();
  logIn();
  RootView root(*controller_);
  root.resize(1100, 760);
  root.show();
  ASSERT_TRUE(waitUntil([&] { return root.home() && root.home()->shell(); }));
  Shell* shell = root.home()->shell();
  shell->openSettings();
  ASSERT_EQ(shell->middleShown(), "settings-page");
  auto* page = findShown<pages::SettingsPage>(&root, "settings-page");
  // The log-out button is looked up in this section, so it has to be the one shown before the
  // click.
  page->select(pages::SettingsSection::app);

  // In a call: the dialog; Stay keeps the session and the call.
  const auto voiceChannel = [&]() -> std::int64_t {
    // Takes the first voice channel the server offers; 0 stands for none and stops the test below.
    for (const auto& ch : controller_->worldModel().world()->channels)
      if (ch.kind == proto::ChannelKind::voice) return ch.id;
    return 0;
  }();
  ASSERT_NE(voiceChannel, 0);
  finish(controller_->voice()->join(voiceChannel));
  // Only asks that the call is no longer idle, since the test needs a call under way and not a
  // connected one.
  ASSERT_NE(controller_->voice()->call().phase(), orvel::voice::CallPhase::idle);
  findShown<QPushButton>(page, "log-out")->click();
  QWidget* dialog = nullptr;
  // The dialog is a top-level window, so it is searched for among the application's windows and
  // not under root.
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "log-out-dialog" && w->isVisible()) dialog = w;
    return dialog != nullptr;
  }));
  find<QPushButton>(dialog, "log-out-cancel")->click();
  // Gives a log-out started by mistake the time to show itself before the route and the call are
  // checked.
  settle();
  EXPECT_EQ(controller_->route(), controller::AppRoute::home);
  EXPECT_NE(controller_->voice()->call().phase(), orvel::voice::CallPhase::idle);

  // Confirmed: the login page, and the stored session keeps server and name without a token.
  findShown<QPushButton>(page, "log-out")->click();
  // Without this reset the pointer from the first dialog would end the wait at once, and the
  // confirm button would be sought in the dialog already dismissed.
  dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "log-out-dialog" && w->isVisible()) dialog = w;
    return dialog != nullptr;
  }));
  find<QPushButton>(dialog, "log-out-confirm")->click();
  ASSERT_TRUE(waitUntil([&] { return root.pageShown() == "login-page"; }));
  EXPECT_EQ(controller_->route(), controller::AppRoute::login);
  EXPECT_EQ(controller_->loginNotice(), std::nullopt) << "no notice for a log-out of one's own";
  // Read back from the store and not from the controller, so this checks what the next start would
  // find.
  const auto stored = finish(sessions_.load());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "demo");
  EXPECT_EQ(stored->server, server_.url());
  EXPECT_EQ(stored->token, "");
}

}  // namespace
}  // namespace orvel::ui::shell
