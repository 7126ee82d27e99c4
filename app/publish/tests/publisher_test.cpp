// The publisher's rules over a fake helper in live mode: the capture size, the start line the
// helper gets, what is not taken while live, the figures of every second, and every end.

#include "app/publish/publisher.hpp"

#include <gtest/gtest.h>

#include "app/stream/tests/stream_test_support.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"

namespace orvel::publish {
namespace {

using namespace std::chrono_literals;
using stream::testing::FakeHelper;
using stream::testing::waitFor;

TEST(HeadsetCapture, SixteenByNineEvenSidesAndThirtyFramesAtMost) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::uint32_t> maxHeight;
    HeadsetCapture want;
  };
  const std::vector<Case> cases = {
      {30, std::nullopt, {30, 1080, 1920}}, {30, 720, {30, 720, 1280}},
      {30, 900, {30, 900, 1600}},           {30, 1079, {30, 1078, 1916}},
      {60, 720, {30, 720, 1280}},           {30, 2160, {30, 1080, 1920}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxHeight.value_or(0));
    EXPECT_EQ(headsetCapture({.fps = c.fps, .maxKbps = 6000, .maxHeight = c.maxHeight}), c.want);
  }
}

const std::string kStart =
    R"({"t":"start","d":{"url":"ws://room","token":"t","source":"screen","quality":{"fps":60,"max_kbps":6000,"max_height":1079},"codec":"h264","game_audio":false}})";

struct Rig {
  explicit Rig(const std::string& mode, std::filesystem::path exe = FakeHelper::exe())
      : helper(mode) {
    publisher = std::make_shared<Publisher>(Publisher::Deps{
        .output = [this](const std::string& line) { out.push_back(proto::parseJson(line)); },
        .say = [this](const std::string& text) { said.push_back(text); },
        .media = std::make_shared<stream::ProcessHelperLauncher>(exe, clock, helper.env()),
        .clock = &clock,
        .pid = 1});
  }

  bool sent(const std::string& kind) const {
    for (const auto& line : out)
      if (line.value("t", "") == kind) return true;
    return false;
  }
  bool saidText(const std::string& text) const {
    return std::find(said.begin(), said.end(), text) != said.end();
  }
  // The state lines, as "live", "ended" or "ended:<reason>".
  std::vector<std::string> states() const {
    std::vector<std::string> s;
    for (const auto& line : out) {
      if (line.value("t", "") != "state") continue;
      std::string text = line["d"].value("state", "");
      if (line["d"].contains("reason") && line["d"]["reason"].is_string())
        text += ":" + line["d"]["reason"].get<std::string>();
      s.push_back(text);
    }
    return s;
  }

  FakeHelper helper;
  platform::FakeClock clock;
  std::vector<proto::Json> out;
  std::vector<std::string> said;
  std::shared_ptr<Publisher> publisher;
};

TEST(Publisher, GoesLiveWithTheScreenAtTheCaptureSizeAndReportsEverySecond) {
  Rig rig("stats");
  rig.publisher->take(kStart);
  rig.publisher->take(kStart);  // one stream per process
  EXPECT_TRUE(rig.saidText("going live: 1916x1078 at 30 fps, 6000 kbps, game sound off"));
  ASSERT_TRUE(waitFor([&] { return rig.sent("state"); }));
  EXPECT_TRUE(rig.saidText("screen share published"));
  const auto start = proto::parseJson(rig.helper.input().at(0));
  EXPECT_EQ(start["d"]["source"], "m:0");
  EXPECT_EQ(start["d"]["codec"], "h264");
  EXPECT_EQ(start["d"]["encoder"], "x264");
  EXPECT_EQ(start["d"]["quality"]["fps"], 30);
  EXPECT_EQ(start["d"]["quality"]["max_height"], 1078);
  EXPECT_EQ(rig.helper.input().size(), 1u) << "a second start reached the helper";

  // The helper's figures arrive after its live line; the next second reports them.
  ASSERT_TRUE(waitFor([&] {
    rig.clock.advance(1s);
    return rig.sent("stats");
  }));
  const auto& stats = rig.out.back()["d"];
  EXPECT_EQ(stats["target_kbps"], 6000);
  EXPECT_EQ(stats["keyframes"], 0);
  EXPECT_EQ(stats["width"], 1916);
  EXPECT_FALSE(stats.contains("encoder") && !stats["encoder"].is_null());

  const auto lines = rig.out.size();
  rig.publisher->take(R"({"t":"quality","d":{"quality":{"fps":30,"max_kbps":2000}}})");
  rig.publisher->take("not json");
  EXPECT_TRUE(rig.saidText("quality not taken while live"));
  EXPECT_EQ(rig.out.size(), lines);
  EXPECT_EQ(rig.said.back().rfind("line not understood: ", 0), 0u);

  rig.publisher->take(R"({"t":"stop"})");
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"live", "ended"}));
  EXPECT_TRUE(rig.saidText("ended (asked)"));
  EXPECT_TRUE(waitFor([&] { return rig.helper.received("\"stop\""); }));
}

TEST(Publisher, EndsOnceWithTheReasonOfWhatWentWrong) {
  {
    SCOPED_TRACE("stop before start");
    Rig rig("normal");
    rig.publisher->take(R"({"t":"stop"})");
    rig.publisher->take(R"({"t":"stop"})");
    EXPECT_EQ(rig.states(), std::vector<std::string>{"ended"});
    EXPECT_TRUE(rig.saidText("ended (asked)"));
  }
  {
    SCOPED_TRACE("the room goes after live");
    Rig rig("ended:disconnected");
    rig.publisher->take(kStart);
    ASSERT_TRUE(waitFor([&] { return rig.publisher->finished(); }));
    EXPECT_EQ(rig.states(), (std::vector<std::string>{"live", "ended:lost"}));
    EXPECT_TRUE(rig.saidText("room disconnected: disconnected"));
  }
  {
    SCOPED_TRACE("the helper cannot start");
    Rig rig("normal", "/nonexistent/orvel-stream");
    rig.publisher->take(kStart);
    ASSERT_TRUE(waitFor([&] { return rig.publisher->finished(); }));
    EXPECT_EQ(rig.states(), std::vector<std::string>{"ended:failed"});
    ASSERT_TRUE(rig.sent("error"));
    EXPECT_EQ(rig.out.front()["d"]["message"].get<std::string>().rfind("Go live failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace orvel::publish
