// The settings page against the stand-in server, logged in through the controller: the layout
// around the 600-pixel boundary, the Esc guard after a key capture, sliders that save once when
// a drag ends, controls that write settings.json, the invite links, and logging out outside a
// call.

#include "app/ui/pages/settings_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QWheelEvent>

#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/tests/pages_fixture.hpp"

namespace orvel::ui::pages {
namespace {

using testing::finish;
using testing::Json;
using testing::waitUntil;

// Fixture for the tests below, most of which drive one page through several states. The page is
// built on `controller_`, so `start()` has to run before `open()`, and `logIn()` too where a test
// needs the sections that exist only while logged in.
class SettingsPageTest : public testing::LoggedInPages {
 protected:
  // The close callback only counts. The page therefore stays up after an Esc or a click on Close,
  // and a test can go on using it and check how often closing was asked for.
  SettingsPage& open(int width) {
    return show(
        std::make_unique<SettingsPage>(
            *controller_, SettingsPageConfig{.close = [this] { ++closes_; }, .header = true}),
        width);
  }

  int closes_ = 0;
};

// Carries one page through narrow, wide, narrow and wide again, because the rule under test is
// what happens to the chosen section when the layout changes. The checks follow each resize
// directly, without waiting, so the page has to switch its layout within the resize itself.
TEST_F(SettingsPageTest, TheSectionsFollowTheWidthAroundSixHundred) {
  start();
  logIn();
  SettingsPage& page = open(599);
  EXPECT_EQ(page.visibleSections(),
            (std::vector<SettingsSection>{SettingsSection::voice, SettingsSection::sounds,
                                          SettingsSection::streaming, SettingsSection::invite,
                                          SettingsSection::app}));
  // Narrow without a choice: the list of sections.
  EXPECT_TRUE(visible("settings-sections"));
  EXPECT_FALSE(visible("settings-nav"));
  EXPECT_FALSE(visible("settings-content"));
  EXPECT_FALSE(page.subPage());

  // Below 600 pixels a click on a section replaces the list with that section as a sub-page. The
  // title then stands in the sub-page header, which is why the title above the rows has to stay
  // hidden.
  shown<QPushButton>("settings-nav-sounds")->click();
  EXPECT_TRUE(page.subPage());
  EXPECT_TRUE(visible("settings-back"));
  EXPECT_TRUE(visible("sounds-volume"));
  EXPECT_EQ(shown<QLabel>("settings-subpage-title")->text(), "Sounds");
  EXPECT_FALSE(visible("settings-section-title")) << "a sub-page shows no title above its rows";

  // Exactly 600 is wide: the navigation with Sounds selected, the content titled.
  page.resize(600, 760);
  EXPECT_TRUE(page.wide());
  EXPECT_TRUE(visible("settings-nav"));
  EXPECT_FALSE(visible("settings-sections"));
  EXPECT_TRUE(shown<QPushButton>("settings-nav-sounds")->isChecked());
  EXPECT_FALSE(shown<QPushButton>("settings-nav-voice")->isChecked());
  EXPECT_EQ(shown<QLabel>("settings-section-title")->text(), "Sounds");

  shown<QPushButton>("settings-nav-app")->click();
  EXPECT_TRUE(visible("settings-app"));
  // Narrowing keeps the shown section as a sub-page; Back goes to the list.
  page.resize(599, 760);
  EXPECT_TRUE(page.subPage());
  EXPECT_EQ(page.shownSection(), SettingsSection::app);
  shown<QPushButton>("settings-back")->click();
  EXPECT_TRUE(visible("settings-sections"));
  // Back clears the choice itself and doesn't merely hide the sub-page. `chosenSection()` can be
  // empty, while `shownSection()` names what is on screen.
  EXPECT_EQ(page.chosenSection(), std::nullopt);

  // A section that goes away: logged out, the wide page falls back to the first one left.
  page.resize(900, 760);
  // Invite is chosen on purpose, since it is one of the sections that logging out removes. The
  // page must not go on showing a section that is no longer in `visibleSections()`.
  shown<QPushButton>("settings-nav-invite")->click();
  finish(controller_->logout());
  // Voice, sounds and invite go with the login. Streaming stays without one here, but the next
  // test shows that it goes too when the stream helper is missing.
  EXPECT_EQ(page.visibleSections(),
            (std::vector<SettingsSection>{SettingsSection::streaming, SettingsSection::app}));
  EXPECT_EQ(page.shownSection(), SettingsSection::streaming);
  EXPECT_FALSE(visible("invite-section"));

  shown<QPushButton>("settings-close")->click();
  EXPECT_EQ(closes_, 1);
}

TEST_F(SettingsPageTest, LoggedOutWithoutTheHelperOnlyTheAppSectionShows) {
  // Starts from the real capabilities and changes one flag, so the result depends on the missing
  // helper and not on some other difference.
  platform::Capabilities caps = platform::Capabilities::current();
  caps.streamHelper = false;
  start(caps);
  // 500 pixels is narrow, where several sections would give a list first. With a single section
  // there is nothing to choose, so the page goes straight to it, without list, navigation or Back,
  // and shows the title that a sub-page leaves out.
  SettingsPage& page = open(500);
  EXPECT_EQ(page.visibleSections(), std::vector<SettingsSection>{SettingsSection::app});
  EXPECT_FALSE(visible("settings-sections"));
  EXPECT_FALSE(visible("settings-nav"));
  EXPECT_FALSE(visible("settings-back"));
  EXPECT_EQ(shown<QLabel>("settings-section-title")->text(), "App");
  // Logged out, the server card shows the saved address.
  EXPECT_EQ(shown<QLabel>("settings-server")->text(),
            QString::fromStdString(controller_->settings().server));
}

// Esc can be the key that ends a capture, so closing is held back while a capture runs and for 500
// ms after it. Time moves only through `clock_`, which lets the test stand on both sides of that
// boundary exactly.
TEST_F(SettingsPageTest, EscClosesExceptDuringACaptureAndHalfASecondAfterIt) {
  start();
  logIn();
  SettingsPage& page = open(900);
  auto* voice = controller_->voice();
  ASSERT_TRUE(voice);
  // From a control inside the page the key reaches the page.
  shown<QPushButton>("settings-nav-sounds")->click();
  // Focus is on a slider, not on the page, so this press checks that an Esc the slider doesn't use
  // travels up to the page.
  QWidget* slider = shown<QSlider>("sounds-volume");
  slider->setFocus();
  EXPECT_TRUE(ui::testing::pressKey(slider, Qt::Key_Escape, Qt::NoModifier));
  EXPECT_EQ(closes_, 1);
  // A key the page has no use for must be reported as not taken, and it must not close anything.
  EXPECT_FALSE(ui::testing::pressKey(&page, Qt::Key_A, Qt::NoModifier, 0, "a"));
  EXPECT_EQ(closes_, 1);

  // The pending capture is kept in a variable so that the test can ask below whether it has
  // finished.
  auto capture = voice->captureKey();
  ASSERT_TRUE(voice->capturing());
  // During the capture the page still takes the Esc, so that it goes no further, but it doesn't
  // close.
  EXPECT_TRUE(ui::testing::pressKey(&page, Qt::Key_Escape, Qt::NoModifier)) << "consumed anyway";
  EXPECT_EQ(closes_, 1);

  // Gives the hook a key to report. The capture picks it up when the clock moves on by 10 ms, and
  // from then on the guard time runs.
  hook_->key = settings::HotKey::key(66);
  clock_.advance(platform::Millis(10));
  ASSERT_TRUE(capture.isReady());
  ASSERT_FALSE(voice->capturing());
  // 499 ms after the capture ended Esc is still ignored and `closes_` stays 1. One millisecond
  // more makes 500, and the same key closes the page.
  clock_.advance(platform::Millis(499));
  ui::testing::pressKey(&page, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_EQ(closes_, 1) << "the Esc that ended the capture";
  clock_.advance(platform::Millis(1));
  ui::testing::pressKey(&page, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_EQ(closes_, 2);
}

// Presses the slider's handle, moves it to each x in turn and lets go, as a mouse would.
void drag(QSlider* slider, const std::vector<double>& fractions,
          const std::function<void()>& during) {
  // The option is filled in by hand because `QSlider::initStyleOption` is protected. The style
  // needs the range, position and orientation to tell where the handle is.
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  // The press has to land on the handle. On the groove a `QSlider` would page or jump instead of
  // starting a drag.
  const QRect handle =
      slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
  // `buttons` is the set of buttons still held after the event: left during press and moves, none
  // at the release.
  const auto send = [slider](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, slider->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(slider, &event);
  };
  QPoint at = handle.center();
  send(QEvent::MouseButtonPress, at, Qt::LeftButton);
  for (const double f : fractions) {
    // A fraction counts along the slider's whole width and may lie outside 0 to 1. On a slider 200
    // pixels wide, 0.5 gives x = 100 and -0.2 gives x = -40, left of the widget, which pulls the
    // handle to its minimum.
    at = QPoint(static_cast<int>(slider->width() * f), at.y());
    send(QEvent::MouseMove, at, Qt::LeftButton);
    // Runs after each move with the button still down, so the caller can check what must not have
    // happened yet.
    during();
  }
  send(QEvent::MouseButtonRelease, at, Qt::NoButton);
}

// Doesn't use the page fixture: a lone row inside a plain widget is enough, and the test only
// needs a GUI application to exist before the first widget is made.
TEST(SliderRowWheel, AWheelPassesASliderByUnlessTheSliderWasPicked) {
  ui::testing::guiApp();
  // Declared before `page`, so it is destroyed after the row whose `done` callback writes into it.
  std::vector<double> saved;
  QWidget page;
  auto* row = new SliderRow(SliderRow::Spec{.id = QStringLiteral("wheel-slider"),
                                            .valueId = QStringLiteral("wheel-slider-value"),
                                            .min = 0,
                                            .max = 1,
                                            .steps = 20,
                                            .text = [](double v) { return QString::number(v); },
                                            .dragged = {},
                                            .done = [&](double v) { saved.push_back(v); },
                                            .maxWidth = 0},
                            &page);
  row->setGeometry(0, 0, 300, 30);
  // The range 0 to 1 in 20 steps puts 0.5 at tick 10, the value checked below. Showing a saved
  // value must not call `done`, or `saved` would not be empty after the first wheel turn.
  row->showSaved(0.5);
  auto* elsewhere = new QPushButton(QStringLiteral("elsewhere"), &page);
  elsewhere->setGeometry(0, 40, 100, 30);
  page.show();
  // Keyboard focus takes effect only in the active window, and the test depends on which of the
  // two controls has it.
  QApplication::setActiveWindow(&page);
  elsewhere->setFocus();
  QSlider* slider = row->slider();
  // Whether the slider took the wheel; an ignored one goes on to the scrolling page.
  const auto wheel = [slider] {
    const QPointF at(slider->width() / 2.0, slider->height() / 2.0);
    // An angle delta of -120 is one notch of an ordinary wheel, turned towards the user.
    QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(slider, &event);
    return event.isAccepted();
  };
  EXPECT_FALSE(wheel());
  EXPECT_EQ(slider->value(), 10);
  EXPECT_TRUE(saved.empty()) << "nothing saved by scrolling past";
  slider->setFocus();
  ASSERT_TRUE(slider->hasFocus());
  EXPECT_TRUE(wheel());
  // Only a change is checked, not its size: how far one notch moves a slider depends on its single
  // step and on the system's scroll lines.
  EXPECT_NE(slider->value(), 10);
  EXPECT_EQ(saved.size(), 1u) << "a picked slider takes the wheel and saves the step";
}

// Each case drags through several positions and ends beyond one end of the slider. The values in
// between differ from the last one, so a save made during the drag would show up as an extra
// write.
TEST_F(SettingsPageTest, ASliderDragSavesOnceWhenItEnds) {
  start();
  logIn();
  SettingsPage& page = open(900);
  struct Case {
    SettingsSection section;
    QString slider, label;
    std::vector<double> path;
    QString endLabel;
    std::function<Json(const Json&)> saved;
    Json endValue;
  };
  // The last fraction decides the result: -0.2 and -0.5 end at the minimum, 1.2, 1.4 and 1.5 at
  // the maximum. Order matters, because all cases share one page and one store. The first leaves
  // the sounds volume at 0, and the second needs that to see it change to 1.0.
  const Case cases[] = {
      {SettingsSection::sounds,
       "sounds-volume",
       "sounds-volume-value",
       {0.7, 0.5, -0.2},
       "0 %",
       [](const Json& s) { return s["sounds_volume"]; },
       0.0},
      {SettingsSection::sounds,
       "sounds-volume",
       "sounds-volume-value",
       {0.3, 0.6, 0.2, 1.2},
       "100 %",
       [](const Json& s) { return s["sounds_volume"]; },
       1.0},
      {SettingsSection::streaming,
       "watch-volume",
       "watch-volume-label",
       {0.1, 0.9, 1.5},
       "200 %",
       [](const Json& s) { return s["streaming"]["watch_volume"]; },
       2.0},
      {SettingsSection::streaming,
       "stream-kbps",
       "stream-kbps-label",
       {0.2, 0.9, -0.5},
       "2 Mbps",
       [](const Json& s) { return s["streaming"]["max_kbps"]; },
       2000},
      {SettingsSection::app,
       "ui-scale",
       "ui-scale-label",
       {0.9, 0.05, 1.4},
       "150 %",
       [](const Json& s) { return s["ui_scale"]; },
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slider.toStdString());
    page.select(c.section);
    auto* slider = shown<QSlider>(c.slider);
    auto* label = shown<QLabel>(c.label);
    const Json before = c.saved(savedSettings());
    const double scaleBefore = theme::Theme::current().scale();
    // Counted after the section is selected, so that only writes caused by the drag are in the
    // difference.
    const int writes = settingsStore_.writesStarted();
    drag(slider, c.path, [&] {
      // Only the shown value moves while the handle is held.
      EXPECT_EQ(settingsStore_.writesStarted(), writes);
      // A scale applied during the drag would rebuild the page, while `drag()` still holds a
      // pointer to the slider it is moving.
      EXPECT_EQ(theme::Theme::current().scale(), scaleBefore);
    });
    settle(150);
    // If the old value already equalled the end value, the wait below would succeed without any
    // save having happened.
    EXPECT_NE(before, c.endValue);
    const Json saved = waitSaved([&](const Json& s) { return c.saved(s) == c.endValue; });
    EXPECT_EQ(c.saved(saved), c.endValue);
    // Exactly one write for the whole gesture, however many moves it had.
    EXPECT_EQ(settingsStore_.writesStarted(), writes + 1);
    // The page is built anew after a scale change: look the label up again.
    EXPECT_EQ(shown<QLabel>(c.label)->text(), c.endLabel);
    (void)label;
  }
  // Released back at 100, the scale is stored as 1.0.
  page.resize(1400, 900);
  page.select(SettingsSection::app);
  // The last case left the scale at 1.5, so reaching 100 % is a real change here too. Nothing
  // needs checking during this drag, hence the empty callback.
  drag(shown<QSlider>("ui-scale"), {0.28}, [] {});
  const Json saved = waitSaved([](Json s) { return s["ui_scale"] == 1.0; });
  EXPECT_EQ(saved["ui_scale"], 1.0);
  EXPECT_EQ(shown<QLabel>("ui-scale-label")->text(), "100 %");
}

// Works through the sections of one page and compares what is written with what the controls show.
// Several clicks often share one wait, so each condition has to name enough values to rule out an
// earlier state of the file.
TEST_F(SettingsPageTest, ControlsWriteThroughTheControllerIntoSettingsJson) {
  start();
  logIn();
  SettingsPage& page = open(900);

  page.select(SettingsSection::sounds);
  shown<SwitchButton>("sound-mute")->click();
  shown<SwitchButton>("voice-notify")->click();
  // The default `true` keeps a missing "mute" entry from passing for a switch turned off. The
  // lambda takes its own copy because `[]` on a non-const object yields null for a missing key,
  // and null is not equal to `false`.
  Json saved = waitSaved([](Json s) {
    return s["cue_switches"].value("mute", true) == false && s["voice_notify"] == false;
  });
  EXPECT_FALSE(shown<SwitchButton>("sound-mute")->isChecked());
  // The sound switch under voice notices rests while they are off and keeps its value.
  EXPECT_FALSE(shown<SwitchButton>("voice-notify-sound")->isEnabled());
  EXPECT_TRUE(shown<SwitchButton>("voice-notify-sound")->isChecked());
  EXPECT_EQ(saved["voice_notify_sound"], true);
  // Play sounds the cue also while its group is off; the switch comes back on.
  shown<QPushButton>("sound-play-mute")->click();
  shown<SwitchButton>("sound-mute")->click();
  // Here the default is `false`, the other way round: a missing entry must not pass for a switch
  // turned on.
  saved = waitSaved([](Json s) { return s["cue_switches"].value("mute", false); });
  EXPECT_EQ(shown<SwitchButton>("sound-mute")->isChecked(), true);

  page.select(SettingsSection::streaming);
  // One pointer serves both choices, so the box has to survive its own change and update its text
  // in place.
  auto* size = shown<MenuBox>("stream-size");
  size->entry("720")->trigger();
  saved = waitSaved([](Json s) { return s["streaming"].value("max_height", 0) == 720; });
  EXPECT_EQ(size->text(), "720p");
  size->entry("native")->trigger();
  // "Native" is stored as the absence of `max_height`, not as a special number. Code that reads
  // the settings has to take a missing key as no limit.
  saved = waitSaved([](Json s) { return !s["streaming"].contains("max_height"); });
  EXPECT_EQ(size->text(), "Native");
  shown<MenuBox>("stream-fps")->entry("30")->trigger();
  shown<MenuBox>("stream-encoder")->entry("x264")->trigger();
  shown<MenuBox>("stream-decoder")->entry("cpu")->trigger();
  shown<SwitchButton>("stream-game-audio")->click();
  shown<SwitchButton>("watch-stats")->click();
  // Statistics is the last of five changes. A saved state that has it must hold the four earlier
  // ones as well, which the next lines check.
  saved = waitSaved([](Json s) { return s["streaming"].value("show_stats", false); });
  EXPECT_EQ(saved["streaming"]["fps"], 30);
  EXPECT_EQ(saved["streaming"]["encoder"], "x264");
  EXPECT_EQ(saved["streaming"]["decoder"], "cpu");
  EXPECT_EQ(saved["streaming"]["game_audio"], false);
  EXPECT_TRUE(shown<MenuBox>("stream-encoder")->entry("x264")->isEnabled());

  page.select(SettingsSection::app);
  shown<SwitchButton>("flash-taskbar")->click();
  shown<SwitchButton>("show-activity")->click();
  saved = waitSaved(
      [](Json s) { return s["flash_taskbar"] == false && s["show_activity"] == false; });
  EXPECT_EQ(shown<QLabel>("settings-version")->text(), "Orvel 0.188.0");
  // Logged in, the card shows the server in use; logged out it shows the saved address, as an
  // earlier test checks.
  EXPECT_EQ(shown<QLabel>("settings-server")->text(), server_.url().toString());
  EXPECT_EQ(shown<QLabel>("share-activity-now")->text(), "Friends see nothing right now");
  // The detailed-logs block stands in the app section's diagnostics card.
  EXPECT_TRUE(visible("detailed-logs"));
  EXPECT_TRUE(visible("report-problem"));
  // With autostart off, the tray switch rests and shows the saved value.
  EXPECT_FALSE(shown<SwitchButton>("run-at-startup")->isChecked());
  // A resting switch keeps its own value and is not shown as off, the same rule as for the sound
  // switch under voice notices.
  EXPECT_FALSE(shown<SwitchButton>("start-in-tray")->isEnabled());
  EXPECT_TRUE(shown<SwitchButton>("start-in-tray")->isChecked());
}

// No login is needed, since the app section is there without one. The controller's check is a
// coroutine that sleeps on the test clock, so each case can look at the row both during the check
// and after it.
TEST_F(SettingsPageTest, TheVersionRowFollowsTheUpdateCheck) {
  // The check answers when the test moves the clock: an offer, no manifest, or a failure.
  enum class Answer { offer, none, fail };
  // The check reads this through a reference after its sleep, so setting it before each click
  // decides how that round ends.
  Answer answer = Answer::offer;
  auto updates = std::make_shared<update::UpdateController>(
      "0.188.0",
      [&]() -> QCoro::Task<std::optional<update::AppManifest>> {
        // The sleep keeps the check under way until the clock is advanced. Without it the answer
        // could arrive within the click, and "Checking…" could not be observed.
        co_await clock_.sleep(platform::Millis(1000));
        if (answer == Answer::fail) throw std::runtime_error("unreachable");
        if (answer == Answer::none) co_return std::nullopt;
        // 0.189.0 is newer than the 0.188.0 given above, which makes this an offer.
        co_return update::AppManifest{
            "0.189.0", QUrl("https://orvel.example/dl/app/orvel.zip"), "ab", 1, "2026-12-18", {}};
      },
      [](update::AppManifest, update::UpdateController::Progress) -> QCoro::Task<> { co_return; },
      clock_);
  start();
  // Comes after `start()`, which `controller_` needs, and before `open()`, so that the page is
  // built with this update controller.
  controller_->setUpdates(updates);
  SettingsPage& page = open(900);
  page.select(SettingsSection::app);
  // Button and label are looked up once and used for all three cases, so the row must be updated
  // in place and not rebuilt.
  auto* check = shown<QPushButton>("check-update");
  auto* status = shown<QLabel>("update-status");
  EXPECT_EQ(status->text(), "");
  struct Case {
    Answer answer;
    QString text;
  };
  const Case cases[] = {
      {Answer::offer, "Version 0.189.0 is ready: press Update at the top."},
      {Answer::fail, "Could not reach the server. Try again later."},
      {Answer::none, "This server offers no app updates."},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    check->click();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(status->text(), "Checking…");
    // Wakes the sleeping check. The result is expected directly afterwards, so the rest of the
    // check has to finish within this call.
    clock_.advance(platform::Millis(1000));
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(status->text(), c.text);
  }
}

// Fills the list up to its limit of five through the button, then asks the invite book directly
// for a sixth. The limit has to hold in both places: the button rests, and the book refuses
// without sending a request.
TEST_F(SettingsPageTest, InviteLinksUpToFiveCopiedAndRefused) {
  start();
  logIn();
  // As wide as the middle pane of a 1120 px window with the people column.
  SettingsPage& page = open(658);
  page.select(SettingsSection::invite);
  auto* mint = shown<QPushButton>("invite-new");
  ASSERT_TRUE(waitUntil([&] { return !controller_->inviteBook().busy(); }));
  // The account may already have open links, so the loop starts from the real number. With one
  // link present it would run for n = 1 to 4 and make four more.
  const std::size_t first = controller_->inviteBook().invites().size();
  ASSERT_LT(first, 5u);
  EXPECT_TRUE(mint->isEnabled());
  EXPECT_FALSE(visible("invite-full"));
  EXPECT_EQ(shown<QLabel>("invite-intro")->text(),
            "A link opens " + server_.url().authority() +
                " with an invite code filled in. Each link lets one friend make an account.");

  for (std::size_t n = first; n < 5; ++n) {
    ASSERT_TRUE(waitUntil([&] { return mint->isEnabled(); }));
    mint->click();
    EXPECT_FALSE(mint->isEnabled()) << "one request at a time";
    // Waits for the list to grow and not for the button, because after the fifth link the button
    // stays disabled.
    ASSERT_TRUE(waitUntil([&] { return controller_->inviteBook().invites().size() == n + 1; }));
  }
  settle();
  // Five open links: no button, the line that says so, and no request for a sixth.
  EXPECT_FALSE(mint->isEnabled());
  EXPECT_EQ(shown<QLabel>("invite-full")->text(),
            "You have 5 unused links. Send one before making another.");
  EXPECT_FALSE(visible("invite-error"));
  const int posts = server_.control("state")["invites"].size();
  // Goes round the disabled button. The server's number of invites is taken before and after,
  // which shows that the refusal comes from the book itself.
  finish(controller_->inviteBook().mint());
  EXPECT_EQ(server_.control("state")["invites"].size(), static_cast<std::size_t>(posts));
  EXPECT_EQ(shown<QLabel>("invite-error")->text(),
            "You have 5 unused links. Send one before making another.");
  EXPECT_FALSE(visible("invite-full")) << "with an error only the error line shows";

  // Copy row 1, then row 0: the clipboard holds the row's link, the mark moves.
  shown<QPushButton>("invite-copy-1")->click();
  const QString link1 = shown<QLineEdit>("invite-link-1")->text();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link1);
  EXPECT_TRUE(link1.startsWith(server_.url().toString() + "/#invite="));
  // The mark has to stand in the row that was copied: its parent widget must also contain that
  // row's link field.
  EXPECT_TRUE(
      shown<QLabel>("invite-copied")->parentWidget()->isAncestorOf(shown<QLineEdit>("invite-link-1")));
  shown<QPushButton>("invite-copy-0")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shown<QLineEdit>("invite-link-0")->text());
  EXPECT_TRUE(
      shown<QLabel>("invite-copied")->parentWidget()->isAncestorOf(shown<QLineEdit>("invite-link-0")));
  // The mark moves from row to row. A second label left behind in row 1 would make this 2.
  EXPECT_EQ(page.findChildren<QLabel*>("invite-copied").size(), 1);

  // Five long links, the mark and the buttons all fit the pane: nothing is cut, nothing scrolls
  // sideways after the copies.
  settle();
  auto* content = shown<QScrollArea>("settings-content");
  EXPECT_EQ(content->horizontalScrollBar()->value(), 0);
  EXPECT_LE(content->widget()->width(), content->viewport()->width());
  for (int i = 0; i < 5; ++i) {
    auto* copy = shown<QPushButton>(QStringLiteral("invite-copy-%1").arg(i));
    // The point lies one pixel past the button's right edge, in the viewport's coordinates. It may
    // therefore equal the viewport's width, but a larger value means the button is cut off.
    const QPoint right = copy->mapTo(content->viewport(), QPoint(copy->width(), 0));
    EXPECT_LE(right.x(), content->viewport()->width()) << "Copy of row " << i;
  }
}

TEST_F(SettingsPageTest, InviteRefusalsAndCodesThatNeedEncoding) {
  start();
  logIn();
  // The server lists a code with characters a link must encode.
  const Json listed{{"invites", Json::array({Json{{"code", "a b/c?d"}, {"created_at", 1}}})}};
  server_.control("fault", {{"path", "/invites"},
                            {"method", "GET"},
                            {"once", true},
                            {"status", 200},
                            {"content_type", "application/json"},
                            {"body", listed.dump()}});
  SettingsPage& page = open(900);
  page.select(SettingsSection::invite);
  ASSERT_TRUE(
      waitUntil([&] { return visible("invite-link-0") && !controller_->inviteBook().busy(); }));
  // The code is percent-encoded before it goes into the link: in "a b/c?d" the space becomes %20,
  // the slash %2F and the question mark %3F, while the letters stay as they are. The copied text
  // must be the same encoded link.
  EXPECT_EQ(shown<QLineEdit>("invite-link-0")->text(),
            server_.url().toString() + "/#invite=a%20b%2Fc%3Fd");
  shown<QPushButton>("invite-copy-0")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            server_.url().toString() + "/#invite=a%20b%2Fc%3Fd");

  struct Case {
    int status;
    std::string code;
    QString text;
  };
  // Known error codes have sentences of their own, and the one for too many links is the same as
  // when the book refuses by itself. A code without a sentence, such as "internal", appears in
  // brackets in a general one.
  const Case cases[] = {
      {404, "not_found", "This server cannot make invite links yet."},
      {400, "too_many_invites", "You have 5 unused links. Send one before making another."},
      {500, "internal", "Could not make an invite link (internal)."},
  };
  for (const auto& c : cases) {
    server_.control(
        "refuse",
        {{"path", "/invites"}, {"method", "POST"}, {"status", c.status}, {"error", c.code}});
    auto* mint = shown<QPushButton>("invite-new");
    // The refusal is set up first and the click comes only once the button is free, because a
    // click on a disabled button sends nothing.
    ASSERT_TRUE(waitUntil([&] { return mint->isEnabled(); }));
    mint->click();
    ASSERT_TRUE(waitUntil([&] { return visible("invite-error"); }));
    EXPECT_EQ(shown<QLabel>("invite-error")->text(), c.text);
    // The next case may start only when this request is over, since the book handles one at a
    // time.
    ASSERT_TRUE(waitUntil([&] { return !controller_->inviteBook().busy(); }));
  }
}

TEST_F(SettingsPageTest, LogOutOutsideACallHappensAtOnce) {
  start();
  logIn();
  SettingsPage& page = open(900);
  page.select(SettingsSection::app);
  shown<QPushButton>("log-out")->click();
  ASSERT_TRUE(waitUntil([&] { return controller_->route() == controller::AppRoute::login; }));
  // Outside a call there is nothing to confirm, so the route changes straight from the click and
  // no dialog may be left among the top-level windows.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), "log-out-dialog");
}

}  // namespace
}  // namespace orvel::ui::pages
