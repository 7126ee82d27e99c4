// A recorded session replayed through the frame dispatcher and the models on the fake clock:
// ready, new messages (one re-delivered), presence, a voice roster, reactions, streams, typing
// that expires, and a reconnect whose history refetch finds a deletion and new messages in the
// gap. The final world and counts must equal the expected dump.

#include <gtest/gtest.h>

#include <fstream>

#include "app/controller/frame_dispatcher.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/state/typing_model.hpp"
#include "app/state/unread_model.hpp"
#include "app/state/world_dump.hpp"
#include "app/state/world_model.hpp"
#include "proto/wire_union.hpp"

namespace orvel::controller {
namespace {

using namespace orvel::state;
using proto::Json;

// The app's dispatcher over these models, without a session's voice and stream sessions.
class Replay {
 public:
  Replay()
      : timer_(clock_, typing_),
        dispatcher_(FrameModels{model_, unread_, typing_, timer_}, FrameHooks{}) {}

  void step(const Json& line) {
    if (line.contains("advance_ms")) {
      clock_.advance(platform::Millis(line["advance_ms"].get<std::int64_t>()));
    } else if (line.contains("showing")) {
      unread_.showing(line["showing"]["channel"], line["showing"]["at_end"]);
    } else if (line.contains("history")) {
      const Json& step = line["history"];
      applyHistory(model_, unread_, step["channel"], proto::HistoryResponse::fromJson(step["page"]),
                   step["older"]);
    } else if (line.contains("expect_typing")) {
      const auto& expect = line["expect_typing"];
      const auto names = typerNames(*world(), typing_.typers(expect["channel"], timer_.now()));
      EXPECT_EQ(names, expect["names"].get<std::vector<std::string>>()) << line.dump();
    } else if (line.contains("expect_refresh")) {
      EXPECT_EQ(world()->needsRefresh(line["expect_refresh"]["channel"]),
                line["expect_refresh"]["needs"].get<bool>());
    } else {
      dispatcher_.onFrame(proto::readUnion<proto::ServerMsg>(line));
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
  platform::FakeClock clock_;
  WorldModel model_;
  UnreadModel unread_;
  TypingModel typing_;
  TypingTimer timer_;
  FrameDispatcher dispatcher_;
};

TEST(Scenario, ReconnectReplayEqualsTheExpectedDump) {
  const std::string dir = ORVEL_CONTROLLER_SCENARIO_DIR;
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
}  // namespace orvel::controller
