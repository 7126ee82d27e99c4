// Channel create and rename against the stand-in: a create of a text channel opens it, a voice
// channel's create leaves the chat alone, a rename shows once the server's frame brings it, and
// refusals (a name taken, a user who may not) show the user's sentence in the field and log the
// server's code, the typed name still there and editable.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/controller/tests/controller_stores.hpp"
#include "app/log/logging.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/home_view.hpp"
#include "app/ui/shell/main_window.hpp"
#include "app/ui/shell/root_view.hpp"
#include "app/ui/shell/shell_view.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"

namespace orvel::ui::shell {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using testing::find;

class ChannelEditTest : public orvel::testing::ControllerStores {
 protected:
  ChannelEditTest() {
    controller_ = std::make_unique<controller::AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    window_ = std::make_unique<MainWindow>(*controller_, false, nullptr, false);
    window_->open();
    finish(controller_->start());
    // Subscribed after the start has finished, so warnings_ holds only what comes later. Other
    // loggers and levels are dropped, since the tests compare the entire list.
    logSub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "shell" && r.level == base::LogLevel::warn) warnings_.push_back(r.message);
    });
  }
  // The order matters: the log callback writes to warnings_ through `this`, so it goes first; the
  // window holds a reference to the controller, so it goes before the shutdown.
  ~ChannelEditTest() override {
    log::unsubscribeRecords(logSub_);
    window_.reset();
    finish(controller_->shutdown());
    // The condition is never true, so this lets the full 300 run out instead of waiting for a
    // state.
    waitUntil([] { return false; }, 300);
  }

  // An ASSERT here returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void logIn(const char* user = "demo") {
    find<QLineEdit>(window_.get(), "login-server")->setText(server_.url().toString());
    find<QLineEdit>(window_.get(), "login-username")->setText(user);
    find<QLineEdit>(window_.get(), "login-password")->setText("demo");
    find<QPushButton>(window_.get(), "login-button")->click();
    ASSERT_TRUE(waitUntil(
        [&] {
          // A shell alone is not enough: the link must also be ready before a test sends requests.
          return shell() && controller_->connection() &&
                 controller_->connection()->state() == net::LinkState::ready;
        },
        20000));
  }
  // Null until the root has a home; sidebar() and editing() dereference the result unchecked.
  Shell* shell() const {
    auto* home = window_->root()->home();
    return home ? home->shell() : nullptr;
  }
  Sidebar* sidebar() const { return shell()->sidebar(); }
  ChannelEditing& editing() const { return shell()->editing(); }
  // Types a name into the open field and presses Enter; waits for the server's answer.
  void submit(const QString& name) {
    auto* field = find<QLineEdit>(sidebar(), "channel-name-field");
    field->setText(name);
    // setText does not emit textEdited, so the signal a keystroke would send is emitted by hand.
    emit field->textEdited(name);
    emit field->returnPressed();
    // No edit means the name was accepted; an edit that is not busy means it was refused. The wait
    // counts on busy being set by the time returnPressed has been handled, or it would end at
    // once.
    ASSERT_TRUE(waitUntil([&] { return !editing().current() || !editing().current()->busy; }));
  }
  // The match is exact and case-sensitive: "Arena" does not count as "arena".
  bool hasChannel(const std::string& name) const {
    const auto& channels = controller_->worldModel().world()->channels;
    return std::any_of(channels.begin(), channels.end(),
                       [&](const auto& c) { return c.name == name; });
  }

  StandIn server_;
  platform::QtClock clock_;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<MainWindow> window_;
  std::vector<std::string> warnings_;
  int logSub_ = 0;
};

TEST_F(ChannelEditTest, CreatesOpenTextChannelsAndRenamesShowFromTheServersFrame) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  ASSERT_EQ(shell()->currentChannel(), 1);
  find<QToolButton>(sidebar(), "new-text-channel")->click();
  // submit looks the field up without waiting, so pending events run first.
  QCoreApplication::processEvents();
  ASSERT_NO_FATAL_FAILURE(submit("lobby"));
  EXPECT_FALSE(editing().current()) << "the field closes";
  ASSERT_TRUE(waitUntil([&] { return hasChannel("lobby"); }));
  const auto& channels = controller_->worldModel().world()->channels;
  // Dereferenced without an end check because the wait above has just found the name.
  const std::int64_t lobby = std::find_if(channels.begin(), channels.end(), [](const auto& c) {
                               return c.name == "lobby";
                             })->id;
  EXPECT_EQ(shell()->currentChannel(), lobby) << "a new text channel opens";
  EXPECT_EQ(find<TextRow>(sidebar(), QStringLiteral("channel-%1").arg(lobby))->values().name,
            "lobby");

  find<QToolButton>(sidebar(), "new-voice-channel")->click();
  QCoreApplication::processEvents();
  ASSERT_NO_FATAL_FAILURE(submit("Arena"));
  EXPECT_FALSE(editing().current());
  ASSERT_TRUE(waitUntil([&] { return hasChannel("Arena"); }));
  EXPECT_EQ(shell()->currentChannel(), lobby) << "a voice channel is not joined or opened";

  // Rename through the channel menu.
  auto* games = find<TextRow>(sidebar(), "channel-2");
  sidebar()->openTextMenu(2, games->mapToGlobal(QPoint(10, 10)));
  find<QAction>(sidebar()->textMenu(), "channel-rename-2")->trigger();
  // Triggering the action from code does not close the menu, so it is closed by hand.
  sidebar()->textMenu()->close();
  QCoreApplication::processEvents();
  ASSERT_NO_FATAL_FAILURE(submit("gaming"));
  EXPECT_FALSE(editing().current());
  // Rows are named by channel id, so the name survives the rename; a row missing for the moment
  // just keeps the wait going.
  ASSERT_TRUE(waitUntil([&] {
    auto* row = sidebar()->findChild<TextRow*>("channel-2");
    return row && row->values().name == "gaming";
  }));
  EXPECT_EQ(shell()->currentChannel(), lobby) << "a rename keeps the selection";
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ChannelEditTest, ARefusalShowsTheSentenceAndLogsTheCode) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  // Set up before the submit and used up by it: the second try below sends the same name and
  // succeeds.
  server_.control("refuse", {{"path", "/channels/2"},
                             {"method", "PATCH"},
                             {"status", 409},
                             {"error", "channel_name_taken"},
                             {"message", "A channel of that name exists."}});
  sidebar()->openTextMenu(2, QPoint(10, 10));
  find<QAction>(sidebar()->textMenu(), "channel-rename-2")->trigger();
  sidebar()->textMenu()->close();
  QCoreApplication::processEvents();
  ASSERT_NO_FATAL_FAILURE(submit("arena"));
  ASSERT_TRUE(editing().current());
  auto* error = find<QLabel>(sidebar(), "channel-name-error");
  EXPECT_TRUE(error->isVisibleTo(sidebar()));
  // Differs from the message sent with the refusal, which shows that the sentence is the app's
  // own.
  EXPECT_EQ(error->text(), "Another channel already has that name.");
  EXPECT_EQ(warnings_, (std::vector<std::string>{"channel rename refused: channel_name_taken"}));
  auto* field = find<QLineEdit>(sidebar(), "channel-name-field");
  EXPECT_EQ(field->text(), "arena") << "the typed name stays";
  EXPECT_FALSE(field->isReadOnly()) << "editable again";
  EXPECT_FALSE(hasChannel("arena"));

  // The next try goes through.
  ASSERT_NO_FATAL_FAILURE(submit("arena"));
  // The second submit reused the field left open by the refusal, without going through the menu
  // again.
  EXPECT_FALSE(editing().current());
  EXPECT_TRUE(waitUntil([&] { return hasChannel("arena"); }));
}

TEST_F(ChannelEditTest, AUserWhoMayNotCreateSeesTheServersSentence) {
  ASSERT_NO_FATAL_FAILURE(logIn("alice"));
  find<QToolButton>(sidebar(), "new-text-channel")->click();
  QCoreApplication::processEvents();
  ASSERT_NO_FATAL_FAILURE(submit("alices room"));
  ASSERT_TRUE(editing().current());
  EXPECT_EQ(find<QLabel>(sidebar(), "channel-name-error")->text(), "Only admins can do that.");
  EXPECT_EQ(warnings_, (std::vector<std::string>{"channel create refused: not_admin"}));
}

}  // namespace
}  // namespace orvel::ui::shell
