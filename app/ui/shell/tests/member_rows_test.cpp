// Voice-room members in the sidebar: the row's looks (speaking label colours, marks, the engine
// mark, faded while suspended, the link tooltip by grade), the member rows of a call that follow
// its speakers, links and trouble, the member menu with the volume entry and admin entries, and
// the same volume on a friend's profile page.

#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QMenu>
#include <QSlider>
#include <QWidgetAction>

#include "app/ui/pages/profile_page.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/sidebar.hpp"
#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/voice/check_engine_icon.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::shell {
namespace {

using orvel::voice::FriendLink;
using orvel::voice::FriendLinksChanged;
using orvel::voice::SpeakersChanged;
using orvel::voice::TransportConnected;
using testing::click;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;

// These are the label colours the look test compares against: grey for a silent member, green for
// a speaker without a profile, and violet for a speaker whose profile carries the accent #A78BFA,
// the same three bytes as kViolet.
const QColor kGrey(0xC3, 0xC9, 0xD3);
const QColor kGreen(0x34, 0xD3, 0x99);
const QColor kViolet(0xA7, 0x8B, 0xFA);

// One row is reused for the whole test, so each setMember() call has to undo what the previous one
// showed as well as add its own marks. The checks follow without a turn of the event loop, so a
// mark that should be gone must have left the row's children by the time setMember() returns.
TEST(MemberRowLook, SpeakingMarksEngineFadeAndLinkTip) {
  testing::guiApp();
  struct Case {
    const char* what;
    MemberRow::Values values;
    QColor label;
    std::vector<const char*> shown;  // keys that must exist
    std::vector<const char*> absent;
    // Expected fade of the whole row: 1.0 in each case but the suspended one, which drops to 0.45.
    double opacity;
  };
  const proto::Profile violet{.user = 4, .accent = "#A78BFA"};
  // The order matters because the row is shared: "trouble" comes right after "marks" and asks that
  // the muted mark has gone again. The "Caz" case shows that the label may differ from the name
  // while the marks stay keyed by name or by user id.
  const Case cases[] = {
      {"silent", {.name = "carol", .label = "carol", .profile = violet}, kGrey, {},
       {"speaking-4", "member-speaking-carol", "member-muted-carol", "member-check-engine-carol"}, 1.0},
      {"speaking in her accent",
       {.name = "carol", .label = "Caz", .profile = violet, .speaking = true}, kViolet,
       {"speaking-4", "member-speaking-carol"}, {}, 1.0},
      {"speaking without a profile", {.name = "carol", .label = "carol", .speaking = true}, kGreen,
       {"speaking-4"}, {}, 1.0},
      {"marks", {.name = "carol", .label = "carol", .muted = true, .deafened = true, .camera = true},
       kGrey, {"member-muted-carol", "muted-4", "member-deafened-carol", "deafened-4",
               "member-camera-carol", "camera-4"}, {"member-check-engine-carol"}, 1.0},
      {"trouble", {.name = "carol", .label = "carol", .trouble = true}, kGrey,
       {"member-check-engine-carol"}, {"member-muted-carol"}, 1.0},
      {"suspended", {.name = "carol", .label = "carol", .suspended = true}, kGrey, {}, {}, 0.45},
  };
  // The second argument is the clock that times the link tip. Null will do here because the test
  // reads only the tooltip's text and never waits for the tip to appear.
  MemberRow row(false, nullptr, nullptr);
  row.resize(240, 30);
  for (const auto& c : cases) {
    row.setMember(4, 4, c.values);
    EXPECT_EQ(row.objectName(), "member-4-4") << c.what;
    EXPECT_EQ(row.label().toStdString(), c.values.label) << c.what;
    EXPECT_EQ(row.labelColor(), c.label) << c.what;
    for (const char* key : c.shown) EXPECT_NE(row.findChild<QWidget*>(key), nullptr) << c.what << " " << key;
    for (const char* key : c.absent) EXPECT_EQ(row.findChild<QWidget*>(key), nullptr) << c.what << " " << key;
    EXPECT_DOUBLE_EQ(row.opacity(), c.opacity) << c.what;
  }
  // The engine mark is amber; the marks sit at the row's end in order.
  row.setMember(4, 4, {.name = "carol", .label = "carol", .muted = true, .camera = true, .trouble = true});
  auto* engine = row.findChild<voice::CheckEngineIcon*>("member-check-engine-carol");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->tint(), QColor(0xF5, 0xB9, 0x42));
  // x() counts from the parent widget, so these comparisons say something about the order on
  // screen only as long as the marks share one parent.
  EXPECT_LT(row.findChild<QWidget*>("member-muted-carol")->x(), row.findChild<QWidget*>("member-camera-carol")->x());
  EXPECT_LT(row.findChild<QWidget*>("member-camera-carol")->x(), engine->x());

  // The tooltip's dot takes the grade's colour; loss that is not a number grades by jitter.
  const std::pair<FriendLink, const char*> links[] = {
      {{5.0, 0, std::nullopt}, "#F87171"},   {{4.99, 59.9, std::nullopt}, "#F5B942"},
      {{0.99, 29.9, 40.0}, "#34D399"},      {{1.0, 0, std::nullopt}, "#F5B942"},
      {{0, 30, std::nullopt}, "#F5B942"},    {{std::nan(""), 61, std::nullopt}, "#F87171"},
  };
  // The pairs sit on the limits. Loss turns amber at 1.0 and red at 5.0, so 0.99 is still green
  // and 4.99 still amber; jitter turns amber at 30 and is red by 61. The worse figure decides: no
  // loss with a jitter of 30 is amber.
  for (const auto& [link, dot] : links) {
    row.setMember(4, 4, {.name = "carol", .label = "carol", .link = link});
    EXPECT_TRUE(row.toolTip().contains(QStringLiteral("color: ") + dot)) << row.toolTip().toStdString();
    // The tooltip is rich text, so the link's line is escaped in the same way before it is
    // searched for.
    EXPECT_TRUE(row.toolTip().contains(QString::fromStdString(link.line()).toHtmlEscaped()));
    EXPECT_EQ(row.property("linkKey").toString(), "member-link-carol");
  }
  // The loop left a link on the row; values without one must clear the tooltip and not keep the
  // last grade.
  row.setMember(4, 4, {.name = "carol", .label = "carol"});
  EXPECT_TRUE(row.toolTip().isEmpty());

  // Watching: an eye with the streamers' names.
  row.setMember(4, 4, {.name = "carol", .label = "carol", .watching = {"mira", "theo"}});
  // The outer widget is keyed by the member's name and carries the tooltip, the widget inside it
  // by the user's id.
  auto* eye = row.findChild<QWidget*>("member-watching-carol");
  ASSERT_NE(eye, nullptr);
  EXPECT_NE(eye->findChild<QWidget*>("watching-4"), nullptr);
  EXPECT_EQ(eye->toolTip(), "Watching mira, theo");
  row.setMember(4, 4, {.name = "carol", .label = "carol"});
  // A widget merely scheduled with deleteLater() would still be found here, since no events run in
  // between.
  EXPECT_EQ(row.findChild<QWidget*>("member-watching-carol"), nullptr);
}

TEST(MemberRowLook, AStreamingMembersNameKeepsItsLineAndTheChipsGoUnder) {
  testing::guiApp();
  MemberRow row(false, nullptr, nullptr);
  // The height is the plain row's 30 plus the extra line for the live marks, scaled by the theme
  // together, so the row has just the room it claims to need for two lines.
  const int height = theme::Theme::current().px(30 + MemberRow::liveLine(false));
  row.resize(240, height);
  // Muted on purpose: the mark competes with the long name for the first line, which is what could
  // cut the name short.
  row.setMember(7, 6, {.name = "Wilhelmina", .label = "Wilhelmina", .muted = true});
  row.setLive(6, QStringLiteral("Blockfall"), [] {}, false, false);
  row.show();
  auto* label = row.findChild<LineText*>();
  ASSERT_NE(label, nullptr);
  // A label at least as wide as its text has no need to elide it.
  EXPECT_GE(label->width(), label->textWidth()) << "the whole name shows";
  LiveMarks* live = row.liveMarks();
  ASSERT_NE(live, nullptr);
  ASSERT_NE(live->button(), nullptr) << "Watch is offered";
  // QRect::bottom() is the last pixel row, y + height - 1, so a line that starts directly under
  // the label has y() one above that value and passes.
  EXPECT_GE(live->y(), label->geometry().bottom()) << "chip and Watch sit under the name";
  EXPECT_LE(live->geometry().bottom(), row.height());
  // The size hint is the width the chip and the button ask for together; anything less would mean
  // the layout had squeezed one of them.
  EXPECT_GE(live->width(), live->sizeHint().width()) << "neither is squeezed";
  EXPECT_LT(row.findChild<QWidget*>("member-muted-Wilhelmina")->geometry().bottom(), live->y())
      << "the marks stay on the name's line";
}

TEST(MemberRowLook, TheEngineMarkSaysWhatItMeansAndTheLinkTipWaitsHalfASecond) {
  testing::guiApp();
  // The tip's delay runs on this clock, so the test moves time by exact milliseconds and never
  // sleeps.
  platform::FakeClock clock;
  MemberRow row(false, &clock, nullptr);
  row.resize(240, 30);
  const FriendLink link{6.0, 40, std::nullopt};
  row.setMember(4, 4, {.name = "carol", .label = "Caz", .trouble = true, .link = link});
  row.show();
  auto* engine = row.findChild<QWidget*>("member-check-engine-carol");
  ASSERT_NE(engine, nullptr);
  // The sentence uses the label "Caz", while the widget's key is built from the name "carol".
  EXPECT_EQ(engine->toolTip().toStdString(), "Caz's sound reaches you badly: " + link.line());

  // Qt casts a MouseMove event to QMouseEvent by its type, so a move has to be built as one, with
  // a position inside the row. The other types used here go as plain events.
  const auto send = [&](QEvent::Type type) {
    if (type == QEvent::MouseMove) {
      QMouseEvent move(type, QPointF(20, 10), row.mapToGlobal(QPointF(20, 10)), Qt::NoButton,
                       Qt::NoButton, Qt::NoModifier);
      return QCoreApplication::sendEvent(&row, &move);
    }
    QEvent event(type);
    return QCoreApplication::sendEvent(&row, &event);
  };
  // Qt's own tooltip event is taken, so its longer delay never shows the tip.
  QHelpEvent help(QEvent::ToolTip, QPoint(20, 10), row.mapToGlobal(QPoint(20, 10)));
  // A true result means the row consumed the event.
  EXPECT_TRUE(QCoreApplication::sendEvent(&row, &help));
  EXPECT_FALSE(row.linkTipShown());
  struct Step {
    QEvent::Type event;  // none: only time passes
    int ms;
    bool shown;
  };
  // The wait is 500 ms from the last pointer event: 499 shows nothing, 1 more shows the tip, and
  // leaving hides it for good. In the second half the pointer enters, 400 ms pass, then it moves
  // and 400 more pass; that is 800 since entering but only 400 since the move, so the tip stays
  // hidden until the last 100.
  const Step steps[] = {
      {QEvent::Enter, 499, false}, {QEvent::None, 1, true},      {QEvent::Leave, 600, false},
      {QEvent::Enter, 400, false}, {QEvent::MouseMove, 400, false}, {QEvent::None, 100, true},
  };
  // The event goes out before the clock moves, so a step's milliseconds count from its own event.
  for (const auto& step : steps) {
    if (step.event != QEvent::None) send(step.event);
    clock.advance(platform::Millis(step.ms));
    EXPECT_EQ(row.linkTipShown(), step.shown) << step.event << " then " << step.ms << " ms";
  }
  // No time is advanced after this event: leaving must hide the tip at once.
  send(QEvent::Leave);
  EXPECT_FALSE(row.linkTipShown());
}

// A name's width, which places the marks after it, leaves room for the whole name: rounded
// down it had the elision cut "alice" to "ali…" beside a watching eye.
TEST(LineTextWidth, TheWholeNameFitsInItsOwnWidth) {
  ui::testing::guiApp();
  for (const char* name : {"alice", "mira", "carol", "juno", "theo", "Wilhelmina", "bob"}) {
    // Rounding depends on the glyph widths, which change with both name and size, so each name is
    // tried at each size.
    for (const int size : {11, 12, 13, 14, 15}) {
      const QFont font = theme::Theme::current().font(size);
      LineText text(QString::fromUtf8(name), font, Qt::white);
      // elidedText() returns the text unchanged only when it fits the given width; one pixel too
      // few would already give a shortened string.
      EXPECT_EQ(QFontMetrics(font).elidedText(text.text(), Qt::ElideRight, text.textWidth()), text.text())
          << name << " at " << size;
    }
  }
}

class MemberRowsTest : public HomeFixture {
 protected:
  using HomeFixture::HomeFixture;
  // Valid only after openHome(), since shell() is null until the root window has its home view.
  Sidebar* sidebar() const { return shell()->sidebar(); }
  // Looks the row up afresh on each call, so a test need not hold a row pointer across a frame or
  // event that may rebuild the list.
  MemberRow* member(std::int64_t channel, std::int64_t user) const {
    return find<MemberRow>(sidebar(), QStringLiteral("member-%1-%2").arg(channel).arg(user));
  }
  // demo is admin when asked; Lounge (3) holds demo and bob, Squad (4) carol muted; a media room.
  proto::Json ready(bool admin) const {
    // Starts from the shared ready frame and replaces its voice roster whole, so bob, who is
    // listed in both rooms there, is in the Lounge alone here.
    proto::Json r = demoReady();
    r["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
    r["d"]["voice"] = {{{"channel_id", 3}, {"members", {1, 3}}},
                       {{"channel_id", 4},
                        {"members", {4}},
                        {"states", {{{"user", 4}, {"muted", true}, {"deafened", false}}}}}};
    // User 1 is demo, the one logged in, so this gives the rights to the window under test.
    if (admin) r["d"]["admins"] = {1};
    return r;
  }
  // demo's call in the Lounge, connected.
  void callLounge() {
    // The order is fixed: the join is asked for, the server's token frame answers it, and by then
    // the fixture's transport factory must have set media_. Only then can the scripted room report
    // that it is connected. The closing processEvents() lets the sidebar take in the new state
    // before a test looks at it.
    auto* voice = controller_->voice();
    ASSERT_NE(voice, nullptr);
    ASSERT_TRUE(voice->join(3).isReady());
    frame({{"t", "voice_token"}, {"d", {{"channel_id", 3}, {"room", "r"}, {"token", "t"}}}});
    ASSERT_NE(media_, nullptr);
    media_->raise(TransportConnected{});
    ASSERT_EQ(voice->call().phase(), orvel::voice::CallPhase::connected);
    QCoreApplication::processEvents();
  }
};

TEST_F(MemberRowsTest, SpeakingLinksAndTroubleFollowTheCall) {
  // An ASSERT inside a helper returns from that helper only. The wrapper ends the test too, before
  // it touches a shell or media room that was never made.
  ASSERT_NO_FATAL_FAILURE(openHome(ready(false)));
  ASSERT_NO_FATAL_FAILURE(callLounge());
  // The ids are users, not channels: bob, who shares the Lounge with demo, and carol, who sits in
  // Squad.
  media_->raise(SpeakersChanged{{3, 4}});
  QCoreApplication::processEvents();
  EXPECT_TRUE(member(3, 3)->values().speaking);
  EXPECT_NE(member(3, 3)->findChild<QWidget*>("member-speaking-bob"), nullptr);
  EXPECT_TRUE(member(4, 4)->values().speaking) << "the call's speakers, in any room";
  EXPECT_FALSE(member(3, 1)->values().speaking);

  // Links and trouble for bob, in the call; carol's figures in another room show nothing.
  const FriendLink bad{6.0, 12, 40.0};
  // Bob and carol get the same figures, so any difference between their rows comes from the room
  // they are in. The loss of 6.0 is over the red limit of 5.0, which makes bob's dot red although
  // a jitter of 12 alone would be fine.
  for (int i = 0; i < 3; ++i) media_->raise(FriendLinksChanged{{{3, bad}, {4, bad}}});
  QCoreApplication::processEvents();
  ASSERT_TRUE(controller_->voice()->call().troubled().contains(3));
  EXPECT_NE(member(3, 3)->findChild<QWidget*>("member-check-engine-bob"), nullptr);
  EXPECT_TRUE(member(3, 3)->toolTip().contains("#F87171"));
  EXPECT_EQ(member(4, 4)->findChild<QWidget*>("member-check-engine-carol"), nullptr);
  EXPECT_TRUE(member(4, 4)->toolTip().isEmpty());
  EXPECT_TRUE(member(3, 1)->toolTip().isEmpty()) << "none for oneself";

  // Each report replaces the whole list of speakers, so an empty one silences them all.
  media_->raise(SpeakersChanged{{}});
  QCoreApplication::processEvents();
  EXPECT_FALSE(member(3, 3)->values().speaking);
  EXPECT_EQ(member(3, 3)->findChild<QWidget*>("member-speaking-bob"), nullptr);
}

TEST_F(MemberRowsTest, AFriendsMenuHoldsTheVolumeSetAtEveryMove) {
  ASSERT_NO_FATAL_FAILURE(openHome(ready(false)));
  auto* voice = controller_->voice();
  // No menu for oneself without admin rights.
  EXPECT_EQ(sidebar()->openMemberMenu(1, QPoint(10, 10)), nullptr);
  click(member(3, 1), Qt::RightButton);
  EXPECT_EQ(sidebar()->memberMenu(), nullptr);

  // The menu has to open without an event loop of its own, or click() would not return and the
  // lines below could not inspect it.
  click(member(3, 3), Qt::RightButton);
  QMenu* menu = sidebar()->memberMenu();
  ASSERT_NE(menu, nullptr);
  // The mute entry is for admins, and this ready frame names none.
  EXPECT_EQ(menu->findChild<QAction*>("member-mute-bob"), nullptr);
  auto* entry = menu->findChild<VolumeEntry*>("member-volume-bob");
  ASSERT_NE(entry, nullptr);
  auto* slider = entry->findChild<QSlider*>("volume-3");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(entry->percentText(), "100 %");
  // The slider moves in steps of 0.05: 20 is a volume of 1.0, shown as 100 %, and 40 is the top,
  // 2.0. That is why the value 1 further down reads 5 % and sets 0.05.
  EXPECT_EQ(slider->value(), 20) << "the middle of 0 to 2";
  slider->setValue(0);
  EXPECT_EQ(entry->percentText(), "0 %");
  // callLounge() has not run in this test: the voice session keeps a friend's volume without a
  // call.
  EXPECT_DOUBLE_EQ(voice->volumeOf(3), 0.0);
  slider->setValue(1);
  EXPECT_EQ(entry->percentText(), "5 %");
  EXPECT_DOUBLE_EQ(voice->volumeOf(3), 0.05) << "set at once, not when the drag ends";
  menu->close();
  QCoreApplication::processEvents();

  // A volume given above the maximum opens at 200 %.
  VolumeEntry high(3, "bob", 3.5, kMaxVolume, {});
  // The 3.5 is cut to kMaxVolume when the entry is built, so the text and the slider agree from
  // the start.
  EXPECT_EQ(high.percentText(), "200 %");
  EXPECT_EQ(high.slider()->value(), 40);
}

// The shell's own friend actions: the profile page of a friend in my call has the volume, and
// its moves reach the call and the saved friend volume.
TEST_F(MemberRowsTest, AFriendsProfileInMyCallHoldsTheCallsVolume) {
  // demoReady() lists demo, alice and carol as online; bob is added for this test.
  proto::Json r = ready(false);
  r["d"]["online"].push_back(testing::userJson(3, "bob"));
  ASSERT_NO_FATAL_FAILURE(openHome(r));
  auto* voice = controller_->voice();
  shell()->openProfile(3);
  auto* page = find<pages::ProfilePage>(root_.get(), "profile-page");
  EXPECT_EQ(page->findChild<QSlider*>("profile-volume"), nullptr) << "not in a call yet";

  // Joining rebuilds the page through the voice session's change.
  ASSERT_NO_FATAL_FAILURE(callLounge());
  // The page pointer from before the call is still good, as joining rebuilds the contents and not
  // the page. The slider did not exist until then and has to be looked up now.
  auto* slider = find<QSlider>(page, "profile-volume");
  EXPECT_TRUE(slider->isVisibleTo(root_.get()));
  EXPECT_EQ(find<QLabel>(page, "profile-volume-value")->text(), "100 %");
  // 30 steps of 0.05 give 1.5, checked in three places: the voice session, the media room and the
  // saved settings.
  slider->setValue(30);
  EXPECT_DOUBLE_EQ(voice->volumeOf(3), 1.5);
  EXPECT_DOUBLE_EQ(media_->volumes[3], 1.5) << "heard in the call at once";
  const double* saved = controller_->settings().friendVolume.get(3);
  ASSERT_NE(saved, nullptr);
  EXPECT_DOUBLE_EQ(*saved, 1.5);
  // A rebuild here would destroy the slider in the middle of a drag, so a volume change must leave
  // the page's widgets alone.
  EXPECT_EQ(find<QSlider>(page, "profile-volume"), slider) << "the move kept the page";

  // A page opened afresh starts at the saved volume; carol in another room gets none.
  shell()->closeProfile();
  shell()->openProfile(3);
  // findShown() and not find(): the closed page may still be among the window's children, hidden,
  // under the same object name.
  page = testing::findShown<pages::ProfilePage>(root_.get(), "profile-page");
  EXPECT_NE(find<QSlider>(page, "profile-volume"), slider);
  // The saved 1.5 divided by 0.05 brings the slider back to 30.
  EXPECT_EQ(find<QSlider>(page, "profile-volume")->value(), 30);
  shell()->openProfile(4);
  page = testing::findShown<pages::ProfilePage>(root_.get(), "profile-page");
  EXPECT_EQ(page->user(), 4);
  // Carol is in Squad while the call is in the Lounge, so her page has no volume even though a
  // call is running.
  EXPECT_EQ(page->findChild<QSlider*>("profile-volume"), nullptr);
}

TEST_F(MemberRowsTest, AdminsGetMuteAndRemoveAlsoOnTheirOwnRow) {
  ASSERT_NO_FATAL_FAILURE(openHome(ready(true)));
  // Opens the menu directly, without a pointer event; the right-click path is covered by the
  // friend's menu test.
  QMenu* menu = sidebar()->openMemberMenu(4, QPoint(10, 10));
  ASSERT_NE(menu, nullptr);
  auto* mute = menu->findChild<QAction*>("member-mute-carol");
  auto* kick = menu->findChild<QAction*>("member-kick-carol");
  ASSERT_NE(mute, nullptr);
  ASSERT_NE(kick, nullptr);
  EXPECT_EQ(mute->text(), "Mute");
  // The mute state comes from the "states" list in the ready frame, which marks carol as muted.
  EXPECT_FALSE(mute->isEnabled()) << "carol is muted already";
  EXPECT_EQ(kick->text(), "Remove from voice");
  EXPECT_TRUE(kick->isEnabled());
  menu->close();

  // The same call returns null for a user without admin rights; here the admin entries give one's
  // own menu something to hold.
  menu = sidebar()->openMemberMenu(1, QPoint(10, 10));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->findChild<VolumeEntry*>("member-volume-demo"), nullptr) << "no volume for oneself";
  ASSERT_NE(menu->findChild<QAction*>("member-mute-demo"), nullptr);
  // No state is listed for demo in the roster, which counts as not muted.
  EXPECT_TRUE(menu->findChild<QAction*>("member-mute-demo")->isEnabled());
  menu->close();
}

}  // namespace
}  // namespace orvel::ui::shell
