// The people list: the sort by name (ties, case, letters beyond ASCII, digits, UTF-16 order), what
// a row shows for online and offline people, the column following presence, status, nickname and
// setting changes, and the hover row's gestures and touch height.

#include "app/ui/shell/people_list.hpp"

#include <gtest/gtest.h>

#include "app/ui/shell/tests/home_fixture.hpp"
#include "app/ui/theme/avatar.hpp"

namespace orvel::ui::shell {
namespace {

using state::Id;
using testing::click;
using testing::demoReady;
using testing::find;
using testing::HomeFixture;

// Checks the people list from plain functions up to live widgets. Sorting and row contents run on
// ids and a hand-built World. The widget tests then open a home, find rows by object name, change
// the world through server frames or settings, and read the same widgets again. The gesture checks
// drive a lone HoverRow with synthetic events and a fake clock, so a long press costs no real
// time. Widget lookups go through shell(), so the home must be open before people() is used.
TEST(PeopleSort, ByLowerCasedNameInCodeUnitOrderKeepingTies) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // id i+1 has names[i]
    std::vector<Id> sorted;
  };
  // Expected lists hold ids, not names. In the first case bob is 1, Alice 2 and alice 3:
  // lower-cased, 2 and 3 tie and keep their input order, and bob follows, giving 2, 3, 1.
  const Case cases[] = {
      {"equal names keep their input order", {"bob", "Alice", "alice"}, {2, 3, 1}},
      {"case does not count", {"BOB", "bob", "Bob", "abe"}, {4, 1, 2, 3}},
      {"É after z, no collation", {"Émile", "zoe", "eve"}, {3, 2, 1}},
      {"Ä lower-cased before comparing", {"Ärger", "äpfel", "apfel"}, {3, 2, 1}},
      {"Cyrillic after Latin, lower-cased", {"Борис", "анна", "yuri"}, {3, 2, 1}},
      {"10 before 9", {"9", "10", "1"}, {3, 2, 1}},
      // By UTF-16 code units a surrogate pair (0xD83D...) comes before fullwidth letters
      // (0xFF41), though its code point is higher.
      {"code units, not code points", {"Ａmy", "😀fan"}, {2, 1}},
      {"empty names first", {"x", "", "a"}, {2, 3, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Id> ids;
    // Ids rise in input order, so tied names must come out with rising ids; any other order means
    // the sort is not stable.
    for (std::size_t i = 0; i < c.names.size(); ++i) ids.push_back(static_cast<Id>(i + 1));
    const auto sorted =
        sortedByName(ids, [&](Id id) { return c.names[static_cast<std::size_t>(id - 1)]; });
    EXPECT_EQ(sorted, c.sorted) << c.what;
  }
  EXPECT_TRUE(sortedByName({}, [](Id) { return std::string(); }).empty());
}

TEST(PeopleRowsOf, WhatOnlineAndOfflineRowsShow) {
  state::World world;
  world.users = state::IdMap<proto::User>(
      {{1, {1, "demo"}}, {2, {2, "alice"}}, {3, {3, "bob"}}, {4, {4, "carol"}}});
  world.online = state::IdSet({4, 1, 2});
  world.nicknames = state::IdMap<std::string>({{2, "Zed"}});
  // Bob (3) gets a status and a game although he is not in the online set. Without them the
  // offline checks at the end would pass on missing data alone.
  world.statuses =
      state::IdMap<proto::UserStatus>({{4, proto::UserStatus::away}, {3, proto::UserStatus::dnd}});
  world.activities = state::IdMap<std::string>({{2, "Starfall"}, {3, "Chess"}});
  // The stream is demo's, and the trailing {3, 2} are the people watching it. That is why alice's
  // row lists demo under watching, and why bob's must be checked to stay empty.
  world.streams = state::IdMap<state::LiveStreamInfo>({{1, {9, "my run", {3, 2}}}});

  const auto order = peopleOrder(world);
  // By user name the order would be alice, carol, demo, which is 2, 4, 1. The nickname Zed moves
  // alice from first to last.
  EXPECT_EQ(order.online, (std::vector<Id>{4, 1, 2})) << "carol, demo, Zed: by nickname";
  EXPECT_EQ(order.offline, (std::vector<Id>{3}));

  // The two flags say whether the person is online and whether activity may be shown.
  const auto alice = personRow(world, 2, true, true);
  EXPECT_EQ(alice.name, "Zed");
  EXPECT_EQ(alice.userName, "alice") << "keys and the initial use the user name";
  EXPECT_EQ(alice.status, proto::UserStatus::online) << "none stored is online";
  EXPECT_EQ(alice.playing, "Starfall");
  EXPECT_EQ(alice.watching, (std::vector<std::string>{"demo"}));
  EXPECT_FALSE(personRow(world, 2, true, false).playing) << "activity hidden";
  EXPECT_EQ(personRow(world, 4, true, true).status, proto::UserStatus::away);
  EXPECT_TRUE(personRow(world, 1, true, true).stream);
  EXPECT_FALSE(personRow(world, 1, true, true, [](Id id) { return id != 1; }).canWatch)
      << "a streamer who cannot be watched (me) gets no watch action";

  // Offline people show no status, game, stream or watching, even when the world holds them.
  const auto bob = personRow(world, 3, false, true);
  // Bob has dnd stored, so online is here the neutral value of a row without a status, not a
  // statement that he is present.
  EXPECT_EQ(bob.status, proto::UserStatus::online);
  EXPECT_FALSE(bob.playing);
  EXPECT_TRUE(bob.watching.empty());
  EXPECT_FALSE(bob.stream);
}

class PeopleListTest : public HomeFixture {
 protected:
  PeopleList* people() const { return find<PeopleList>(shell(), "people-list"); }
  // Lists the rows' object names from top to bottom. The order comes from each row's y rather than
  // from rows(), so it is what the user sees. Rows at the same y would fall back to name order.
  QStringList rowNames() const {
    std::vector<std::pair<int, QString>> rows;
    for (QWidget* w : people()->list()->rows()) rows.emplace_back(w->y(), w->objectName());
    std::sort(rows.begin(), rows.end());
    QStringList names;
    for (const auto& r : rows) names << r.second;
    return names;
  }
};

TEST_F(PeopleListTest, AStreamingPlayersGameAndLiveChipEachKeepALine) {
  proto::Json ready = demoReady();
  // One stream, by alice, in channel 3. She also has a game in the demo world, so her row needs a
  // line for each.
  ready["d"]["streams"] = {{{"user", 2}, {"channel_id", 3}, {"title", "Blockfall"}}};
  // A fatal assertion inside a helper returns from that helper alone. This wrapper ends the test
  // too, before it looks for widgets in a shell that was not opened.
  ASSERT_NO_FATAL_FAILURE(openHome(ready));
  auto* alice = find<PersonRowView>(people(), "online-2");
  auto* playing = find<LineText>(alice, "playing-alice");
  auto* live = find<QWidget>(alice, "live-2");
  // A LineText narrower than its text could not show the whole game name.
  EXPECT_GE(playing->width(), playing->textWidth()) << "the game is not squeezed by the chip";
  // mapTo gives the chip's place in the row's coordinates however deeply it is nested, so its
  // bottom can be held against the row's height.
  const QRect chip(live->mapTo(alice, QPoint(0, 0)), live->size());
  EXPECT_GE(chip.top(), playing->geometry().bottom()) << "the chip sits under the game";
  EXPECT_LE(chip.bottom(), alice->height());
}

TEST_F(PeopleListTest, RowsShowWhoIsOnlineAndFollowTheWorld) {
  ASSERT_NO_FATAL_FAILURE(openHome(demoReady()));
  // Headers are rows as well, so they take part in the order. Online ids run 2, 4, 1 because
  // alice, carol and demo are sorted by name.
  EXPECT_EQ(rowNames(), (QStringList{"people-online-header", "online-2", "online-4", "online-1",
                                     "people-offline-header", "offline-3", "offline-5"}));
  EXPECT_EQ(find<LineText>(people(), "people-online-header")->text(), "ONLINE — 3");
  EXPECT_EQ(find<LineText>(people(), "people-offline-header")->text(), "OFFLINE — 2");

  auto* alice = find<PersonRowView>(people(), "online-2");
  EXPECT_EQ(find<LineText>(alice, "playing-alice")->text(), "Playing Starfall");
  EXPECT_EQ(alice->nameColor(), QColor(0xC3, 0xC9, 0xD3));
  EXPECT_FALSE(alice->avatarDimmed());
  // findChild returns null for a missing child, which suits a check that expects none.
  EXPECT_EQ(alice->findChild<QWidget*>("people-status-alice"), nullptr) << "online: no dot";
  auto* carolDot = find<StatusDot>(people(), "people-status-carol");
  EXPECT_EQ(carolDot->color(), QColor(0xF5, 0xB9, 0x42));
  EXPECT_EQ(carolDot->toolTip(), "Away");
  auto* bob = find<PersonRowView>(people(), "offline-3");
  EXPECT_EQ(bob->nameColor(), QColor(0x8B, 0x93, 0xA1));
  EXPECT_TRUE(bob->avatarDimmed());
  EXPECT_GT(alice->height(), bob->height()) << "the game takes a second line";

  click(bob);
  EXPECT_EQ(shell()->profileUser(), 3) << "a tap opens the profile";

  // Status, presence and nickname changes.
  frame({{"t", "status"}, {"d", {{"user", 2}, {"status", "dnd"}}}});
  // The dot did not exist while alice was online, so it is looked up after the frame.
  EXPECT_EQ(find<StatusDot>(people(), "people-status-alice")->color(), QColor(0xF8, 0x71, 0x71));
  EXPECT_EQ(find<StatusDot>(people(), "people-status-alice")->toolTip(), "Do not disturb");
  // Equal pointers show that the row was filled in place, not rebuilt. The alice pointer taken
  // earlier relies on this.
  EXPECT_EQ(find<QWidget>(people(), "online-2"), alice) << "a status fills the same row";
  frame({{"t", "presence"}, {"d", {{"user", testing::userJson(3, "bob")}, {"online", true}}}});
  EXPECT_EQ(find<LineText>(people(), "people-online-header")->text(), "ONLINE — 4");
  // mid(1, 4) skips the header at index 0 and takes the four online rows. Bob (3) now stands
  // between alice and carol.
  EXPECT_EQ(rowNames().mid(1, 4), (QStringList{"online-2", "online-3", "online-4", "online-1"}));
  // The nickname is a local setting, so no server frame is involved. Posted events, such as layout
  // requests, are run before the rows' positions are read.
  controller_->settingsOps().setNickname(1, std::string("Aaron"));
  QCoreApplication::processEvents();
  EXPECT_EQ(rowNames().mid(1, 4), (QStringList{"online-1", "online-2", "online-3", "online-4"}))
      << "sorted by the nickname";
  // Only the shown name changes; the user name stays the key.
  EXPECT_EQ(find<PersonRowView>(people(), "online-1")->shown().userName, "demo");

  controller_->settingsOps().setShowActivity(false);
  // No events run after the setting changes, so the line must leave the widget tree at once. One
  // that was merely hidden would still be found.
  EXPECT_EQ(people()->findChild<QWidget*>("playing-alice"), nullptr)
      << "with activity off nobody plays";
}

TEST_F(PeopleListTest, AnEmptyWorldShowsZeroCountsAndNoRows) {
  // No home is opened, so the controller's world is empty and there is no shell to search. The
  // list is built on its own instead.
  PeopleList list(*controller_, nullptr, {});
  list.resize(220, 400);
  list.show();
  // The two rows are the headers, which stay even with nobody under them.
  EXPECT_EQ(list.list()->rows().size(), 2u);
  EXPECT_EQ(find<LineText>(&list, "people-online-header")->text(), "ONLINE — 0");
  EXPECT_EQ(find<LineText>(&list, "people-offline-header")->text(), "OFFLINE — 0");
}

TEST(HoverRowGestures, TapSecondaryTapLongPressAndTouchHeight) {
  // Qt needs an application object before the first widget, and a plain TEST has no fixture to
  // supply one.
  testing::guiApp();
  platform::FakeClock clock;
  int taps = 0;
  // Optionals tell a callback that did not run from one called at (0, 0).
  std::optional<QPoint> secondary;
  std::optional<QPoint> held;
  HoverRow row(false, &clock);
  row.resize(200, 30);
  row.show();
  EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
  click(&row);  // no tap action: nothing happens
  row.onTap = [&] { ++taps; };
  // Both position callbacks receive global coordinates, hence mapToGlobal in the expectations.
  row.onSecondaryTap = [&](QPoint at) { secondary = at; };
  row.onLongPress = [&](QPoint at) { held = at; };

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), row.mapToGlobal(QPointF(5, 5)));
  QCoreApplication::sendEvent(&row, &enter);
  EXPECT_TRUE(row.hovered());
  EXPECT_EQ(row.background(), QColor(255, 255, 255, 13));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&row, &leave);
  EXPECT_EQ(row.background().alpha(), 0);

  click(&row);
  EXPECT_EQ(taps, 1);
  click(&row, Qt::RightButton, QPoint(40, 12));
  EXPECT_EQ(secondary, row.mapToGlobal(QPoint(40, 12))) << "where the button was released";
  EXPECT_EQ(taps, 1);

  testing::mouse(&row, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(30, 10));
  // Advancing by exactly kLongPress is enough: the limit itself counts as held, while the button
  // is still down.
  clock.advance(HoverRow::kLongPress);
  EXPECT_EQ(held, row.mapToGlobal(QPoint(30, 10))) << "where the press started";
  // The release that ends a long press must not count as a tap as well, so the counter stays at 1
  // from the earlier click.
  testing::mouse(&row, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(30, 10));
  EXPECT_EQ(taps, 1) << "a long press is no tap";

  EXPECT_LT(row.minimumHeight(), theme::Theme::current().px(48));
  row.setTouch(true);
  EXPECT_EQ(row.minimumHeight(), theme::Theme::current().px(48));
  // nullopt asks for the build's default and a value overrides it. useWatchInApp follows the same
  // rule.
  EXPECT_FALSE(useTouch(std::nullopt)) << "off on this build";
  EXPECT_TRUE(useTouch(true));
  EXPECT_FALSE(useWatchInApp(std::nullopt));
  EXPECT_TRUE(useWatchInApp(true));
}

}  // namespace
}  // namespace orvel::ui::shell
