// Read operations of the snapshot and its parts, and the shared containers under them.

#include "app/state/world.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvel::state {
namespace {

using proto::ChannelKind;

World sample() {
  World world;
  world.me = User{1, "mira"};
  world.users = IdMap<User>({{1, {1, "mira"}}, {2, {2, "bob"}}, {3, {3, "cy"}}});
  world.nicknames = IdMap<std::string>({{2, "Bobby"}});
  world.statuses = IdMap<UserStatus>({{3, UserStatus::dnd}});
  world.activities = IdMap<std::string>({{2, "Chess"}});
  world.rooms =
      IdMap<RoomState>({{20, RoomState{.members = {2}}}, {21, RoomState{.members = {3, 2}}}});
  world.streams =
      IdMap<LiveStreamInfo>({{2, {20, "speedrun", {1, 3}}}, {3, {21, "", {1}}}, {4, {20, "", {}}}});
  world.channels = SharedList<Channel>({{10, "general", ChannelKind::text, 0},
                                        {11, "odd", ChannelKind::unknown, 1},
                                        {20, "Lounge", ChannelKind::voice, 2}});
  world.admins = IdSet{2};
  return world;
}

TEST(World, ReadOperations) {
  const World world = sample();
  EXPECT_EQ(world.nameOf(2), "Bobby");
  EXPECT_EQ(world.nameOf(3), "cy");
  EXPECT_EQ(world.nameOf(9, "#9"), "#9");
  EXPECT_EQ(world.nameOf(9), "user 9");
  EXPECT_EQ(world.realNameOf(2), "bob");
  EXPECT_EQ(world.realNameOf(9), std::nullopt);
  EXPECT_EQ(world.statusOf(3), UserStatus::dnd);
  EXPECT_EQ(world.statusOf(2), UserStatus::online);
  EXPECT_EQ(world.statusOf(99), UserStatus::online);
  EXPECT_EQ(world.playing(2), "Chess");
  EXPECT_EQ(world.playing(3), std::nullopt);
  EXPECT_EQ(world.watchedBy(1), (std::vector<Id>{2, 3}));
  EXPECT_TRUE(world.watchedBy(4).empty());
  EXPECT_EQ(world.liveIn(20), 2u);
  EXPECT_EQ(world.liveIn(99), 0u);
  ASSERT_EQ(world.visibleChannels().size(), 2u);
  EXPECT_EQ(world.visibleChannels()[1].id, 20);
  EXPECT_TRUE(world.isAdmin(2));
  EXPECT_FALSE(world.amAdmin());
  EXPECT_EQ(world.voiceChannelOf(2), 20) << "the first room in map order";
  EXPECT_EQ(world.voiceChannelOf(1), std::nullopt);
  EXPECT_EQ(world.myProfile(), (Profile{.user = 1}));
  EXPECT_EQ(World{}.myProfile(), std::nullopt);
}

TEST(World, NeedsRefresh) {
  World world;
  world.epoch = 2;
  world.logs = IdMap<ChannelLog>({{1, ChannelLog{}},
                                  {2, ChannelLog{.loaded = true, .epoch = 2}},
                                  {3, ChannelLog{.loaded = true, .epoch = 1}}});
  EXPECT_FALSE(world.needsRefresh(1)) << "a log that only new messages built";
  EXPECT_FALSE(world.needsRefresh(2));
  EXPECT_TRUE(world.needsRefresh(3));
  EXPECT_FALSE(world.needsRefresh(4));
}

TEST(World, RoomParts) {
  const RoomState room{
      .members = {1, 2}, .states = IdMap<VoiceBadge>({{1, {true, false}}}), .cameras = IdSet{2}};
  EXPECT_EQ(room.badge(1), (VoiceBadge{true, false}));
  EXPECT_EQ(room.badge(2), VoiceBadge{});
  EXPECT_EQ(room.withBadge(2, {false, true}).badge(2), (VoiceBadge{false, true}));
  EXPECT_EQ(room.withCamera(2, true).cameras, room.cameras);
  EXPECT_EQ(room.withCamera(1, true).cameras.toVector(), (std::vector<Id>{2, 1}));
  EXPECT_TRUE(room.withCamera(2, false).cameras.empty());
  const LiveStreamInfo stream{4, "t", {1}};
  EXPECT_EQ(stream.withViewers({2, 3}), (LiveStreamInfo{4, "t", {2, 3}}));
}

TEST(World, ContainersKeepInsertionOrderAndShareOnChange) {
  std::vector<std::pair<Id, std::string>> entries;
  for (Id id = 40; id > 0; --id) entries.emplace_back(id * 7 % 41, "v" + std::to_string(id));
  entries.emplace_back(7, "replaced");
  const IdMap<std::string> map(entries);
  ASSERT_EQ(map.size(), 40u);
  EXPECT_EQ(map.at(0).first, 40 * 7 % 41) << "insertion order, not key order";
  EXPECT_EQ(*map.find(7), "replaced");
  for (const auto& [id, value] : entries) ASSERT_TRUE(map.contains(id));
  EXPECT_FALSE(map.contains(0));

  const auto changed = map.set(7, "again");
  EXPECT_EQ(*map.find(7), "replaced") << "the old map is untouched";
  EXPECT_EQ(*changed.find(7), "again");
  EXPECT_EQ(changed.at(39).first, map.at(39).first) << "a replaced key keeps its place";
  const auto appended = map.set(100, "new");
  EXPECT_EQ(appended.at(40).first, 100);
  const auto erased = appended.erase(100).erase(1234);
  EXPECT_EQ(erased, map);
  EXPECT_FALSE(erased.sameAs(map));

  // A snapshot built from a list keeps its own copy.
  std::vector<Channel> channels{{1, "a", proto::ChannelKind::text, 0}};
  World world;
  world.channels = SharedList<Channel>(channels);
  channels[0].name = "changed";
  EXPECT_EQ(world.channels[0].name, "a");

  const IdSet set{5, 3, 5, 9};
  EXPECT_EQ(set.toVector(), (std::vector<Id>{5, 3, 9}));
  EXPECT_TRUE(set.sameMembers(IdSet{9, 5, 3}));
  EXPECT_FALSE(set == (IdSet{9, 5, 3}));
}

TEST(World, MessageListStaysSortedAcrossChunks) {
  MessageList list;
  std::vector<Id> expected;
  // Ids arrive out of order and in numbers that split chunks several times.
  for (Id i = 0; i < 600; ++i) {
    const Id id = (i * 37) % 600 + 1;
    list = list.upsert(
        std::make_shared<const proto::Message>(proto::Message{.id = id, .content = "m"}));
    expected.push_back(id);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list.ids(), expected);
  EXPECT_EQ(list[299].id, 300);
  EXPECT_EQ(list.find(123)->id, 123);
  EXPECT_EQ(list.find(601), nullptr);

  const auto before = list;
  list = list.upsert(
      std::make_shared<const proto::Message>(proto::Message{.id = 300, .content = "edited"}));
  EXPECT_EQ(list.size(), 600u);
  EXPECT_EQ(list.find(300)->content, "edited");
  EXPECT_EQ(before.find(300)->content, "m");
  EXPECT_EQ(&*before.find(299), &*list.find(299)) << "untouched messages are shared";
  list = list.remove(300).remove(9999);
  EXPECT_EQ(list.size(), 599u);
  EXPECT_EQ(list.find(300), nullptr);
  EXPECT_EQ(list.back().id, 600);
}

TEST(World, MessageListSplitsGroupsAndKeepsOrder) {
  // Enough messages to split groups several times: appended in order as a live channel gets
  // them, some older ones arriving late, whole chunks removed again.
  MessageList list;
  std::set<Id> expected;
  const auto add = [&](Id id) {
    list = list.upsert(std::make_shared<const proto::Message>(proto::Message{.id = id}));
    expected.insert(id);
  };
  for (Id id = 1; id <= 30000; ++id) add(id * 2);
  for (Id i = 0; i < 3000; ++i) add(((i * 7919) % 30000) * 2 + 1);
  for (Id id = 4001; id <= 4400; ++id) {
    list = list.remove(id);
    expected.erase(id);
  }
  ASSERT_EQ(list.size(), expected.size());
  std::size_t i = 0;
  for (Id id : expected) {
    ASSERT_EQ(list[i].id, id) << i;
    ++i;
  }
  EXPECT_EQ(list.ids(), std::vector<Id>(expected.begin(), expected.end()));
  EXPECT_EQ(list.find(4400), nullptr);
  EXPECT_EQ(list.find(4402)->id, 4402);
  EXPECT_EQ(list.front().id, 1);
  EXPECT_EQ(list.back().id, 60000);
  EXPECT_EQ(MessageList::fromSorted(list.toVector()), list);
}

}  // namespace
}  // namespace orvel::state
