// How each frame and history page turns one snapshot into the next, and when the very same
// snapshot comes back.

#include "app/state/world_reducer.hpp"

#include <gtest/gtest.h>

#include "proto/wire_union.hpp"
#include "app/state/world_model.hpp"

namespace orvel::state {
namespace {

using namespace proto;

ServerMsg frame(std::string_view json) {
  return readUnion<ServerMsg>(Json::parse(json));
}

Message message(Id id, Id channel = 1, Id author = 2) {
  return Message{.id = id,
                 .channelId = channel,
                 .authorId = author,
                 .author = "bob",
                 .content = "m" + std::to_string(id),
                 .createdAt = id};
}

std::vector<Message> messages(Id from, Id to, Id channel = 1) {
  std::vector<Message> list;
  for (Id id = from; id <= to; ++id) list.push_back(message(id, channel));
  return list;
}

std::vector<Id> ids(const Snapshot& world, Id channel = 1) {
  const auto* log = world->logs.find(channel);
  return log ? log->messages.ids() : std::vector<Id>{};
}

std::vector<Id> range(Id from, Id to) {
  std::vector<Id> out;
  for (Id id = from; id <= to; ++id) out.push_back(id);
  return out;
}

std::vector<Id> join(std::vector<Id> a, const std::vector<Id>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* kReady = R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"mira"},
  "channels":[{"id":1,"name":"general","kind":"text","position":0},
              {"id":20,"name":"Lounge","kind":"voice","position":1}],
  "online":[{"id":1,"username":"mira"},{"id":2,"username":"bob"}],
  "users":[{"id":3,"username":"cy"},{"id":2,"username":"old bob"}],
  "voice":[{"channel_id":20,"members":[2],"states":[{"user":2,"muted":true,"deafened":false,"camera":true}]},
           {"channel_id":21,"members":[]}],
  "statuses":[{"user":2,"status":"away"},{"user":3,"status":"online"}],
  "typing":true,"upload_types":["image/png"],
  "voice_backend":{"kind":"livekit","url":"wss://lk.example"}}})";

Snapshot readyWorld() {
  return reduce(emptyWorld(), frame(kReady));
}

TEST(WorldReducer, ReadyRebuildsEverythingButTheLogs) {
  auto world = withHistory(emptyWorld(), 1, messages(1, 3), true, false);
  world = reduce(world, frame(kReady));
  EXPECT_EQ(world->epoch, 1);
  EXPECT_EQ(world->me, (User{1, "mira"}));
  EXPECT_EQ(world->users.size(), 3u);
  EXPECT_EQ(world->users.at(0).first, 3) << "users, then online, then me";
  EXPECT_EQ(world->users.find(2)->username, "bob");
  EXPECT_EQ(world->online.toVector(), (std::vector<Id>{1, 2}));
  ASSERT_EQ(world->rooms.size(), 1u) << "rooms without members are left out";
  EXPECT_EQ(world->rooms.find(20)->badge(2), (VoiceBadge{false, true}));
  EXPECT_TRUE(world->rooms.find(20)->cameras.contains(2));
  EXPECT_EQ(world->statuses.size(), 1u);
  EXPECT_TRUE(world->statusesSupported);
  EXPECT_FALSE(world->adminsSupported);
  EXPECT_FALSE(world->streamsSupported);
  EXPECT_TRUE(world->typingRelay);
  EXPECT_EQ(world->uploadTypes.toVector(), std::vector<std::string>{"image/png"});
  const auto* log = world->logs.find(1);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->staleUpTo, 3);
  EXPECT_TRUE(log->loaded);
  EXPECT_EQ(log->epoch, 0);
  EXPECT_TRUE(world->needsRefresh(1));

  const auto again = reduce(world, frame(kReady));
  EXPECT_NE(again, world) << "ready always builds a new snapshot";
  EXPECT_EQ(again->epoch, 2);
}

TEST(WorldReducer, MessagesInTheLog) {
  auto world = readyWorld();
  world = reduce(world, ServerMsgNew{message(5)});
  world = reduce(world, ServerMsgNew{message(3)});
  const auto* log = world->logs.find(1);
  EXPECT_FALSE(log->loaded);
  EXPECT_EQ(log->epoch, 0);
  EXPECT_FALSE(world->needsRefresh(1));
  auto redelivered = message(5);
  redelivered.content = "again";
  const auto after = reduce(world, ServerMsgNew{redelivered});
  EXPECT_NE(after, world) << "msg_new always builds a new snapshot";
  EXPECT_EQ(ids(after), (std::vector<Id>{3, 5}));
  EXPECT_EQ(after->logs.find(1)->messages.find(5)->content, "again");

  world = reduce(
      world,
      frame(R"({"t":"msg_edited","d":{"id":5,"channel_id":1,"content":"new","edited_at":99}})"));
  EXPECT_EQ(world->logs.find(1)->messages.find(5)->content, "new");
  EXPECT_EQ(world->logs.find(1)->messages.find(5)->editedAt, 99);
  world = reduce(world,
                 frame(R"({"t":"pinned","d":{"id":5,"channel_id":1,"pin":{"by":"cy","at":7}}})"));
  EXPECT_EQ(world->logs.find(1)->messages.find(5)->pin, (Pin{"cy", 7}));
  world = reduce(world, frame(R"({"t":"pinned","d":{"id":5,"channel_id":1}})"));
  EXPECT_EQ(world->logs.find(1)->messages.find(5)->pin, std::nullopt);
  world = reduce(world, frame(R"({"t":"msg_deleted","d":{"id":3,"channel_id":1}})"));
  EXPECT_EQ(ids(world), std::vector<Id>{5});

  // Frames about messages or channels the world does not hold give back the same snapshot.
  for (const char* text :
       {R"({"t":"msg_edited","d":{"id":6,"channel_id":1,"content":"x","edited_at":1}})",
        R"({"t":"msg_edited","d":{"id":5,"channel_id":9,"content":"x","edited_at":1}})",
        R"({"t":"msg_deleted","d":{"id":3,"channel_id":1}})",
        R"({"t":"pinned","d":{"id":6,"channel_id":1}})",
        R"({"t":"reacted","d":{"id":6,"channel_id":1,"user":1,"emoji":"x","on":true}})",
        R"({"t":"typing","d":{"channel_id":1,"user":2}})", R"({"t":"pong","d":{"id":1}})"}) {
    EXPECT_EQ(reduce(world, frame(text)), world) << text;
  }
}

TEST(WorldReducer, Reactions) {
  auto world = reduce(readyWorld(), ServerMsgNew{message(5)});
  const auto react = [&](Id user, std::string emoji, bool on) {
    world = reduce(world, ServerReacted{5, 1, user, std::move(emoji), on});
    return world->logs.find(1)->messages.find(5)->reactions;
  };
  EXPECT_EQ(react(1, "👍", true), (std::vector<Reaction>{{"👍", {1}}}));
  EXPECT_EQ(react(2, "🔥", true), (std::vector<Reaction>{{"👍", {1}}, {"🔥", {2}}}));
  EXPECT_EQ(react(2, "👍", true), (std::vector<Reaction>{{"👍", {1, 2}}, {"🔥", {2}}}));
  EXPECT_EQ(react(2, "👍", true), (std::vector<Reaction>{{"👍", {1, 2}}, {"🔥", {2}}}));
  EXPECT_EQ(react(3, "😂", false), (std::vector<Reaction>{{"👍", {1, 2}}, {"🔥", {2}}}));
  EXPECT_EQ(react(1, "👍", false), (std::vector<Reaction>{{"👍", {2}}, {"🔥", {2}}}));
  EXPECT_EQ(react(2, "👍", false), (std::vector<Reaction>{{"🔥", {2}}}));
}

TEST(WorldReducer, PresenceAndVoiceRooms) {
  auto world = readyWorld();
  // cy comes online in room 20, then bob's room roster moves bob to room 21.
  world = reduce(
      world,
      frame(
          R"({"t":"presence","d":{"user":{"id":3,"username":"cy"},"online":true,"voice_channel":20}})"));
  EXPECT_EQ(world->rooms.find(20)->members, (std::vector<Id>{2, 3}));
  world = reduce(
      world,
      frame(
          R"({"t":"voice_roster","d":{"channel_id":21,"members":[2],"states":[{"user":2,"muted":false,"deafened":true}],"suspended":[2]}})"));
  EXPECT_EQ(world->rooms.find(20)->members, std::vector<Id>{3});
  EXPECT_FALSE(world->rooms.find(20)->cameras.contains(2));
  EXPECT_EQ(world->rooms.find(21)->badge(2), (VoiceBadge{true, false}));
  EXPECT_TRUE(world->rooms.find(21)->suspended.contains(2));
  // cy moves to room 21 (appended), leaving room 20 empty, which goes.
  world = reduce(
      world,
      frame(
          R"({"t":"presence","d":{"user":{"id":3,"username":"cy"},"online":true,"voice_channel":21}})"));
  EXPECT_FALSE(world->rooms.contains(20));
  EXPECT_EQ(world->rooms.find(21)->members, (std::vector<Id>{2, 3}));

  world = reduce(
      world,
      frame(R"({"t":"voice_state","d":{"user":3,"muted":true,"deafened":false,"camera":true}})"));
  EXPECT_EQ(world->rooms.find(21)->badge(3), (VoiceBadge{false, true}));
  EXPECT_TRUE(world->rooms.find(21)->cameras.contains(3));
  EXPECT_EQ(
      reduce(world, frame(R"({"t":"voice_state","d":{"user":9,"muted":true,"deafened":false}})")),
      world);

  // Going offline takes the user out of rooms, the online set, activities and statuses.
  world = reduce(world, frame(R"({"t":"activity","d":{"user":2,"name":"Chess"}})"));
  world = reduce(
      world,
      frame(
          R"({"t":"presence","d":{"user":{"id":2,"username":"bob"},"online":false,"voice_channel":21}})"));
  EXPECT_EQ(world->rooms.find(21)->members, std::vector<Id>{3});
  EXPECT_FALSE(world->rooms.find(21)->states.contains(2));
  EXPECT_FALSE(world->online.contains(2));
  EXPECT_FALSE(world->activities.contains(2));
  EXPECT_FALSE(world->statuses.contains(2));

  world = reduce(world, frame(R"({"t":"voice_roster","d":{"channel_id":21,"members":[]}})"));
  EXPECT_TRUE(world->rooms.empty());
}

TEST(WorldReducer, StatusActivityChannelsAndStreams) {
  auto world = readyWorld();
  const auto same = [&](const char* text) { return reduce(world, frame(text)) == world; };
  EXPECT_TRUE(same(R"({"t":"status","d":{"user":2,"status":"away"}})"));
  EXPECT_TRUE(same(R"({"t":"status","d":{"user":3,"status":"online"}})"));
  EXPECT_TRUE(same(R"({"t":"status","d":{"user":3,"status":"busy"}})"));
  world = reduce(world, frame(R"({"t":"status","d":{"user":2,"status":"dnd"}})"));
  EXPECT_EQ(world->statusOf(2), UserStatus::dnd);
  world = reduce(world, frame(R"({"t":"status","d":{"user":2,"status":"online"}})"));
  EXPECT_EQ(world->statusOf(2), UserStatus::online);

  EXPECT_TRUE(same(R"({"t":"activity","d":{"user":2}})"));
  world = reduce(world, frame(R"({"t":"activity","d":{"user":2,"name":"Chess"}})"));
  EXPECT_TRUE(same(R"({"t":"activity","d":{"user":2,"name":"Chess"}})"));
  world = reduce(world, frame(R"({"t":"activity","d":{"user":2}})"));
  EXPECT_EQ(world->playing(2), std::nullopt);

  EXPECT_TRUE(same(R"({"t":"channel_renamed","d":{"id":9,"name":"x"}})"));
  EXPECT_TRUE(same(
      R"({"t":"channel_created","d":{"channel":{"id":1,"name":"dup","kind":"text","position":5}}})"));
  world = reduce(world, frame(R"({"t":"channel_renamed","d":{"id":1,"name":"chat"}})"));
  world = reduce(
      world,
      frame(
          R"({"t":"channel_created","d":{"channel":{"id":5,"name":"new","kind":"text","position":9}}})"));
  ASSERT_EQ(world->channels.size(), 3u);
  EXPECT_EQ(world->channels[0].name, "chat");
  EXPECT_EQ(world->channels[2].id, 5);

  EXPECT_TRUE(same(R"({"t":"stream_state","d":{"user":2,"live":true}})"));
  EXPECT_TRUE(same(R"({"t":"stream_state","d":{"user":2,"live":false}})"));
  EXPECT_TRUE(same(R"({"t":"stream_viewers","d":{"streamer":2,"viewers":[1]}})"));
  world =
      reduce(world, frame(R"({"t":"stream_state","d":{"user":2,"live":true,"channel_id":20}})"));
  world = reduce(world, frame(R"({"t":"stream_viewers","d":{"streamer":2,"viewers":[1,3]}})"));
  world = reduce(
      world,
      frame(R"({"t":"stream_state","d":{"user":2,"live":true,"channel_id":20,"title":"run"}})"));
  EXPECT_EQ(*world->streams.find(2), (LiveStreamInfo{20, "run", {1, 3}})) << "viewers survive";
  world = reduce(world, frame(R"({"t":"stream_state","d":{"user":2,"live":false}})"));
  EXPECT_TRUE(world->streams.empty());

  world = reduce(world, frame(R"({"t":"admins","d":{"users":[3,1]}})"));
  EXPECT_TRUE(world->amAdmin());
  EXPECT_FALSE(world->adminsSupported) << "only ready sets the flag";
  world = reduce(world, frame(R"({"t":"profile_updated","d":{"user":1,"status":"afk"}})"));
  EXPECT_EQ(world->myProfile()->status, "afk");
}

TEST(WorldReducer, HistoryPages) {
  // A log 1..100 loaded before a ready; the newest page afterwards is 60..90 without 70.
  auto world = withHistory(readyWorld(), 1, messages(1, 100), true, false);
  world = reduce(world, frame(kReady));
  auto page = messages(60, 90);
  std::erase_if(page, [](const Message& m) { return m.id == 70; });
  const auto refreshed = withHistory(world, 1, page, true, false);
  auto expected = join(range(1, 69), range(71, 90));
  EXPECT_EQ(ids(refreshed), expected);
  const auto* log = refreshed->logs.find(1);
  EXPECT_EQ(log->epoch, refreshed->epoch);
  EXPECT_FALSE(refreshed->needsRefresh(1));
  EXPECT_EQ(log->staleUpTo, 100) << "kept until the next ready";

  // An empty newest page with the bound 100 leaves only what is above it.
  auto above = reduce(world, ServerMsgNew{message(101)});
  EXPECT_EQ(ids(withHistory(above, 1, {}, false, false)), std::vector<Id>{101});
  // An older page merges without a bound and keeps loaded and epoch.
  const auto older = withHistory(refreshed, 1, {}, false, true);
  EXPECT_EQ(ids(older), expected);
  EXPECT_NE(older, refreshed) << "every page builds a new snapshot";
  EXPECT_FALSE(older->logs.find(1)->hasMore);
  const auto stale = withHistory(world, 1, messages(0, 0), false, true);
  EXPECT_TRUE(stale->needsRefresh(1)) << "an older page does not clear staleness";
}

TEST(WorldReducer, NewestPageAfterALongOutageLeavesNoGap) {
  // Everything of 1..100 was loaded (no more history). While the link was down, 101..349 were
  // written; the newest page after ready is 300..349 and says there is more.
  auto world = withHistory(readyWorld(), 1, messages(1, 100), false, false);
  world = reduce(world, frame(kReady));
  world = reduce(world, ServerMsgNew{message(350)});  // arrived after ready, before the fetch
  world = withHistory(world, 1, messages(300, 349), true, false);
  const auto* log = world->logs.find(1);
  EXPECT_EQ(log->messages.ids(), range(300, 350)) << "no jump from 100 to 300";
  EXPECT_TRUE(log->hasMore) << "paging back loads 101..299";

  world = withHistory(world, 1, messages(250, 299), true, true);
  EXPECT_EQ(ids(world).front(), 250);
  EXPECT_EQ(ids(world).size(), 101u);

  // A newest page that does reach the kept messages keeps them and the log's own has-more.
  auto near = withHistory(readyWorld(), 1, messages(1, 100), false, false);
  near = reduce(near, frame(kReady));
  near = withHistory(near, 1, messages(91, 140), true, false);
  EXPECT_EQ(ids(near), range(1, 140));
  EXPECT_FALSE(near->logs.find(1)->hasMore);
}

TEST(WorldModel, NotifiesOnlyOnARealChange) {
  WorldModel model;
  int changes = 0;
  QObject::connect(&model, &WorldModel::changed, [&] { ++changes; });
  model.onMessage(frame(kReady));
  EXPECT_EQ(changes, 1);
  model.onMessage(frame(R"({"t":"status","d":{"user":2,"status":"away"}})"));
  model.onMessage(frame(R"({"t":"no_such_frame","d":[1]})"));
  EXPECT_EQ(changes, 1);

  model.setNicknames(IdMap<std::string>({{2, "B"}}));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(model.world()->nameOf(2), "B");
  model.setNicknames(IdMap<std::string>({{2, "B"}}));
  EXPECT_EQ(changes, 2);
  model.onMessage(frame(kReady));
  EXPECT_EQ(model.world()->nameOf(2), "B") << "nicknames go into every snapshot";
  model.onHistory(1, messages(1, 2), false, false);
  EXPECT_EQ(changes, 4);
  model.reset();
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(model.world()->epoch, 0);
  EXPECT_EQ(model.world()->nameOf(2), "B");
}

}  // namespace
}  // namespace orvel::state
