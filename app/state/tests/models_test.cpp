// Unread counting, typing notices and the typing timer on the fake clock.

#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/state/typing_model.hpp"
#include "app/state/unread_model.hpp"
#include "app/state/world.hpp"

namespace orvel::state {
namespace {

using namespace std::chrono_literals;

proto::Message from(Id author, Id id, Id channel = 1) {
  return proto::Message{
      .id = id, .channelId = channel, .authorId = author, .author = "x", .content = "m"};
}

struct Counter {
  int changes = 0;
  template <class Model>
  explicit Counter(Model& model) {
    QObject::connect(&model, &Model::changed, [this] { ++changes; });
  }
};

TEST(UnreadModel, CountsWhatArrivesWhileNotRead) {
  UnreadModel model;
  Counter counter(model);
  EXPECT_FALSE(model.onNew(from(1, 10), 1, false)) << "my own message never counts";
  EXPECT_EQ(counter.changes, 0);

  EXPECT_TRUE(model.onNew(from(2, 11), 1, false));
  EXPECT_TRUE(model.onNew(from(2, 12), 1, true));
  EXPECT_TRUE(model.onNew(from(2, 13), 1, false));
  EXPECT_EQ(model.markOf(1), (UnreadMark{3, 11}));
  EXPECT_EQ(model.mentions(1), 1);
  EXPECT_EQ(counter.changes, 3);

  // Open at its end with focus: read at once, and what arrives there is read too.
  model.showing(1, true);
  EXPECT_EQ(model.count(1), 0);
  EXPECT_EQ(model.markOf(1), std::nullopt);
  EXPECT_EQ(counter.changes, 4);
  EXPECT_TRUE(model.onNew(from(2, 14), 1, true));
  EXPECT_EQ(model.count(1), 0);
  EXPECT_EQ(counter.changes, 4);

  // Unfocused, messages count; focus back clears them at once.
  model.setFocused(false);
  model.onNew(from(2, 15), 1, false);
  EXPECT_EQ(model.count(1), 1);
  model.setFocused(true);
  EXPECT_EQ(model.count(1), 0);

  // Scrolled away from the end, the next message counts again.
  model.showing(1, false);
  EXPECT_EQ(model.openChannel(), std::nullopt);
  model.onNew(from(2, 16), 1, false);
  EXPECT_EQ(model.count(1), 1);
  model.hidden(1);

  // A refetch adds counts without a first id.
  model.onRefetched(2, 4, 2);
  EXPECT_EQ(model.markOf(2), (UnreadMark{4, std::nullopt}));
  EXPECT_EQ(model.mentionTotal(), 2);
  const int before = counter.changes;
  model.onRefetched(2, 0, 0);
  EXPECT_EQ(counter.changes, before);

  model.reset();
  EXPECT_EQ(model.total(), 0);
  EXPECT_EQ(model.mentionTotal(), 0);
}

TEST(UnreadModel, MutedChannelsShowOnlyTheirMentions) {
  UnreadModel model;
  for (Id id = 1; id <= 5; ++id) model.onNew(from(2, id, 7), 1, id == 3);
  model.onNew(from(2, 9, 8), 1, false);
  Counter counter(model);
  model.setMuted(IdSet{7});
  EXPECT_EQ(counter.changes, 1);
  model.setMuted(IdSet{7});
  EXPECT_EQ(counter.changes, 1) << "same members tell no listener";
  EXPECT_EQ(model.loud(7), 1);
  EXPECT_EQ(model.count(7), 5);
  EXPECT_EQ(model.total(), 2);
  EXPECT_EQ(model.mentionTotal(), 1);
}

TEST(TypingModel, NoticesLastSixSeconds) {
  TypingModel model;
  Counter counter(model);
  model.onTyping(1, 2, 0s);
  model.onTyping(1, 3, 1s);
  model.onTyping(1, 2, 4s);
  EXPECT_EQ(counter.changes, 2) << "a repeated notice only moves the expiry";
  EXPECT_EQ(model.typers(1, 6s), (std::vector<Id>{2, 3}));
  EXPECT_EQ(model.typers(1, 7s), (std::vector<Id>{2}));
  EXPECT_EQ(model.nextExpiry(), Micros(7s));
  model.prune(7s);
  EXPECT_EQ(model.typers(1, 7s), (std::vector<Id>{2}));
  EXPECT_EQ(model.typers(1, 10s), std::vector<Id>{}) << "an expiry equal to now is over";

  model.onTyping(2, 3, 5s);
  model.onMessage(1, 2);
  EXPECT_TRUE(model.typers(1, 5s).empty());
  model.onOffline(3);
  EXPECT_EQ(model.nextExpiry(), std::nullopt);
  const int before = counter.changes;
  model.onOffline(3);
  model.reset();
  EXPECT_EQ(counter.changes, before);
}

TEST(TypingModel, SenderThrottlesPerChannel) {
  TypingSender sender;
  EXPECT_TRUE(sender.admit(1, 0s));
  EXPECT_FALSE(sender.admit(1, 1s));
  EXPECT_TRUE(sender.admit(2, 1s));
  EXPECT_FALSE(sender.admit(1, Micros(2'999'999)));
  EXPECT_TRUE(sender.admit(1, 3s));
  sender.sent(1);
  EXPECT_TRUE(sender.admit(1, Micros(3'000'001))) << "right after a send";
}

TEST(TypingModel, TimerPrunesAtEachExpiry) {
  platform::FakeClock clock;
  TypingModel model;
  TypingTimer timer(clock, model);
  model.onTyping(1, 2, timer.now());
  timer.follow();
  clock.advance(2s);
  model.onTyping(1, 3, timer.now());
  timer.follow();
  clock.advance(3999ms);
  EXPECT_EQ(model.typers(1, timer.now()), (std::vector<Id>{2, 3}));
  clock.advance(1ms);
  EXPECT_EQ(model.typers(1, timer.now()), std::vector<Id>{3});
  EXPECT_EQ(model.nextExpiry(), Micros(8s)) << "the expired one was pruned";
  clock.advance(2s);
  EXPECT_EQ(model.nextExpiry(), std::nullopt);
  EXPECT_FALSE(timer.armed());
}

TEST(TypingLine, Texts) {
  const struct {
    std::vector<std::string> names;
    std::optional<std::string> line;
  } cases[] = {
      {{}, std::nullopt},
      {{"a"}, "a is typing…"},
      {{"a", "b"}, "a and b are typing…"},
      {{"a", "b", "#7"}, "a, b and #7 are typing…"},
      {{"a", "b", "c", "d"}, "Several people are typing…"},
      {{"a", "b", "c", "d", "e"}, "Several people are typing…"},
  };
  for (const auto& c : cases) EXPECT_EQ(typingLine(c.names), c.line);

  World world;
  world.users = IdMap<User>({{2, {2, "bob"}}, {3, {3, "cy"}}});
  world.nicknames = IdMap<std::string>({{3, "Cyan"}});
  EXPECT_EQ(typingLine(typerNames(world, {2, 3, 7})), "bob, Cyan and #7 are typing…");
}

}  // namespace
}  // namespace orvel::state
