// Where the keyboard goes in the window: the open channel's composer when a channel opens and when
// the control that had the keys goes away (a closed dialog, card or page, a switched settings
// section), and Tab going round one column without leaving it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/chat/chat_pane.hpp"
#include "app/ui/pages/settings_page.hpp"
#include "app/ui/pages/setup_check_card.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/voice/setup_check_model.hpp"
#include "app/voice/tests/scripted_health.hpp"

namespace orvel::ui::shell {
namespace {

using testing::click;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;
using testing::pressKey;

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

class FocusTest : public HomeFixture {
 protected:
  FocusTest() {
    // A controller whose setup check probes a scripted system with no microphone at all.
    auto kit = std::make_shared<orvel::voice::VoiceKit>();
    kit->healthAccess = health_;
    controller_ = std::make_unique<controller::AppController>(platform::Capabilities::current(),
                                                              io_, http_, "test", sessions_,
                                                              settingsStore_, nullptr, kit, clock_);
    controller_->calls().setSetupCheckFactory(orvel::voice::setupCheckFactory(health_, clock_));
  }
  ~FocusTest() override {
    while (auto* popup = QApplication::activePopupWidget()) popup->close();
    controller_->calls().disposeSetupCheck();
    settle();
  }

  // The channel whose composer has the keys, or none when they are elsewhere.
  std::optional<std::int64_t> composerFocused() const {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || focus->objectName() != "composer") return std::nullopt;
    for (QWidget* w = focus; w; w = w->parentWidget())
      if (auto* pane = qobject_cast<chat::ChatPane*>(w)) return pane->channel();
    return std::nullopt;
  }
  QString focusName() const {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("(none)");
  }
  void focusFeedbackButtonFirst() {
    // Where the keys landed before: the sidebar's first control.
    find<QWidget>(shell()->sidebar(), "open-feedback")->setFocus(Qt::OtherFocusReason);
  }

  std::shared_ptr<orvel::voice::testing::ScriptedHealth> health_ =
      std::make_shared<orvel::voice::testing::ScriptedHealth>();
};

TEST_F(FocusTest, OpeningAChannelPutsTheCaretInItsComposer) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  settle();
  EXPECT_EQ(composerFocused(), 1) << "the first channel at start, not " << focusName().toStdString();

  // A click on a channel row in the sidebar.
  click(find<QWidget>(shell()->sidebar(), "channel-2"));
  settle();
  EXPECT_EQ(composerFocused(), 2) << focusName().toStdString();

  // Enter in the quick switcher: a text channel opens with its caret; a voice channel is joined
  // and the keys go back to the open channel.
  const struct {
    const char* query;
    std::int64_t composer;
  } choices[] = {{"arch", 5}, {"lou", 5}, {"gen", 1}};
  for (const auto& c : choices) {
    focusFeedbackButtonFirst();
    ASSERT_TRUE(pressKey(QApplication::focusWidget(), Qt::Key_K, Qt::ControlModifier, 45, "k"));
    auto* field = find<QLineEdit>(QApplication::activePopupWidget(), "switcher-field");
    field->setText(QString::fromLatin1(c.query));
    pressKey(field, Qt::Key_Return, Qt::NoModifier);
    settle();
    EXPECT_EQ(composerFocused(), c.composer) << c.query << ": " << focusName().toStdString();
  }
}

TEST_F(FocusTest, TheKeysGoBackToTheComposerWhenWhatHadThemGoes) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  settle();

  // The shortcuts help, opened with the keys in the composer and with the keys nowhere.
  for (const bool fromNowhere : {false, true}) {
    shell()->focusMiddle();
    if (fromNowhere) QApplication::focusWidget()->clearFocus();
    ASSERT_TRUE(pressKey(fromNowhere ? static_cast<QWidget*>(root_.get())
                                     : QApplication::focusWidget(),
                         Qt::Key_Slash, Qt::ControlModifier, 61, "/"));
    QWidget* help = QApplication::activePopupWidget();
    ASSERT_NE(help, nullptr);
    find<QPushButton>(help, "shortcuts-close")->click();
    settle();
    EXPECT_EQ(composerFocused(), 1) << "from nowhere: " << fromNowhere << ", "
                                    << focusName().toStdString();
  }

  // Settings closed with its Close button.
  shell()->openSettings();
  settle();
  find<QPushButton>(shell(), "settings-close")->click();
  settle();
  EXPECT_EQ(composerFocused(), 1) << focusName().toStdString();
}

TEST_F(FocusTest, SwitchingSettingsSectionsKeepsTheKeysOnTheNavigation) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  shell()->openSettings();
  settle();
  for (const char* section : {"settings-nav-sounds", "settings-nav-app", "settings-nav-voice"}) {
    auto* item = find<QPushButton>(shell(), section);
    item->setFocus(Qt::TabFocusReason);
    item->click();
    settle();
    EXPECT_EQ(focusName(), section);
    EXPECT_TRUE(find<QWidget>(shell(), "settings-page")->isAncestorOf(QApplication::focusWidget()));
  }
}

TEST_F(FocusTest, TheSetupCardWithoutMicrophonesOffersSkipClearOfTheComposerAndSkipRefocuses) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  controller_->calls().openSetupCheck();
  settle();
  auto* layer = find<pages::SetupCheckLayer>(root_.get(), "setup-check-layer");
  ASSERT_NE(layer->card(), nullptr);
  pages::SetupCheckCard* card = layer->card();
  // Past the listening time: with nothing probed it still offers Skip alone, and no verdict.
  clock_.advance(platform::Millis(20000));
  settle();
  const auto shownIn = [&](const char* name) {
    auto* w = layer->card()->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisible();
  };
  EXPECT_TRUE(shownIn("setup-check-skip"));
  EXPECT_FALSE(shownIn("setup-retry"));
  EXPECT_FALSE(shownIn("setup-heard-nothing"));
  EXPECT_FALSE(shownIn("setup-mic-row-0"));

  const QRect composer = shell()->composerArea();
  ASSERT_TRUE(composer.isValid());
  const QRect cardArea(card->mapToGlobal(QPoint(0, 0)), card->size());
  EXPECT_FALSE(cardArea.intersects(composer)) << "the card keeps clear of the composer";

  auto* skip = find<QPushButton>(layer->card(), "setup-check-skip");
  skip->setFocus(Qt::TabFocusReason);
  skip->click();
  settle();
  EXPECT_EQ(layer->card(), nullptr);
  EXPECT_EQ(composerFocused(), 1) << focusName().toStdString();
}

TEST_F(FocusTest, TabGoesRoundTheColumnItStartsIn) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  settle();
  struct Column {
    const char* name;
    QWidget* column;
    QWidget* start;
  };
  shell()->openSettings();
  settle();
  const Column columns[] = {
      {"sidebar", shell()->sidebar(), find<QWidget>(shell()->sidebar(), "open-feedback")},
      {"middle", find<QWidget>(shell(), "middle-pane"), find<QWidget>(shell(), "settings-close")},
      {"people", shell()->people(), nullptr},
  };
  for (const auto& c : columns) {
    QWidget* start = c.start;
    if (!start) {
      for (QWidget* w : c.column->findChildren<QWidget*>())
        if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
          start = w;
          break;
        }
    }
    ASSERT_NE(start, nullptr) << c.name;
    start->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), start) << c.name;
    bool cameBack = false;
    for (int i = 0; i < 60 && !cameBack; ++i) {
      pressKey(QApplication::focusWidget(), Qt::Key_Tab, Qt::NoModifier);
      QWidget* now = QApplication::focusWidget();
      ASSERT_TRUE(now && c.column->isAncestorOf(now))
          << c.name << ": Tab left the column for " << (now ? now->objectName().toStdString() : "");
      cameBack = now == start;
    }
    pressKey(start, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(c.column->isAncestorOf(QApplication::focusWidget())) << c.name << ": Shift+Tab";
    EXPECT_TRUE(cameBack) << c.name << ": Tab wraps round to where it started";
  }
}

}  // namespace
}  // namespace orvel::ui::shell
