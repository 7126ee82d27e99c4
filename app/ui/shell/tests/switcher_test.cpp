// The quick switcher (its ranking, its keys, Ctrl+K in the window with and without something
// over it) and the shortcuts help (its rows, Ctrl+/ with the physical-key fallback and the scale
// keys winning).

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/native/tests/held_ptt_hook.hpp"
#include "app/ui/pages/settings_page.hpp"
#include "app/ui/shell/quick_switcher.hpp"
#include "app/ui/shell/shortcuts_help.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"

namespace orvel::ui::shell {
namespace {

using testing::demoReady;
using testing::find;
using testing::HomeFixture;
using testing::pressKey;

proto::Channel channel(std::int64_t id, const char* name, proto::ChannelKind kind,
                       std::int64_t position) {
  return {id, name, kind, position};
}

std::vector<std::int64_t> ids(const std::vector<proto::Channel>& channels) {
  std::vector<std::int64_t> out;
  for (const auto& c : channels) out.push_back(c.id);
  return out;
}

TEST(SwitcherMatches, StartsFirstThenLoudThenPosition) {
  using K = proto::ChannelKind;
  const std::vector<proto::Channel> channels{
      channel(1, "General", K::text, 0), channel(2, "Regen", K::text, 1),
      channel(3, "Lounge", K::voice, 2), channel(4, "old-gen", K::unknown, 3),
      channel(5, "games", K::text, 6),   channel(6, "archive", K::text, 4),
      channel(7, "muted", K::text, 5),
  };
  // Regen has 3 unread; the muted channel 5 unread but no mention, so it is quiet.
  const LoudCount loud = [](std::int64_t id) -> std::int64_t { return id == 2 ? 3 : 0; };
  struct Case {
    const char* query;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"", {2, 1, 3, 6, 7, 5}},
      {"gen", {1, 2}},
      {"  GEN ", {1, 2}},
      {"a", {6, 1, 5}},
      {"e", {2, 1, 3, 6, 7, 5}},
      {"ou", {3}},
      {"old", {}},  // other kinds never show
      {"zz", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(switcherMatches(channels, QString::fromUtf8(c.query), loud)), c.expected)
        << '"' << c.query << '"';
}

TEST(SwitcherDialog, ArrowsWrapEnterTakesTypingResets) {
  testing::guiApp();
  std::vector<proto::Channel> channels;
  for (int i = 1; i <= 10; ++i)
    channels.push_back(
        channel(i, ("room " + std::to_string(i)).c_str(), proto::ChannelKind::text, i));
  channels.push_back(channel(11, "loud", proto::ChannelKind::text, 11));
  QuickSwitcher dialog(
      channels, [](std::int64_t id) -> std::int64_t { return id == 11 ? 4 : 0; }, nullptr);
  dialog.show();
  auto* field = find<QLineEdit>(&dialog, "switcher-field");
  EXPECT_EQ(field->placeholderText(), "Go to a channel");
  ASSERT_EQ(dialog.shown().size(), QuickSwitcher::kShown) << "the first eight";
  EXPECT_EQ(dialog.shown()[0].id, 11) << "loud first";
  EXPECT_NO_THROW(find<QWidget>(&dialog, "switcher-row-11"));
  EXPECT_EQ(dialog.findChild<QWidget*>("switcher-row-8"), nullptr);
  EXPECT_FALSE(find<QLabel>(&dialog, "switcher-empty")->isVisibleTo(&dialog));

  pressKey(field, Qt::Key_Up, Qt::NoModifier);
  EXPECT_EQ(dialog.selected(), 7u) << "up from the first wraps to the last";
  pressKey(field, Qt::Key_Down, Qt::NoModifier);
  EXPECT_EQ(dialog.selected(), 0u) << "down from the last wraps to the first";
  pressKey(field, Qt::Key_Down, Qt::NoModifier);
  pressKey(field, Qt::Key_Down, Qt::NoModifier);
  EXPECT_EQ(dialog.selected(), 2u);
  field->setText("room");
  EXPECT_EQ(dialog.selected(), 0u) << "typing selects the first row again";

  field->setText("nothing like it");
  EXPECT_TRUE(find<QLabel>(&dialog, "switcher-empty")->isVisibleTo(&dialog));
  EXPECT_EQ(find<QLabel>(&dialog, "switcher-empty")->text(), "No channel by that name.");
  pressKey(field, Qt::Key_Return, Qt::NoModifier);
  EXPECT_TRUE(dialog.isVisible()) << "Enter with no matches leaves it open";
  EXPECT_FALSE(dialog.choice());

  field->setText("room 1");
  pressKey(field, Qt::Key_Down, Qt::NoModifier);
  pressKey(field, Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(dialog.choice());
  EXPECT_EQ(dialog.choice()->id, 10) << "room 1, then room 10 by position";
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

class SwitcherTest : public HomeFixture {
 protected:
  QWidget* focus() const { return find<QWidget>(shell(), "channel-1"); }
  QuickSwitcher* open() const {
    return qobject_cast<QuickSwitcher*>(QApplication::activePopupWidget());
  }
  void closePopups() {
    while (auto* popup = QApplication::activePopupWidget()) popup->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

TEST_F(SwitcherTest, CtrlKOpensItAndTheChoiceOpensOrJoins) {
  proto::Json ready = demoReady();
  ready["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
  ASSERT_NO_FATAL_FAILURE(openHome(ready));
  EXPECT_FALSE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, 45, "K"));
  EXPECT_FALSE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, 45, "k"));
  EXPECT_EQ(open(), nullptr);

  EXPECT_TRUE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
  QuickSwitcher* dialog = open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "switcher");
  // Ctrl+K again reaches the dialog, which is no page of the shell: the switcher leaves it.
  auto* field = find<QLineEdit>(dialog, "switcher-field");
  pressKey(field, Qt::Key_K, Qt::ControlModifier, 45, "k");
  EXPECT_EQ(QApplication::activePopupWidget(), dialog) << "no second switcher";
  field->setText("gam");
  pressKey(field, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(shell()->currentChannel(), 2);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The physical K key on a layout that types another letter; a voice channel is joined.
  ASSERT_TRUE(pressKey(focus(), 0x041B, Qt::ControlModifier, 45, "л"));
  dialog = open();
  ASSERT_NE(dialog, nullptr);
  find<QLineEdit>(dialog, "switcher-field")->setText("lou");
  pressKey(find<QLineEdit>(dialog, "switcher-field"), Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(controller_->voice()->call().channel(), 3);
  EXPECT_EQ(shell()->currentChannel(), 2) << "joining leaves the chat as it was";
  closePopups();
}

TEST_F(SwitcherTest, NothingWhileADialogIsOverTheWindowAndAGoneChannelChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  {
    QDialog other(root_.get());
    other.setModal(true);
    other.show();
    EXPECT_FALSE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
    EXPECT_EQ(open(), nullptr);
  }
  ASSERT_TRUE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
  QuickSwitcher* dialog = open();
  ASSERT_NE(dialog, nullptr);
  find<QLineEdit>(dialog, "switcher-field")->setText("archive");
  // The channel goes while the dialog is open.
  proto::Json ready = demoReady();
  ready["d"]["channels"].erase(4);
  frame(ready);
  pressKey(find<QLineEdit>(dialog, "switcher-field"), Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(shell()->currentChannel(), 1);
  EXPECT_EQ(shell()->middleShown(), "chat-pane");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k")) << "it opens again";
  pressKey(find<QLineEdit>(open(), "switcher-field"), Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(open(), nullptr) << "Escape closes it";
}

TEST(ShortcutsRows, FixedRowsThenThePushKeyThenTheCallShortcuts) {
  const auto fixed = shortcutEntries({}, std::nullopt, settings::PttMode::open);
  ASSERT_EQ(fixed.size(), 10u);
  EXPECT_EQ(fixed[0], (ShortcutEntry{"Enter", "Send"}));
  EXPECT_EQ(fixed[2], (ShortcutEntry{"↑", "Edit your last message (in an empty box)"}));
  EXPECT_EQ(fixed[3].what, "Name someone; ↑ ↓ choose, Enter or Tab puts it in");
  EXPECT_EQ(fixed[6].keys, "Ctrl +, Ctrl −, Ctrl 0");
  EXPECT_EQ(fixed[6].keys.at(13), QChar(0x2212)) << "a minus sign, not a hyphen";
  EXPECT_EQ(fixed[9], (ShortcutEntry{"Ctrl+/", "This list"}));

  struct Case {
    settings::PttMode mode;
    std::optional<std::string> key;
    std::array<std::optional<std::string>, 3> labels;
    std::vector<ShortcutEntry> extra;
  };
  const Case cases[] = {
      {settings::PttMode::pushToTalk, "F8", {}, {{"F8", "Talk while held"}}},
      {settings::PttMode::pushToMute, "F8", {}, {{"F8", "Mute while held"}}},
      {settings::PttMode::open, "F8", {}, {}},
      {settings::PttMode::voiceActivity, "F8", {}, {}},
      {settings::PttMode::pushToTalk, std::nullopt, {}, {}},
      {settings::PttMode::open,
       std::nullopt,
       {std::nullopt, std::nullopt, "Ctrl+L"},
       {{"Ctrl+L", "Leave voice"}}},
      {settings::PttMode::pushToTalk,
       "Mouse 4",
       {"Ctrl+M", "Ctrl+D", "Ctrl+Shift+L"},
       {{"Mouse 4", "Talk while held"},
        {"Ctrl+M", "Mute / unmute"},
        {"Ctrl+D", "Deafen / undeafen"},
        {"Ctrl+Shift+L", "Leave voice"}}},
  };
  for (const auto& c : cases) {
    auto expected = fixed;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(shortcutEntries(c.labels, c.key, c.mode), expected);
  }
}

class HelpTest : public SwitcherTest {
 protected:
  QDialog* help() const { return qobject_cast<QDialog*>(QApplication::activePopupWidget()); }
};

TEST_F(HelpTest, CtrlSlashOpensTheListOnceAndAgainWithFreshRows) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  EXPECT_TRUE(pressKey(focus(), Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  QDialog* dialog = help();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "shortcuts-dialog");
  EXPECT_EQ(find<QLabel>(dialog, "shortcuts-title")->text(), "Keyboard shortcuts");
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-keys-7")->text(), "Ctrl+K");
  EXPECT_EQ(dialog->findChild<QLabel*>("shortcut-keys-10"), nullptr) << "no call shortcuts yet";
  EXPECT_TRUE(pressKey(dialog, Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  EXPECT_EQ(help(), dialog) << "no second list";
  find<QPushButton>(dialog, "shortcuts-close")->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(help(), nullptr);

  // A leave shortcut set meanwhile shows up; Shift may be held.
  settings::AppSettings::With with;
  auto shortcuts = controller_->settings().shortcuts;
  shortcuts.set(settings::ShortcutAction::leave,
                settings::Shortcut{settings::HotKey::key(0x4C), true, true, false});
  with.shortcuts = shortcuts;
  controller_->updateSettings(controller_->settings().copyWith(with));
  EXPECT_TRUE(
      pressKey(focus(), Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, 61, "?"));
  dialog = help();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-keys-10")->text(), "Ctrl+Shift+L");
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-what-10")->text(), "Leave voice");
  closePopups();

  // Over the switcher the list opens above it.
  ASSERT_TRUE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
  QWidget* switcher = QApplication::activePopupWidget();
  EXPECT_TRUE(pressKey(find<QLineEdit>(switcher, "switcher-field"), Qt::Key_Slash,
                       Qt::ControlModifier, 61, "/"));
  EXPECT_EQ(QApplication::activePopupWidget()->objectName(), "shortcuts-dialog");
  closePopups();
}

TEST_F(HelpTest, TheSettingsButtonOpensTheSameListAsTheKey) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  settings::AppSettings::With with;
  auto shortcuts = controller_->settings().shortcuts;
  shortcuts.set(settings::ShortcutAction::leave,
                settings::Shortcut{settings::HotKey::key(0x4C), true, true, false});
  with.shortcuts = shortcuts;
  controller_->updateSettings(controller_->settings().copyWith(with));

  shell()->openSettings();
  auto* page = find<pages::SettingsPage>(shell(), "settings-page");
  page->select(pages::SettingsSection::app);
  auto* button = find<QPushButton>(page, "show-shortcuts");
  ASSERT_TRUE(button->isVisibleTo(root_.get()));
  ASSERT_TRUE(button->isEnabled());
  button->click();
  QDialog* dialog = help();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "shortcuts-dialog");
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-keys-10")->text(), "Ctrl+Shift+L");
  EXPECT_EQ(shell()->middleShown(), "settings-page") << "the page stays under the list";
  EXPECT_TRUE(pressKey(dialog, Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  EXPECT_EQ(help(), dialog) << "the key opens no second list";
  find<QPushButton>(dialog, "shortcuts-close")->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(help(), nullptr);

  // Closed, the button opens it again.
  button->click();
  EXPECT_NE(help(), nullptr);
  closePopups();
}

TEST_F(HelpTest, WhereTheSlashKeyTypesAMinusTheScaleSteps) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  // The physical slash key giving "-" on this layout: the scale's key, not the help's.
  EXPECT_TRUE(pressKey(focus(), Qt::Key_Minus, Qt::ControlModifier, 61, "-"));
  EXPECT_EQ(help(), nullptr);
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 0.95);
  EXPECT_FALSE(pressKey(focus(), Qt::Key_Slash, Qt::ControlModifier | Qt::AltModifier, 61, "/"));
  EXPECT_EQ(help(), nullptr);
}

class CaptureTest : public HelpTest {
 protected:
  CaptureTest() : hook_(std::make_shared<native::testing::HeldPttHook>(clock_)) {
    // The controller again, with the hook whose capture the test holds.
    auto kit = std::make_shared<orvel::voice::VoiceKit>();
    kit->pttHook = hook_;
    controller_ = std::make_unique<controller::AppController>(platform::Capabilities::current(),
                                                              io_, http_, "test", sessions_,
                                                              settingsStore_, nullptr, kit, clock_);
  }
  std::shared_ptr<native::testing::HeldPttHook> hook_;
};

TEST_F(CaptureTest, TheWindowKeysStaySilentWhileAKeyIsCaptured) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  auto capture = controller_->voice()->captureKey();
  ASSERT_TRUE(controller_->voice()->capturing());
  EXPECT_FALSE(pressKey(focus(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
  EXPECT_FALSE(pressKey(focus(), Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  hook_->key = settings::HotKey::key(0x77);
  clock_.advance(platform::Millis(10));
  net::testing::finish(std::move(capture));
  ASSERT_FALSE(controller_->voice()->capturing());
  // The key saved, push-to-talk on: the list has the key's row.
  settings::AppSettings::With with;
  with.pttMode = settings::PttMode::pushToTalk;
  controller_->updateSettings(controller_->settings().copyWith(with));
  EXPECT_TRUE(pressKey(focus(), Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  QWidget* dialog = QApplication::activePopupWidget();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-keys-10")->text(), "F8");
  EXPECT_EQ(find<QLabel>(dialog, "shortcut-what-10")->text(), "Talk while held");
  closePopups();

  // Push to mute saved, but without the capture chain the session sends openly: the list shows
  // the mode in force, so no key row.
  with.pttMode = settings::PttMode::pushToMute;
  controller_->updateSettings(controller_->settings().copyWith(with));
  ASSERT_EQ(controller_->voice()->sendMode(), settings::PttMode::open);
  EXPECT_TRUE(pressKey(focus(), Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
  dialog = QApplication::activePopupWidget();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("shortcut-keys-10"), nullptr);
  closePopups();
}

}  // namespace
}  // namespace orvel::ui::shell
