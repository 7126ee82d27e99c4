// The shell of a phone build: the drawer layout by the view's size, the top bar's badge, title,
// room chip and call buttons, the drawer and the system back action that closes it.

#include "app/ui/shell/phone_layout.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/stream/in_app_watch.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/shell/viewer_layer.hpp"
#include "app/ui/stream/stream_viewer.hpp"
#include "app/ui/theme/icon_button.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {
namespace {

using orvel::voice::TransportConnected;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;

// Drives the phone shell through window sizes, the drawer, the top bar, the pages, a call and the
// in-app viewer. Tests open the home with openAt(), change something through the shell, the
// controller or media_, call settle(), and then read widgets by object name. settle() goes round
// the event loop three times because handling one event may post another, such as a layout request
// after a widget is shown. Checks made straight after a click, without settle(), require the
// effect to be immediate.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

class PhoneLayoutTest : public HomeFixture {
 protected:
  // The capability set is what gives the shell its drawer layout; the desktop test below swaps the
  // controller to show the difference.
  PhoneLayoutTest() : HomeFixture(platform::Capabilities::phone()) {}

  // Opens the demo home at a given size, with a voice backend in the ready frame for the tests
  // that join a call. A failed assertion here leaves only this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void openAt(QSize size) {
    proto::Json r = demoReady();
    r["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
    ASSERT_NO_FATAL_FAILURE(openHome(r, size));
    settle();
  }
  QWidget* bar() const { return find(shell(), "phone-bar"); }
  // Reads the unread count, or an empty string when the badge is hidden, so comparing with ""
  // means no badge is on show.
  QString badge() const {
    auto* b = find(shell(), "drawer-unread");
    return b->isVisibleTo(shell()) ? find<QLabel>(b, "drawer-unread-count")->text() : QString();
  }
  QString title() const { return find<QLabel>(shell(), "bar-title")->text(); }
  theme::IconButton* button(const char* id) const {
    return find<theme::IconButton>(shell(), QString::fromLatin1(id));
  }
  // Asks whether the widget would show if the bar did, which leaves the bar's own visibility out
  // of the answer. The widget has to exist, hidden or not.
  bool barShows(const char* id) const {
    return find(shell(), QString::fromLatin1(id))->isVisibleTo(bar());
  }
};

TEST_F(PhoneLayoutTest, TheDrawerTakesOverWhenNarrowOrPhoneSized) {
  struct Case {
    QSize size;
    bool drawer;
  };
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(1000, 700)));
  // Under 601 wide, or a shorter side under 600 (a phone held either way).
  for (const Case& c :
       {Case{{1000, 700}, false}, Case{{600, 900}, true}, Case{{1000, 500}, true},
        Case{{601, 700}, false}, Case{{900, 599}, true}, Case{{1000, 700}, false}}) {
    // One shell goes through the sizes in turn, so each step also tests the switch from the one
    // before. The last size repeats the first to prove the columns come back after a drawer.
    root_->resize(c.size);
    settle();
    const std::string label =
        std::to_string(c.size.width()) + "x" + std::to_string(c.size.height());
    // 601x700 passes both limits, as its shorter side is 601. 900x599 is wide enough but has a
    // shorter side of 599, so it gets the drawer.
    EXPECT_EQ(shell()->drawerShown(), c.drawer) << label;
    EXPECT_EQ(bar()->isVisible(), c.drawer) << label;
    // The sidebar sits in the row, or in the drawer that is closed until asked for.
    EXPECT_EQ(shell()->sidebar()->isVisible(), !c.drawer) << label;
    // The same sidebar widget moves between the row and the drawer, so its parent tells which
    // layout holds it.
    EXPECT_EQ(shell()->sidebar()->parentWidget() == shell()->drawerLayout()->drawer(), c.drawer)
        << label;
    // Having no drawer is not enough for the people column: the width must also reach kPeopleFrom.
    EXPECT_EQ(shell()->peopleColumnShown(), !c.drawer && c.size.width() >= Shell::kPeopleFrom)
        << label;
    // The bar carries the title: the chat pane has no header of its own.
    EXPECT_EQ(find(shell(), "chat-header")->isVisibleTo(shell()), !c.drawer) << label;
  }
}

TEST_F(PhoneLayoutTest, TheDesktopSetKeepsTheColumnsAtAnySize) {
  // The phone controller is destroyed before the desktop one is built on the same stores and HTTP
  // client. Assigning straight away would construct the new one while the old still lived.
  HomeFixture::controller_.reset();
  auto kit = std::make_shared<orvel::voice::VoiceKit>();
  controller_ = std::make_unique<controller::AppController>(platform::Capabilities::desktop(), io_,
                                                            http_, "test", sessions_,
                                                            settingsStore_, nullptr, kit, clock_);
  // 500 wide is under the 601 limit, so a phone build would show the drawer here.
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady(), QSize(500, 900)));
  settle();
  EXPECT_FALSE(shell()->drawerShown());
  // The bar does not exist on desktop, rather than being hidden, so it is searched for with
  // findChild.
  EXPECT_EQ(shell()->findChild<QWidget*>("phone-bar"), nullptr);
  EXPECT_TRUE(shell()->sidebar()->isVisible());
}

TEST_F(PhoneLayoutTest, TheDrawerOpensFromTheBarAndClosesOnNavigationOrBack) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(600, 900)));
  auto* drawer = find(shell(), "sidebar-drawer");
  EXPECT_FALSE(drawer->isVisible());
  EXPECT_EQ(button("open-drawer")->toolTip(), "Channels and people");
  button("open-drawer")->click();
  EXPECT_TRUE(drawer->isVisible());
  EXPECT_TRUE(shell()->sidebar()->isVisible());
  EXPECT_EQ(drawer->width(), 240);
  // The drawer spans the shell's full height, top bar included.
  EXPECT_EQ(drawer->height(), shell()->height());

  shell()->select(2);
  settle();
  EXPECT_FALSE(drawer->isVisible()) << "a navigation closes the drawer first";
  EXPECT_EQ(title(), "# games");

  // Back closes the drawer; with nothing open it goes to the app's other entries.
  button("open-drawer")->click();
  ASSERT_TRUE(drawer->isVisible());
  // back() returns whether an entry took the action. The first call closes the drawer and gives
  // true; the second finds nothing open and gives false.
  EXPECT_TRUE(shell()->backEntries().back());
  EXPECT_FALSE(drawer->isVisible());
  EXPECT_FALSE(shell()->backEntries().back());
  // The Back key reaches it the same way.
  button("open-drawer")->click();
  // The key is sent to the root view, so this also covers the way from there to the shell's back
  // entries.
  testing::pressKey(root_.get(), Qt::Key_Back, Qt::NoModifier);
  EXPECT_FALSE(drawer->isVisible());
}

TEST_F(PhoneLayoutTest, TheBadgeCountsWhatIsUnreadOutsideTheChatShown) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(600, 900)));
  // Without focus, messages in the open channel stay unread, as the 3 below shows. They are just
  // not counted in the badge while that channel is on screen.
  controller_->setWindowFocused(false);
  EXPECT_EQ(badge(), "");
  // Three in the channel on screen: seen there, no badge.
  for (int i = 1; i <= 3; ++i) message(i, 1);
  settle();
  EXPECT_EQ(badge(), "");
  // While a page fills the middle those three count.
  shell()->openSettings();
  settle();
  EXPECT_EQ(badge(), "3");
  shell()->closeSettings();
  settle();
  EXPECT_EQ(badge(), "");
  // Ids 100 to 219 keep clear of the 1 to 3 already used. With 120 unread in a channel that is not
  // shown, the count passes the two digits the badge can print.
  for (int i = 0; i < 120; ++i) message(100 + i, 2);
  settle();
  EXPECT_EQ(badge(), "99+");
  // 99 is the last count written out in full; 100 is the first to be cut.
  EXPECT_EQ(drawerBadgeText(99), "99");
  EXPECT_EQ(drawerBadgeText(100), "99+");
}

TEST_F(PhoneLayoutTest, TheTitleAndCloseActionFollowTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(600, 900)));
  EXPECT_EQ(title(), "# general");
  // These buttons exist in the bar at the same time, hidden until needed. video-back belongs to
  // none of the steps below, so it must stay hidden throughout.
  const char* closers[] = {"settings-close", "feedback-close", "profile-close", "video-back"};
  for (const char* id : closers) EXPECT_FALSE(barShows(id)) << id;

  struct Step {
    std::function<void()> open;
    const char* title;
    const char* action;
    const char* middle;
  };
  const std::vector<Step> steps = {
      {[this] { shell()->openSettings(); }, "Settings", "settings-close", "settings-page"},
      {[this] { shell()->openFeedback(); }, "Feedback", "feedback-close", "feedback-page"},
      {[this] { shell()->openProfile(2); }, "Profile", "profile-close", "profile-page"},
  };
  for (const auto& step : steps) {
    step.open();
    settle();
    EXPECT_EQ(title(), step.title);
    EXPECT_EQ(shell()->middleShown(), step.middle);
    // Just the page's own button may show. The std::string makes this a comparison of text; two
    // const char* would compare addresses.
    for (const char* id : closers) EXPECT_EQ(barShows(id), id == std::string(step.action)) << id;
    EXPECT_EQ(button(step.action)->toolTip(), "Close");
    // The page has no close row of its own: the bar's Close is the one.
    button(step.action)->click();
    settle();
    EXPECT_EQ(shell()->middleShown(), "chat-pane") << step.title;
    EXPECT_EQ(title(), "# general");
  }
}

TEST_F(PhoneLayoutTest, TheRoomChipAndCallButtonsFollowTheCall) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(600, 900)));
  for (const char* id : {"bar-room", "bar-mute", "bar-deafen"}) EXPECT_FALSE(barShows(id)) << id;

  auto* voice = controller_->voice();
  // join() is ready at once although the call is not connected yet, which leaves time to see the
  // joining state.
  ASSERT_TRUE(voice->join(3).isReady());
  settle();
  auto* chip = find<QPushButton>(shell(), "bar-room");
  ASSERT_TRUE(barShows("bar-room"));
  EXPECT_EQ(find<QLabel>(chip, "bar-room-name")->text(), "Lounge");
  EXPECT_EQ(chip->toolTip(), "Joining Lounge");
  EXPECT_EQ(find(chip, "bar-room-dot")->property("tint").toString(), "#F5B942");
  // The call connects in two steps: the server's token for channel 3, then the transport's
  // connected event. The chip turns from amber to green after both.
  frame({{"t", "voice_token"}, {"d", {{"channel_id", 3}, {"room", "r"}, {"token", "t"}}}});
  media_->raise(TransportConnected{});
  settle();
  EXPECT_EQ(chip->toolTip(), "In Lounge");
  EXPECT_EQ(find(chip, "bar-room-dot")->property("tint").toString(), "#34D399");
  // The chip's width is capped so that a room's name cannot crowd out the rest of the bar.
  EXPECT_LE(chip->width(), 136);

  // Mute, then deafen: both buttons offer the way back, in red.
  EXPECT_EQ(button("bar-mute")->toolTip(), "Mute");
  EXPECT_EQ(button("bar-deafen")->toolTip(), "Deafen");
  button("bar-mute")->click();
  settle();
  EXPECT_EQ(button("bar-mute")->toolTip(), "Unmute");
  EXPECT_EQ(button("bar-mute")->tint(), theme::colors::red);
  // Unmuting first means the Unmute label below can come only from deafening.
  button("bar-mute")->click();
  button("bar-deafen")->click();
  settle();
  EXPECT_EQ(button("bar-mute")->toolTip(), "Unmute") << "deafened counts as muted";
  EXPECT_EQ(button("bar-deafen")->toolTip(), "Undeafen");

  // Tapping the chip opens the drawer, where the voice panel is.
  chip->click();
  EXPECT_TRUE(find(shell(), "sidebar-drawer")->isVisible());

  // A call in a channel the world does not hold reads "voice".
  ASSERT_TRUE(voice->join(99).isReady());
  settle();
  EXPECT_EQ(find<QLabel>(chip, "bar-room-name")->text(), "voice");
  EXPECT_EQ(chip->toolTip(), "Joining voice");
}

TEST_F(PhoneLayoutTest, TheInAppViewerLiesOverEverythingAndBackClosesIt) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(600, 900)));
  auto* host = controller_->inAppWatchHost();
  ASSERT_NE(host, nullptr);
  button("open-drawer")->click();
  ASSERT_TRUE(shell()->drawerLayout()->isOpen());

  // Collects what the watch reports, so that the reason for its closing can be read at the end.
  std::vector<proto::FromWatch> lines;
  auto view = net::testing::finish(
      host->opener()(2, [&](const proto::FromWatch& m) { lines.push_back(m); }, {}));
  settle();
  auto* viewer = shell()->viewerLayer()->viewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->isVisible());
  // The viewer covers the shell's whole area, top bar included.
  EXPECT_EQ(viewer->geometry(), shell()->rect());
  EXPECT_FALSE(shell()->drawerLayout()->isOpen()) << "the drawer closes for the viewer";
  EXPECT_FALSE(shell()->sidebar()->isEnabled()) << "nothing under the viewer takes the keyboard";
  EXPECT_TRUE(shell()->capturing()) << "the window-wide keys stay silent";
  // No call: the viewer offers no microphone.
  EXPECT_FALSE(find(viewer, "stream-viewer-mic")->isVisibleTo(viewer));

  // Hidden, the watch goes on without its viewer; shown again, a fresh viewer.
  auto* watch = host->open();
  // Hiding drops the viewer widget but keeps the watch, so the sidebar is enabled again and Back
  // finds nothing to close.
  watch->hide();
  settle();
  EXPECT_EQ(shell()->viewerLayer()->viewer(), nullptr);
  EXPECT_TRUE(shell()->sidebar()->isEnabled());
  EXPECT_FALSE(shell()->backEntries().back()) << "no viewer, no back entry";
  net::testing::finish(watch->show());
  settle();
  // Hiding ended the first viewer, so the old pointer must not be used; the layer is asked for the
  // new one.
  ASSERT_NE(shell()->viewerLayer()->viewer(), nullptr);

  // Back closes it as the user would.
  EXPECT_TRUE(shell()->backEntries().back());
  settle();
  EXPECT_EQ(shell()->viewerLayer()->viewer(), nullptr);
  // Unlike hiding, Back ends the watch itself, so the host has no current one left.
  EXPECT_EQ(host->current(), nullptr);
  // back() on an empty vector is undefined, so this check must stop the test before the last
  // message is read.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::get<proto::FromWatchClosed>(lines.back()).reason, "user");
  EXPECT_FALSE(shell()->capturing());
}

TEST_F(PhoneLayoutTest, InACallTheViewerOffersTheMicrophoneAndDeafen) {
  ASSERT_NO_FATAL_FAILURE(openAt(QSize(1000, 700)));
  // The call is connected before the viewer opens, so the microphone button has to be there from
  // the start. At this size the shell shows columns, so the viewer does not depend on the drawer.
  ASSERT_TRUE(controller_->voice()->join(3).isReady());
  frame({{"t", "voice_token"}, {"d", {{"channel_id", 3}, {"room", "r"}, {"token", "t"}}}});
  media_->raise(TransportConnected{});
  settle();
  auto view =
      net::testing::finish(controller_->inAppWatchHost()->opener()(2, [](const auto&) {}, {}));
  settle();
  auto* viewer = shell()->viewerLayer()->viewer();
  ASSERT_NE(viewer, nullptr);
  auto* mic = find<theme::IconButton>(viewer, "stream-viewer-mic");
  ASSERT_TRUE(mic->isVisibleTo(viewer));
  EXPECT_EQ(mic->toolTip(), "Mute microphone");
  // The viewer's button acts on the call, and the same button then shows the new state with its
  // label and colour.
  mic->click();
  settle();
  EXPECT_EQ(mic->toolTip(), "Unmute microphone");
  EXPECT_EQ(mic->tint(), theme::colors::red);
  find<theme::IconButton>(viewer, "stream-viewer-deafen")->click();
  settle();
  EXPECT_EQ(find(viewer, "stream-viewer-deafen")->toolTip(), "Undeafen");
  // The watch is closed explicitly, so it has ended before the fixture takes the shell and
  // controller down.
  net::testing::finish(view->close());
}

}  // namespace
}  // namespace orvel::ui::shell
