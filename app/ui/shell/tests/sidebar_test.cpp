// The channel sidebar: the pill table on a text row, the rows following frames by what changed,
// the text channel menu and its actions, long presses in touch mode, voice rows and the room
// members shown once each, the footer with its status menu, and the name field of a create or a
// rename (the server's side of them is in channel_edit_test).

#include "app/ui/shell/sidebar.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QToolButton>

#include "app/log/logging.hpp"
#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/shell/sidebar_rows.hpp"
#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/stream/live_strip.hpp"

namespace orvel::ui::shell {
namespace {

using testing::click;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;

// These expected colours are written out as literals and not read from the theme, so a change to
// the palette shows up here as a failure.
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kGrey(0xC3, 0xC9, 0xD3);
const QColor kGreen(0x34, 0xD3, 0x99);
const QColor kAmber(0xF5, 0xB9, 0x42);
const QColor kDark(0x0E, 0x10, 0x13);
const QColor kHighlight(0x23, 0x28, 0x30);

// Feeds one bare TextRow per case and reads back what it built. No window, controller or frames
// are involved, so a failure points at the row itself.
TEST(SidebarPills, CountsColoursAndNames) {
  struct Case {
    std::int64_t unread, mentions;
    bool muted, selected;
    const char* unreadPill;   // nullptr: none
    const char* mentionPill;  // nullptr: none
    // pill and pillText are compared just when an unread pill is there, which is why the cases
    // without one leave them empty. The mention pill needs no columns: it is amber with dark text
    // in each case, even on a muted channel.
    QColor pill, pillText, name;
    bool bold;
  };
  // The counts sit on both sides of the limits. 99 is written out and 100 becomes "99+"; one
  // mention is a bare "@", 2 gives "@2" and 100 gives "@99+". The two kinds are capped apart: 120
  // unread with 99 mentions reads "99+" and "@99".
  const Case cases[] = {
      {0, 0, false, false, nullptr, nullptr, {}, {}, kGrey, false},
      {1, 0, false, false, "1", nullptr, kGreen, kDark, kWhite, true},
      {99, 0, false, false, "99", nullptr, kGreen, kDark, kWhite, true},
      {100, 0, false, false, "99+", nullptr, kGreen, kDark, kWhite, true},
      {3, 1, false, false, "3", "@", kGreen, kDark, kWhite, true},
      {3, 2, false, false, "3", "@2", kGreen, kDark, kWhite, true},
      {120, 99, false, false, "99+", "@99", kGreen, kDark, kWhite, true},
      {120, 100, false, false, "99+", "@99+", kGreen, kDark, kWhite, true},
      // A muted channel keeps its count, quietly; the selected one is white but not bold.
      {5, 0, true, false, "5", nullptr, kHighlight, kGrey, kGrey, false},
      {5, 1, true, false, "5", "@", kHighlight, kGrey, kGrey, false},
      {4, 0, false, true, "4", nullptr, kGreen, kDark, kWhite, false},
      {0, 0, false, true, nullptr, nullptr, {}, {}, kWhite, false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, for example "5/1 muted" for five unread, one mention
    // and a muted channel.
    const std::string label = std::to_string(c.unread) + "/" + std::to_string(c.mentions) +
                              (c.muted ? " muted" : "") + (c.selected ? " selected" : "");
    // A new row for each case, so a pill left over from the case before can't satisfy the lookup.
    // It is never shown, so its size is set by hand before the pill positions are read.
    TextRow row(false, nullptr);
    row.resize(240, 32);
    row.setValues(7, {.name = "games",
                      .selected = c.selected,
                      .unread = c.unread,
                      .mentions = c.mentions,
                      .muted = c.muted});
    EXPECT_EQ(row.objectName(), "channel-7");
    auto* unread = row.findChild<Pill*>("unread-7");
    auto* mention = row.findChild<Pill*>("mention-7");
    // Compares presence with presence, so a pill that should not exist fails just like a missing
    // one. The blocks below can then skip an absent pill without hiding an error.
    ASSERT_EQ(unread != nullptr, c.unreadPill != nullptr) << label;
    ASSERT_EQ(mention != nullptr, c.mentionPill != nullptr) << label;
    if (unread) {
      EXPECT_EQ(unread->text(), c.unreadPill) << label;
      EXPECT_EQ(unread->background(), c.pill) << label;
      EXPECT_EQ(unread->foreground(), c.pillText) << label;
    }
    if (mention) {
      EXPECT_EQ(mention->text(), c.mentionPill) << label;
      EXPECT_EQ(mention->background(), kAmber) << label;
      EXPECT_EQ(mention->foreground(), kDark) << label;
    }
    if (unread && mention) {
      EXPECT_LT(mention->geometry().right(), unread->x()) << "the mention pill comes first";
      // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A mention pill
      // at x 180 with width 20 has right() 199; an unread pill at 204 then leaves 204 - 199 - 1 =
      // 4 pixels between them.
      EXPECT_EQ(unread->x() - mention->geometry().right() - 1, theme::Theme::current().px(4));
    }
    EXPECT_EQ(row.findChild<QWidget*>("channel-muted-7") != nullptr, c.muted) << label;
    EXPECT_EQ(row.nameColor(), c.name) << label;
    EXPECT_EQ(row.nameBold(), c.bold) << label;
    // The row paints a background when it is selected and stays fully transparent otherwise, so
    // the alpha alone tells the two apart.
    EXPECT_EQ(row.fill().alpha() > 0, c.selected) << label;
  }
}

// Shared by the desktop and touch suites. Inheriting the base constructors lets the touch suite
// pass its own capabilities through.
class SidebarFixture : public HomeFixture {
 protected:
  using HomeFixture::HomeFixture;
  Sidebar* sidebar() const { return shell()->sidebar(); }
  // For rows and parts that must exist. Absence is checked with findChild or rowOf instead,
  // because their null result can be compared directly.
  template <class W = QWidget>
  W* row(const QString& name) const {
    return find<W>(sidebar(), name);
  }
  QStringList rowNames() const {
    // The rows in their order down the list.
    std::vector<std::pair<int, QString>> rows;
    // The order of rows() is not relied on: the widgets are sorted by their y position, so the
    // result is what a user reads from top to bottom. Widgets without an object name are left out.
    for (QWidget* w : sidebar()->list()->rows())
      if (!w->objectName().isEmpty()) rows.emplace_back(w->y(), w->objectName());
    std::sort(rows.begin(), rows.end());
    QStringList names;
    for (const auto& r : rows) names << r.second;
    return names;
  }
};

class SidebarTest : public SidebarFixture {};

TEST_F(SidebarTest, RowsFollowFramesByWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  // Bob, user 3, is in both voice rooms of the demo data but gets a row under voice-3 alone, so
  // voice-4 lists just carol.
  EXPECT_EQ(rowNames(),
            (QStringList{"text-header", "channel-1", "channel-2", "channel-5", "voice-header",
                         "voice-3", "member-3-3", "voice-4", "member-4-4"}));
  EXPECT_EQ(sidebar()->selected(), 1) << "the first text channel shows";
  // Kept across the whole test. Comparing later lookups with this pointer tells a row that was
  // updated in place from one that was deleted and built again.
  QWidget* games = row("channel-2");
  EXPECT_EQ(games->findChild<QWidget*>("unread-2"), nullptr);

  message(10, 2);
  EXPECT_EQ(row<Pill>("unread-2")->text(), "1");
  // The flag marks this message as a mention. It counts as unread too, so the unread pill goes
  // from 1 to 2 while the mention pill appears as a bare "@".
  message(11, 2, true);
  EXPECT_EQ(row<Pill>("unread-2")->text(), "2");
  EXPECT_EQ(row<Pill>("mention-2")->text(), "@");
  EXPECT_EQ(row("channel-2"), games) << "new messages fill the pills of the same row";

  // A new channel and a rename: rows that stay are the same widgets.
  frame({{"t", "channel_created"},
         {"d", {{"channel", testing::channelJson(6, "memes", "text", 5)}}}});
  // Cut to the text section, since the voice rows below it are not what this step checks.
  EXPECT_EQ(rowNames().mid(0, 5),
            (QStringList{"text-header", "channel-1", "channel-2", "channel-5", "channel-6"}));
  EXPECT_EQ(row("channel-2"), games);
  frame({{"t", "channel_renamed"}, {"d", {{"id", 2}, {"name", "gaming"}}}});
  EXPECT_EQ(row<TextRow>("channel-2")->values().name, "gaming");
  EXPECT_EQ(row("channel-2"), games);
  EXPECT_EQ(row<Pill>("unread-2")->text(), "2") << "the count stays with the renamed channel";

  // Selecting shows the white selected row; the middle follows.
  click(games);
  // Channel 1 was selected until now, so both rows are checked: the new one must gain the flag and
  // the old one must lose it.
  EXPECT_EQ(shell()->currentChannel(), 2);
  EXPECT_EQ(row<TextRow>("channel-2")->values().selected, true);
  EXPECT_EQ(row<TextRow>("channel-1")->values().selected, false);
}

TEST_F(SidebarTest, TheTextMenuMutesAndStartsARename) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  // Two unread messages first, so that there is a pill to turn grey and a bold name to turn plain
  // once the channel is muted.
  message(10, 2);
  message(11, 2);
  auto* games = row<TextRow>("channel-2");
  click(games, Qt::RightButton, QPoint(20, 10));
  QMenu* menu = sidebar()->textMenu();
  ASSERT_NE(menu, nullptr) << "a right click opens the menu";
  EXPECT_EQ(menu->objectName(), "channel-menu");
  auto* mute = find<QAction>(menu, "channel-mute-2");
  EXPECT_EQ(mute->text(), "Mute channel");
  EXPECT_EQ(find<QAction>(menu, "channel-rename-2")->text(), "Rename channel");
  mute->trigger();
  menu->close();
  // One trigger is followed to its three effects: the stored setting, the colour of the existing
  // pill, and the weight of the name. The count itself is not cleared by muting.
  EXPECT_TRUE(controller_->settingsOps().channelMuted(2));
  EXPECT_EQ(row<Pill>("unread-2")->background(), kHighlight) << "a quiet grey count";
  EXPECT_NO_THROW(row("channel-muted-2"));
  EXPECT_FALSE(games->nameBold());

  // The menu reads the muted flag when it opens.
  click(games, Qt::RightButton);
  // Asked for again because the first menu was closed; the old pointer need not be the menu that
  // is open now.
  menu = sidebar()->textMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(find<QAction>(menu, "channel-mute-2")->text(), "Unmute channel");
  find<QAction>(menu, "channel-rename-2")->trigger();
  menu->close();
  // The name field is looked up after the pending events have run, so that the list has had its
  // turn to swap the row.
  QCoreApplication::processEvents();
  // The field stands in the renamed channel's place, its name all selected.
  auto* field = find<QLineEdit>(sidebar(), "channel-name-field");
  EXPECT_EQ(field->text(), "games");
  EXPECT_EQ(field->selectedText(), "games");
  EXPECT_EQ(find<QLabel>(sidebar(), "channel-name-hint")->text(), "Enter renames");
  // A rename swaps the row's kind and keeps its id: key (kText, 2) goes away and (kNameField, 2)
  // takes its slot, one channel row below channel 1.
  EXPECT_EQ(sidebar()->list()->rowOf(Sidebar::kText, 2), nullptr);
  EXPECT_NE(sidebar()->list()->rowOf(Sidebar::kNameField, 2), nullptr);
  EXPECT_EQ(sidebar()->list()->topOf(Sidebar::kNameField, 2),
            sidebar()->list()->topOf(Sidebar::kText, 1) + theme::Theme::current().px(kChannelRow));

  // Escape drops the edit and the ordinary row comes back, with nothing sent.
  testing::pressKey(field, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_FALSE(shell()->editing().current());
  EXPECT_NO_THROW(row("channel-2"));
}

TEST_F(SidebarTest, TheNameFieldChecksCancelsAndKeepsItsPlace) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  click(find<QToolButton>(sidebar(), "new-voice-channel"));
  QCoreApplication::processEvents();
  // A create's field stands directly under its section's header.
  EXPECT_EQ(
      sidebar()->list()->topOf(Sidebar::kNameField, Sidebar::kCreateVoice),
      sidebar()->list()->topOf(Sidebar::kVoiceHeader, 0) + theme::Theme::current().px(kHeaderRow));
  auto* field = find<QLineEdit>(sidebar(), "channel-name-field");
  EXPECT_EQ(find<QLabel>(sidebar(), "channel-name-hint")->text(), "Enter creates");
  EXPECT_EQ(field->maxLength(), 32);
  EXPECT_TRUE(field->hasFocus()) << "the field takes the focus by itself";

  // Checks that never reach the server.
  struct Case {
    QString typed;
    QString error;
  };
  // Blanks alone count as an empty name, and the comparison with existing names ignores case:
  // "lounge" collides with "Lounge". The message quotes the existing spelling, not the typed one.
  for (const auto& c : {Case{"   ", "Type a name first."},
                        Case{"lounge", "There is already a channel called “Lounge”."}}) {
    field->setText(c.typed);
    // QLineEdit emits textEdited for typing but not for setText, so the test sends it by hand.
    // Without it the editing state would not hear of the new text before Enter.
    emit field->textEdited(c.typed);
    emit field->returnPressed();
    auto* error = find<QLabel>(sidebar(), "channel-name-error");
    EXPECT_TRUE(error->isVisibleTo(sidebar())) << c.typed.toStdString();
    EXPECT_EQ(error->text(), c.error);
  }
  emit field->textEdited("lounge 2");
  EXPECT_FALSE(find<QLabel>(sidebar(), "channel-name-error")->isVisibleTo(sidebar()))
      << "typing clears the error";

  // Starting a rename replaces the create.
  click(row("voice-4"), Qt::RightButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(shell()->editing().current()->channel, 4);
  EXPECT_EQ(sidebar()->list()->rowOf(Sidebar::kNameField, Sidebar::kCreateVoice), nullptr);
  // Looked up again, because the create's field has gone from the list and the old pointer must
  // not be used.
  field = find<QLineEdit>(sidebar(), "channel-name-field");
  EXPECT_EQ(field->text(), "Squad");
  // Member rows are keyed by user id. User 4 is in channel 4 alone, so no other room could be
  // holding this row.
  EXPECT_EQ(sidebar()->list()->rowOf(Sidebar::kMember, 4), nullptr)
      << "a renamed voice channel's members wait";
  // The same name closes the field without asking the server.
  field->setText("  Squad ");
  emit field->textEdited(field->text());
  emit field->returnPressed();
  EXPECT_FALSE(shell()->editing().current());

  // Leaving the field cancels; the cancel button too.
  click(find<QToolButton>(sidebar(), "new-text-channel"));
  QCoreApplication::processEvents();
  // The focus is first put in the field and then moved to a row, so the field really loses it;
  // that loss is what cancels the edit.
  find<QLineEdit>(sidebar(), "channel-name-field")->setFocus();
  row("channel-1")->setFocus();
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell()->editing().current()) << "clicking elsewhere cancels";
  // The focus change ended the previous edit, so a new one is started to try the cancel button by
  // itself.
  click(find<QToolButton>(sidebar(), "new-text-channel"));
  QCoreApplication::processEvents();
  find<QToolButton>(sidebar(), "channel-name-cancel")->click();
  EXPECT_FALSE(shell()->editing().current());
}

TEST_F(SidebarTest, VoiceRowsJoinAndListEachMemberOnce) {
  proto::Json ready = demoReady();
  ready["d"]["voice_backend"] = {{"kind", "livekit"}, {"url", "ws://127.0.0.1:9"}};
  ready["d"]["streams"] = {{{"user", 4}, {"channel_id", 4}, {"title", "raid"}}};
  frame(ready);  // no window yet: nothing to follow
  ASSERT_NO_FATAL_FAILURE(openHome(ready));
  // bob is listed in both rooms and shows under the first; rooms are ordered by user name.
  EXPECT_EQ(sidebar()->list()->rowOf(Sidebar::kMember, 3)->objectName(), "member-3-3");
  EXPECT_EQ(row<MemberRow>("member-4-4")->label(), "carol");
  EXPECT_EQ(row<LineText>("live-count-4")->text(), "● 1 live");
  // A room without streams gets no counter at all, not one that reads zero.
  EXPECT_EQ(row("voice-3")->findChild<QWidget*>("live-count-3"), nullptr);

  auto* lounge = row<VoiceRow>("voice-3");
  EXPECT_EQ(lounge->nameColor(), kGrey);
  click(lounge);
  // This test feeds in no voice_token frame, so the row turns green on the request to join and
  // does not wait for the media connection.
  EXPECT_TRUE(lounge->values().joined) << "tapping joins";
  EXPECT_EQ(lounge->nameColor(), kGreen);
  EXPECT_EQ(lounge->fill(), kHighlight);
}

TEST_F(SidebarTest, ALiveMemberShowsTheChipInTheRoomAndThePeopleRowsButNoWatchOutsideTheCall) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  // At this window size the people have their own column, so the sidebar is told to list them as
  // well. The height is taken before the stream starts, to compare with later.
  sidebar()->setPeopleHere(true);
  const int before = row("online-4")->height();
  frame({{"t", "stream_state"},
         {"d", {{"user", 4}, {"live", true}, {"channel_id", 4}, {"title", "Blockfall"}}}});
  for (const QString& rowName : {QStringLiteral("member-4-4"), QStringLiteral("online-4")}) {
    SCOPED_TRACE(rowName.toStdString());
    // Both rows hold a chip named "live-4", so the search starts at the row; from the sidebar it
    // could return the wrong one.
    auto* chip = row(rowName)->findChild<stream::LiveChip*>("live-4");
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->isVisible());
    EXPECT_EQ(chip->text(), "LIVE");
    EXPECT_EQ(chip->toolTip(), "Blockfall");
    // Not in the streamer's call: nothing to watch from here.
    EXPECT_EQ(row(rowName)->findChild<stream::WatchButton*>(), nullptr);
  }
  EXPECT_GT(row("online-4")->height(), before) << "the chip takes the second line";
  auto* member = row<MemberRow>("member-4-4");
  EXPECT_LE(find<QWidget>(member, "live-4")->geometry().right(), member->width())
      << "the marks stay inside the row";

  // The end of a stream carries neither channel nor title; the user id is enough to take the chip
  // off both rows.
  frame({{"t", "stream_state"}, {"d", {{"user", 4}, {"live", false}}}});
  EXPECT_EQ(row("member-4-4")->findChild<QWidget*>("live-4"), nullptr);
  EXPECT_EQ(row("online-4")->findChild<QWidget*>("live-4"), nullptr);
}

TEST(LiveMarksInRows, TheWatchButtonShowsOnlyWithAnActionAndWatchesTheRowsPersonAtTheClick) {
  // Widgets need an application object before the first one is built, and this test has no fixture
  // to provide it.
  testing::guiApp();
  std::vector<state::Id> watched;

  // The member row of a voice room.
  MemberRow member(false, nullptr, nullptr);
  member.resize(240, 30);
  member.setMember(4, 4, {.name = "carol", .label = "carol"});
  // The title has three states, tried in turn: a text gives a chip with a tooltip, an empty string
  // a chip without one, and nullopt no chip. The watch button depends on the action instead.
  member.setLive(4, QStringLiteral("Blockfall"), [&] { watched.push_back(4); }, false, false);
  auto* button = find<stream::WatchButton>(&member, "member-watch-4");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Watch");
  EXPECT_EQ(button->toolTip(), "Watch Blockfall");
  button->click();
  EXPECT_EQ(watched, (std::vector<state::Id>{4}));
  member.setLive(4, QString(), {}, false, false);
  EXPECT_EQ(member.findChild<stream::WatchButton*>(), nullptr) << "no action, no button";
  EXPECT_EQ(find<QWidget>(&member, "live-4")->toolTip(), "") << "no title, no tooltip";
  member.setLive(4, std::nullopt, {}, false, false);
  EXPECT_EQ(member.findChild<QWidget*>("live-4"), nullptr);

  // A people row, reused for another person as the list scrolls.
  PersonRowView person(false, nullptr, nullptr);
  person.resize(240, 46);
  person.onWatch = [&](state::Id id) { watched.push_back(id); };
  PersonRow row{.id = 4, .online = true, .name = "carol", .userName = "carol"};
  row.stream = state::LiveStreamInfo{4, "Blockfall", {}};
  row.canWatch = true;
  person.setRow(row);
  find<stream::WatchButton>(&person, "people-watch-4")->click();
  // The same view is given another person. The button must be named after and report the new id,
  // so the clicks add up to 4 from the member row, 4 for carol and 7 for mira; a callback tied to
  // the first person would give 4 again.
  row.id = 7;
  row.name = row.userName = "mira";
  person.setRow(row);
  find<stream::WatchButton>(&person, "people-watch-7")->click();
  EXPECT_EQ(watched, (std::vector<state::Id>{4, 4, 7}));
  // The right to watch and being live are separate: the button goes and the chip stays.
  row.canWatch = false;
  person.setRow(row);
  EXPECT_EQ(person.findChild<stream::WatchButton*>(), nullptr);
  EXPECT_NE(person.findChild<QWidget*>("live-7"), nullptr);
}

TEST(SidebarRooms, MembersAreOrderedByUserNameAndShownOnce) {
  state::World world;
  // Calls roomMembers directly on a hand-made world. The text channel between the two voice
  // channels must not show up in the result.
  world.channels = state::SharedList<proto::Channel>({{1, "one", proto::ChannelKind::voice, 0},
                                                      {2, "talk", proto::ChannelKind::text, 1},
                                                      {3, "two", proto::ChannelKind::voice, 2}});
  world.users =
      state::IdMap<proto::User>({{10, {10, "bob"}}, {11, {11, "alice"}}, {12, {12, "Carl"}}});
  world.nicknames = state::IdMap<std::string>({{11, "Zed"}});
  state::RoomState one;
  // User 99 has no entry in users, and user 10 is in both rooms. The first room in channel order
  // keeps him, so the second is left with 12 alone.
  one.members = {10, 11, 99};
  state::RoomState two;
  two.members = {12, 10};
  world.rooms = state::IdMap<state::RoomState>({{1, one}, {3, two}});
  const auto rooms = roomMembers(world);
  ASSERT_EQ(rooms.size(), 2u);
  // alice (nicknamed Zed) still sorts as alice; "user 99" is unknown and sorts by that text.
  EXPECT_EQ(rooms[0], (std::pair<std::int64_t, std::vector<state::Id>>{1, {11, 10, 99}}));
  EXPECT_EQ(rooms[1], (std::pair<std::int64_t, std::vector<state::Id>>{3, {12}}));
}

TEST_F(SidebarTest, TheFooterShowsMeMyStatusAndTheStatusMenu) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  EXPECT_EQ(row<LineText>("my-name")->text(), "demo");
  // isVisibleTo asks whether the widget would show if the sidebar did, so the answer does not
  // depend on the window being on screen.
  EXPECT_FALSE(row("my-status")->isVisibleTo(sidebar())) << "online shows no line";
  EXPECT_TRUE(row("feedback-new-dot")->isVisibleTo(sidebar()));
  click(row("open-feedback"));
  EXPECT_EQ(shell()->middleShown(), "feedback-page");
  EXPECT_FALSE(row("feedback-new-dot")->isVisibleTo(sidebar())) << "seen now";
  click(row("open-profile"));
  EXPECT_EQ(shell()->profileUser(), 1);
  find<QToolButton>(sidebar(), "open-settings")->click();
  EXPECT_EQ(shell()->middleShown(), "settings-page");

  // The status menu: a server with statuses offers it; do not disturb is saved.
  auto* status = find<QToolButton>(sidebar(), "status-menu");
  EXPECT_TRUE(status->isVisibleTo(sidebar()));
  EXPECT_EQ(status->toolTip(), "Status");
  EXPECT_EQ(find<QAction>(sidebar(), "status-online")->text(), "Online");
  find<QAction>(sidebar(), "status-dnd")->trigger();
  EXPECT_TRUE(controller_->settings().statusDnd);
  // Just the first 14 characters, the length of "Do not disturb", are compared; the line may carry
  // more text after them.
  EXPECT_EQ(row<LineText>("my-status")->text().left(14), "Do not disturb");
  EXPECT_TRUE(row("my-status")->isVisibleTo(sidebar()));
  find<QAction>(sidebar(), "status-online")->trigger();
  EXPECT_FALSE(controller_->settings().statusDnd);

  // A server without statuses: no menu.
  frame(demoReady(false));
  EXPECT_FALSE(status->isVisibleTo(sidebar()));
}

TEST_F(SidebarTest, WithoutThePeopleColumnTheSidebarListsThePeople) {
  // 800 pixels is too narrow for the people column, so its rows move into the sidebar. Widening to
  // 1120 brings the column back, and the sidebar must then drop its copies.
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady(), QSize(800, 700)));
  EXPECT_FALSE(shell()->peopleColumnShown());
  EXPECT_TRUE(sidebar()->peopleHere());
  EXPECT_NO_THROW(row("online-2"));
  EXPECT_NO_THROW(row("offline-3"));
  EXPECT_EQ(row<LineText>("people-online-header")->text(), "ONLINE — 3");
  root_->resize(1120, 720);
  QCoreApplication::processEvents();
  EXPECT_FALSE(sidebar()->peopleHere());
  EXPECT_EQ(sidebar()->findChild<QWidget*>("online-2"), nullptr);
}

TEST_F(SidebarTest, ALongPressDoesNothingWithoutTouch) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  auto* games = row("channel-2");
  testing::mouse(games, QEvent::MouseButtonPress, Qt::LeftButton);
  // Twice the long-press time on the test clock, with the button still held. The wait is long
  // enough, so the missing menu is due to the input mode.
  clock_.advance(HoverRow::kLongPress * 2);
  EXPECT_EQ(sidebar()->textMenu(), nullptr);
  testing::mouse(games, QEvent::MouseButtonRelease, Qt::LeftButton);
  EXPECT_EQ(games->height(), theme::Theme::current().px(kChannelRow));
}

class TouchSidebarTest : public SidebarFixture {
 protected:
  // Differs from the desktop suite in the capabilities alone; window, data and helpers are the
  // same.
  TouchSidebarTest() : SidebarFixture(testing::touchCaps()) {}
};

TEST_F(TouchSidebarTest, LongPressesOpenMenusAndRowsAreFingerSized) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady(), QSize(800, 700)));
  const int finger = theme::Theme::current().px(48);
  auto* games = row("channel-2");
  EXPECT_EQ(games->height(), finger);
  EXPECT_EQ(row("voice-3")->height(), finger);
  // People rows have to reach the finger size but may be taller, so this is a lower limit, while
  // channel rows match it exactly.
  EXPECT_GE(row("online-2")->height(), finger);
  EXPECT_GE(row("offline-3")->height(), finger);
  EXPECT_GE(find<QToolButton>(sidebar(), "new-text-channel")->width(), finger);
  EXPECT_TRUE(row("people-status-carol")->toolTip().isEmpty()) << "no hover tooltips";

  testing::mouse(games, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(60, 20));
  // Stops one millisecond short and then adds it, which pins the menu to exactly kLongPress. The
  // button is still down, so the menu opens during the press and not on release.
  clock_.advance(HoverRow::kLongPress - platform::Millis(1));
  EXPECT_EQ(sidebar()->textMenu(), nullptr);
  clock_.advance(platform::Millis(1));
  QMenu* menu = sidebar()->textMenu();
  ASSERT_NE(menu, nullptr) << "a long press opens the channel menu";
  // The release lands on the same spot and would normally count as a tap that selects channel 2.
  // Channel 1 staying current shows that the long press used it up.
  testing::mouse(games, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(60, 20));
  EXPECT_EQ(shell()->currentChannel(), 1) << "the press that opened the menu is no tap";
  menu->close();

  // On a voice channel a long press starts the rename at once.
  testing::mouse(row("voice-4"), QEvent::MouseButtonPress, Qt::LeftButton);
  clock_.advance(HoverRow::kLongPress);
  // Asserted, not just expected, because the next line reads through the value.
  ASSERT_TRUE(shell()->editing().current());
  EXPECT_EQ(shell()->editing().current()->channel, 4);
}

}  // namespace
}  // namespace orvel::ui::shell

namespace orvel::ui::shell {
namespace {

TEST_F(SidebarTest, ACreateWhileLoggedOutSaysTheServerCannotBeReached) {
  // No session: the operations fail before any request, like a network failure.
  std::vector<std::string> warnings;
  // Keeps warnings of the "shell" logger and drops the rest, so the exact comparison at the end is
  // not upset by other records. The callback writes to a local vector, so it must be removed
  // before that vector goes away.
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "shell" && r.level == base::LogLevel::warn) warnings.push_back(r.message);
  });
  // Built straight on the controller with no window open, so no sidebar takes part and the edit
  // state is read directly.
  ChannelEditing editing(*controller_, controller::ChannelOps::of(*controller_));
  editing.startCreate(proto::ChannelKind::text);
  editing.edit("lobby");
  editing.submit();
  // The refusal does not have to arrive inside submit(); busy stays set until it does, and the
  // error is meaningful from then on.
  ASSERT_TRUE(net::testing::waitUntil([&] { return !editing.current()->busy; }, 3000));
  log::unsubscribeRecords(sub);
  EXPECT_EQ(editing.current()->error, "Cannot reach the server: Logged out.");
  EXPECT_EQ(editing.current()->text, "lobby") << "the typed name stays";
  // The log line gives the kind of failure, "network", and leaves out the name that was typed.
  EXPECT_EQ(warnings, (std::vector<std::string>{"channel create refused: network"}));
}

}  // namespace
}  // namespace orvel::ui::shell

namespace orvel::ui::shell {
namespace {

TEST_F(SidebarTest, OnlyRowsAroundTheViewExistAndScrollingBringsTheRest) {
  proto::Json ready = demoReady();
  auto& channels = ready["d"]["channels"];
  // Adds 120 text channels with ids 10 to 129. Room 10 starts near the top and room 129 far below
  // the view, so these two ids stand for the ends of the list.
  for (int i = 10; i < 130; ++i)
    channels.push_back(testing::channelJson(i, ("room " + std::to_string(i)).c_str(), "text", i));
  ASSERT_NO_FATAL_FAILURE(openHome(ready));
  RowList* list = sidebar()->list();
  const auto made = list->rows().size();
  EXPECT_LT(made, 40u) << "a window's worth of rows, not 126";
  EXPECT_NE(list->rowOf(Sidebar::kText, 10), nullptr);
  EXPECT_EQ(list->rowOf(Sidebar::kText, 129), nullptr);

  // The rows are swapped when the scroll position changes, so events run before looking. The row
  // count is checked again afterwards: scrolling must replace rows, not pile them up.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  EXPECT_NE(list->rowOf(Sidebar::kText, 129), nullptr);
  EXPECT_EQ(list->rowOf(Sidebar::kText, 10), nullptr) << "rows far above are gone";
  EXPECT_LT(list->rows().size(), 40u);
  // A row that comes back shows the current counts.
  message(500, 10);
  list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(find<Pill>(sidebar(), "unread-10")->text(), "1");
}

}  // namespace
}  // namespace orvel::ui::shell
