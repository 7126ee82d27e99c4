// A recorded session replayed through the reducer and the models on the fake clock: ready, new
// messages (one re-delivered), presence, a voice roster, reactions, streams, typing that expires,
// and a reconnect whose history refetch finds a deletion and new messages in the gap. The final
// world and counts must equal the expected dump.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake_clock.hpp"
#include "proto/wire_union.hpp"
#include "state/mentions.hpp"
#include "state/typing_model.hpp"
#include "state/unread_model.hpp"
#include "state/world_dump.hpp"
#include "state/world_model.hpp"

namespace orvel::state {
namespace {

using proto::Json;

// The parts of the frame dispatcher that concern these models, in its order.
class Replay {
 public:
  Replay() : timer_(clock_, typing_) {}

  void step(const Json& line) {
    if (line.contains("advance_ms")) {
      clock_.advance(Millis(line["advance_ms"].get<std::int64_t>()));
    } else if (line.contains("showing")) {
      unread_.showing(line["showing"]["channel"], line["showing"]["at_end"]);
    } else if (line.contains("history")) {
      history(line["history"]);
    } else if (line.contains("expect_typing")) {
      const auto& expect = line["expect_typing"];
      const auto names = typerNames(*world(), typing_.typers(expect["channel"], timer_.now()));
      EXPECT_EQ(names, expect["names"].get<std::vector<std::string>>()) << line.dump();
    } else if (line.contains("expect_refresh")) {
      EXPECT_EQ(world()->needsRefresh(line["expect_refresh"]["channel"]),
                line["expect_refresh"]["needs"].get<bool>());
    } else {
      frame(proto::readUnion<proto::ServerMsg>(line));
    }
  }

  Json dump() const {
    Json counts = Json::object();
    for (const auto& channel : world()->channels) {
      if (unread_.count(channel.id) == 0) continue;
      const auto mark = *unread_.markOf(channel.id);
      counts[std::to_string(channel.id)] = {
          {"count", mark.count},
          {"mentions", unread_.mentions(channel.id)},
          {"first_id", mark.firstId ? Json(*mark.firstId) : Json()}};
    }
    return Json{{"world", worldToJson(*world())},
                {"unread", std::move(counts)},
                {"total", unread_.total()},
                {"mention_total", unread_.mentionTotal()},
                {"typing_timer_armed", timer_.armed()}};
  }

 private:
  const Snapshot& world() const { return model_.world(); }
  std::optional<Id> me() const {
    return world()->me ? std::optional<Id>(world()->me->id) : std::nullopt;
  }

  void frame(const proto::ServerMsg& frame) {
    const auto* fresh = std::get_if<proto::ServerMsgNew>(&frame);
    bool isNew = false;
    if (fresh) {
      const auto* log = world()->logs.find(fresh->message.channelId);
      isNew = !log || !log->messages.find(fresh->message.id);
    }
    model_.onMessage(frame);
    if (const auto* typing = std::get_if<proto::ServerTyping>(&frame);
        typing && typing->user != me()) {
      typing_.onTyping(typing->channelId, typing->user, timer_.now());
      timer_.follow();
    }
    if (const auto* presence = std::get_if<proto::ServerPresence>(&frame);
        presence && !presence->online) {
      typing_.onOffline(presence->user.id);
    }
    if (isNew) {
      const auto& message = fresh->message;
      typing_.onMessage(message.channelId, message.authorId);
      unread_.onNew(message, me(), mentionOf(message, world()->me).has_value());
    }
  }

  void history(const Json& step) {
    const Id channel = step["channel"];
    const bool older = step["older"];
    const auto response = proto::HistoryResponse::fromJson(step["page"]);
    const auto& page = response.messages;
    const auto* log = world()->logs.find(channel);
    const bool refetch = !older && log && log->loaded;
    std::int64_t added = 0;
    std::int64_t mentions = 0;
    if (refetch) {
      for (const auto& message : page) {
        if (log->messages.find(message.id) || message.authorId == me()) continue;
        ++added;
        if (mentionOf(message, world()->me)) ++mentions;
      }
    }
    model_.onHistory(channel, response, older);
    if (refetch) unread_.onRefetched(channel, added, mentions);
  }

  FakeClock clock_;
  WorldModel model_;
  UnreadModel unread_;
  TypingModel typing_;
  TypingTimer timer_;
};

TEST(Scenario, ReconnectReplayEqualsTheExpectedDump) {
  const std::string dir = ORVEL_STATE_SCENARIO_DIR;
  std::ifstream frames(dir + "/reconnect.jsonl");
  ASSERT_TRUE(frames) << "scenario file missing";
  Replay replay;
  std::string text;
  int lines = 0;
  while (std::getline(frames, text)) {
    if (text.empty()) continue;
    replay.step(Json::parse(text));
    ++lines;
  }
  EXPECT_GT(lines, 40);

  const Json actual = replay.dump();
  std::ifstream expectedFile(dir + "/reconnect_expected.json");
  if (!expectedFile) {
    std::ofstream(dir + "/reconnect_expected.json.new") << actual.dump(2) << "\n";
    FAIL() << "no expected dump; wrote reconnect_expected.json.new to review";
  }
  const Json expected = Json::parse(expectedFile);
  EXPECT_EQ(actual, expected) << actual.dump(2);
}

}  // namespace
}  // namespace orvel::state
