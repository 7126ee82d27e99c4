// The publisher's rules in the process: the capture size, the rate of a sample, what is taken
// and what is not, and the ends before a stream is up. Streams that go live are in
// publisher_process_test.cpp.

#include "app/publish/publisher.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/stream/tests/stream_test_support.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"

namespace orvel::publish {
namespace {

using namespace std::chrono_literals;
using stream::testing::waitFor;

TEST(HeadsetCapture, SixteenByNineEvenSidesAndThirtyFramesAtMost) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::uint32_t> maxHeight;
    HeadsetCapture want;
  };
  // The wanted values are in the order fps, height, width. An odd height is lowered first and the
  // width follows from the result: 1079 becomes 1078, and 1078 × 16 / 9 = 1916.4 gives 1916, where
  // 1079 itself would have led to 1918.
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

// A publisher run inside the test, its output and diagnostics kept in two lists. The callbacks
// hold this rig's address, so a rig must stay where it was built. The publisher is declared last
// so that the rig lets go of it before the clock and the lists it uses.
struct Rig {
  Rig() {
    stream::testing::ensureApp();
    publisher = std::make_shared<Publisher>(Publisher::Deps{
        .output = [this](const std::string& line) { out.push_back(proto::parseJson(line)); },
        .say = [this](const std::string& text) { said.push_back(text); },
        .clock = &clock});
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
      // An absent or null reason leaves the bare state, so "ended" on its own stands for an end
      // without a reason.
      if (line["d"].contains("reason") && line["d"]["reason"].is_string())
        text += ":" + line["d"]["reason"].get<std::string>();
      s.push_back(text);
    }
    return s;
  }

  platform::FakeClock clock;
  std::vector<proto::Json> out;
  std::vector<std::string> said;
  std::shared_ptr<Publisher> publisher;
};

// A port on loopback where nobody listens.
std::string closedUrl() {
  // Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
  // before the address is used, so a connection there is refused at once instead of timing out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(SampleKbps, TheRateOverTheLastSampleOrNoneWithoutOne) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> last;
    std::optional<std::int64_t> ms;
    std::uint32_t want;
  };
  // Bytes times 8 over milliseconds is kbps: 375000 × 8 / 1000 = 3000, and 1000 × 8 / 3 = 2666.7,
  // rounded up to 2667. The counter that went back must give 0, as an unsigned subtraction would
  // wrap to a huge rate.
  const std::vector<Case> cases = {
      {1000, std::nullopt, std::nullopt, 0},  // the first sample
      {std::nullopt, 500, 1000, 0},           // no byte count now
      {376000, 1000, 1000, 3000},             // 375 000 bytes in a second
      {1000, 1000, 0, 0},                     // less than a millisecond
      {2000, 1000, 3, 2667},                  // rounded
      {1000, 2000, 1000, 0},                  // a counter that went back (a new sender)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto elapsed = c.ms ? std::optional<platform::Millis>(platform::Millis(*c.ms)) : std::nullopt;
    EXPECT_EQ(sampleKbps(c.bytes, c.last, elapsed), c.want);
  }
}

TEST(Publisher, TakesOneStartAndOneStopAndPrintsWhatItDoesNotTake) {
  Rig rig;
  rig.publisher->take(R"({"t":"quality","d":{"quality":{"fps":30,"max_kbps":2000}}})");
  rig.publisher->take(R"({"t":"game_audio","d":{"on":true}})");
  rig.publisher->take("not json");
  EXPECT_TRUE(rig.saidText("quality not taken while live"));
  EXPECT_TRUE(rig.saidText("game_audio not taken while live"));
  // Only the beginning is compared, since the rest is the parser's own wording.
  EXPECT_EQ(rig.said.back().rfind("line not understood: ", 0), 0u);
  EXPECT_TRUE(rig.out.empty());

  rig.publisher->take(R"({"t":"stop"})");
  rig.publisher->take(R"({"t":"stop"})");
  // A valid start, so it is the earlier stop that keeps it from being taken: an ended publisher
  // does not begin again.
  rig.publisher->take(R"({"t":"start","d":{"url":"ws://x","token":"t","source":"m:0","quality":{"fps":30,"max_kbps":1000},"codec":"h264","game_audio":false}})");
  EXPECT_EQ(rig.states(), std::vector<std::string>{"ended"}) << "stop before start, once";
  EXPECT_TRUE(rig.saidText("ended (asked)"));
  EXPECT_FALSE(rig.saidText("going live: 1280x720 at 30 fps, 1000 kbps, game sound off"));
}

TEST(Publisher, ARoomThatCannotBeJoinedEndsItAsFailed) {
  Rig rig;
  const std::string start = R"({"t":"start","d":{"url":")" + closedUrl() +
                            R"(","token":"t","source":"m:0","quality":{"fps":60,"max_kbps":6000,"max_height":1079},"codec":"h264","game_audio":false}})";
  rig.publisher->take(start);
  // The first start is still connecting here; the count of "going live: " lines below shows that
  // the second one was dropped.
  rig.publisher->take(start);  // one stream per process
  ASSERT_TRUE(waitFor([&] { return rig.publisher->finished(); }, 20000));
  EXPECT_EQ(std::count_if(rig.said.begin(), rig.said.end(),
                          [](const std::string& s) { return s.rfind("going live: ", 0) == 0; }),
            1);
  // Both limits show in one line: 60 fps is lowered to 30, and the height 1079 becomes 1078 with
  // width 1916.
  EXPECT_TRUE(rig.saidText("going live: 1916x1078 at 30 fps, 6000 kbps, game sound off"));
  EXPECT_EQ(rig.states(), std::vector<std::string>{"ended:failed"});
  ASSERT_TRUE(rig.sent("error"));
  // Being the front line, the error reaches the app before the "ended" state does.
  EXPECT_EQ(rig.out.front()["d"]["message"], "Go live failed: RoomError");
  EXPECT_TRUE(rig.saidText("go live failed: RoomError"));
  EXPECT_TRUE(rig.saidText("ended (failed)"));
}

}  // namespace
}  // namespace orvel::publish
