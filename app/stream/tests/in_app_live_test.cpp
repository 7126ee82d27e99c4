// Going live without the helper: the launcher's fixed answers, and the live stand-in over a
// stream service the test answers call by call (consent, start, the publisher's lines, its end),
// with stops arriving before, during and after the negotiation.

#include "app/stream/in_app_live.hpp"

#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "proto/helper_lines.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"

namespace orvel::stream {
namespace {

using namespace std::chrono_literals;

// A call of the service the test answers when it likes; answered at once by default.
struct Gate {
  // With `hold` set, the call stays suspended until release(), so a test can act in the middle of
  // it.
  bool hold = false;
  bool answer = true;
  // Throws instead of answering, and wins over `answer`.
  bool fails = false;
  Completion done;

  // Without `hold` this never suspends, which is why most tests can check results right after
  // send() with no waiting.
  QCoro::Task<bool> pass() {
    if (hold) co_await done.wait();
    if (fails) throw std::runtime_error("host gone");
    co_return answer;
  }
  void release() { done.complete(); }
};

// Calls and lines are kept in separate lists, each in order of arrival. A call is noted before its
// gate is passed, so a held call already shows in `calls`.
class Service final : public platform::StreamChannel {
 public:
  QCoro::Task<bool> consent() override {
    calls.push_back("consent");
    co_return co_await consentGate.pass();
  }
  QCoro::Task<bool> start() override {
    calls.push_back("start");
    co_return co_await startGate.pass();
  }
  void line(const std::string& text) override { lines.push_back(text); }
  QCoro::Task<> stop() override {
    calls.push_back("stop");
    co_return;
  }
  void setHandler(platform::StreamServiceHandler h) override { handler = std::move(h); }

  // The publisher's side.
  void say(const std::string& line) {
    // The handler may be empty, as it is once the live that set it has closed.
    if (handler.line) handler.line(line);
  }

  Gate consentGate;
  Gate startGate;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  platform::StreamServiceHandler handler;
};

// These are the app's and the publisher's lines as raw text. The tests compare them whole with
// what the service received, so a relayed line must pass through unchanged.
const std::string kStart =
    R"({"t":"start","d":{"url":"ws://room","token":"t","source":"screen","quality":{"fps":30,"max_kbps":6000},"codec":"h264","game_audio":false}})";
const std::string kStop = R"({"t":"stop"})";
const std::string kQuality = R"({"t":"quality","d":{"quality":{"fps":60,"max_kbps":3000}}})";
const std::string kLive = R"({"t":"state","d":{"state":"live"}})";
const std::string kEnded = R"({"t":"state","d":{"state":"ended"}})";

// The service, the launcher and everything heard from the lives. The callbacks set in open() point
// back at the Rig, so it must outlive the lives it opened.
struct Rig {
  Rig() {
    orvel::testing::app();
    launcher = std::make_unique<InAppLiveLauncher>(service, clock);
  }

  // Starts a live and listens to it. Lives opened from the same Rig share `heard`, `dones` and
  // `exits`, so with two of them the lists mix.
  std::shared_ptr<RemoteLive> open() {
    auto process = orvel::testing::run(launcher->start({"live", "--app-pid", "1"}));
    auto live = std::dynamic_pointer_cast<RemoteLive>(process);
    live->listen({.line = [this](const std::string& l) { heard.push_back(l); },
                  .done = [this] { ++dones; }});
    live->whenExited([this](int code) { exits.push_back(code); });
    return live;
  }

  // The state lines heard, as "starting", "live", "ended" or "ended:<reason>".
  std::vector<std::string> states() const {
    // Other kinds of message are left out, and errors appear as "error:<message>". A state without
    // a reason is its bare name, so an ended state with reason lost reads "ended:lost".
    std::vector<std::string> out;
    for (const auto& line : heard) {
      const auto message = proto::readUnion<proto::FromLive>(proto::parseJson(line));
      if (const auto* s = std::get_if<proto::FromLiveState>(&message)) {
        std::string text(proto::wireText(s->state));
        if (s->reason) text += ":" + *s->reason;
        out.push_back(text);
      } else if (const auto* e = std::get_if<proto::FromLiveError>(&message)) {
        out.push_back("error:" + e->message);
      }
    }
    return out;
  }

  platform::FakeClock clock;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::unique_ptr<InAppLiveLauncher> launcher;
  std::vector<std::string> heard;
  int dones = 0;
  std::vector<int> exits;
};

using Strings = std::vector<std::string>;

TEST(InAppLiveLauncher, AnswersProbeAndSourcesItselfAndNothingElse) {
  Rig rig;
  const auto probe = orvel::testing::run(rig.launcher->runOnce({"probe"}));
  ASSERT_TRUE(probe);
  const proto::Json json = proto::parseJson(*probe);
  // The key must be absent altogether, not merely false.
  EXPECT_FALSE(json.contains("x264"));
  const auto read = proto::readValue<proto::Probe>(json);
  EXPECT_EQ(read.encoders, std::vector{proto::VideoCodec::h264});
  EXPECT_EQ(read.decoders, std::vector{proto::VideoCodec::h264});

  const auto sources = orvel::testing::run(rig.launcher->runOnce({"sources"}));
  ASSERT_TRUE(sources);
  const auto list = proto::readValue<proto::SourceList>(proto::parseJson(*sources));
  ASSERT_EQ(list.sources.size(), 1u);
  EXPECT_EQ(list.sources[0].id, "screen");
  EXPECT_EQ(list.sources[0].title, "Headset screen");
  EXPECT_EQ(list.sources[0].kind, proto::SourceKind::monitor);
  EXPECT_EQ(list.sources[0].width, 1920u);
  EXPECT_EQ(list.sources[0].height, 1080u);

  // No command at all and a command that needs a running process both give nothing.
  EXPECT_FALSE(orvel::testing::run(rig.launcher->runOnce({})));
  EXPECT_FALSE(orvel::testing::run(rig.launcher->runOnce({"live"})));
}

TEST(RemoteLive, RelaysAStreamFromStartToThePublishersEnd) {
  Rig rig;
  auto live = rig.open();
  live->send(kQuality);  // before the publisher runs: dropped, not queued
  live->send(kStart);
  // Both gates are open, so consent, start and the start line are all done by the time send()
  // returns.
  EXPECT_EQ(rig.service->calls, (Strings{"consent", "start"}));
  EXPECT_EQ(rig.service->lines, Strings{kStart});

  rig.service->say(kLive);
  live->send(kQuality);
  EXPECT_EQ(rig.service->lines, (Strings{kStart, kQuality}));
  rig.service->say(kEnded);
  // The publisher only said "live" and "ended"; "starting" comes from the live itself.
  EXPECT_EQ(rig.states(), (Strings{"starting", "live", "ended"}));
  EXPECT_EQ(rig.dones, 1);
  EXPECT_EQ(rig.exits, std::vector{0});
  EXPECT_EQ(rig.service->calls.back(), "stop");
  EXPECT_FALSE(rig.service->handler.line) << "the closed live still takes the service's calls";
}

// How a negotiation ends, before the publisher runs.
TEST(RemoteLive, EndsTheNegotiationWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Service&)> setUp;
    Strings states;
    Strings calls;
  };
  // Each row sets up one failure and lists the states and calls it must lead to. Only a start
  // answered with false adds an error line. In each row the service is stopped at the end, and
  // start is not called once consent has failed.
  const std::vector<Case> cases = {
      {"consent refused",
       [](Service& s) { s.consentGate.answer = false; },
       {"starting", "ended:refused"},
       {"consent", "stop"}},
      {"process not up",
       [](Service& s) { s.startGate.answer = false; },
       {"starting", "error:The stream did not start.", "ended:failed"},
       {"consent", "start", "stop"}},
      {"host fails",
       [](Service& s) { s.consentGate.fails = true; },
       {"starting", "ended:failed"},
       {"consent", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setUp(*rig.service);
    auto live = rig.open();
    live->send(kStart);
    EXPECT_EQ(rig.states(), c.states);
    EXPECT_EQ(rig.service->calls, c.calls);
    EXPECT_TRUE(rig.service->lines.empty());
    // The exit code is 0 for failures too; the reason travels in the last state line.
    EXPECT_EQ(rig.exits, std::vector{0});
  }
}

TEST(RemoteLive, AStopWinsOverAStartAtEveryStep) {
  {
    SCOPED_TRACE("before any start");
    Rig rig;
    auto live = rig.open();
    live->send(kStop);
    // No start was sent, so there is no "starting" before the end.
    EXPECT_EQ(rig.states(), Strings{"ended"});
    EXPECT_EQ(rig.exits, std::vector{0});
    EXPECT_EQ(rig.service->calls, Strings{"stop"});
  }
  {
    SCOPED_TRACE("while consent is asked");
    Rig rig;
    rig.service->consentGate.hold = true;
    auto live = rig.open();
    live->send(kStart);
    live->send(kStop);
    // The stop does not cut the pending consent short. The live ends only when the answer arrives,
    // and then without ever calling start.
    EXPECT_TRUE(rig.exits.empty());
    rig.service->consentGate.release();
    EXPECT_EQ(rig.states(), (Strings{"starting", "ended"}));
    EXPECT_EQ(rig.service->calls, (Strings{"consent", "stop"}));
  }
  {
    SCOPED_TRACE("while the process starts");
    Rig rig;
    rig.service->startGate.hold = true;
    auto live = rig.open();
    live->send(kStart);
    live->send(kStop);
    rig.service->startGate.release();
    // The process is up by now, so the stop line goes out in place of the start line, and the live
    // waits for the publisher's "ended" before it exits.
    EXPECT_EQ(rig.service->lines, Strings{kStop}) << "the start line went out after a stop";
    EXPECT_TRUE(rig.exits.empty());
    rig.service->say(R"({"t":"state","d":{"state":"ended"}})");
    EXPECT_EQ(rig.exits, std::vector{0});
  }
}

TEST(RemoteLive, CloseGivesThePublisherFiveSecondsToEnd) {
  Rig rig;
  auto live = rig.open();
  live->send(kStart);
  bool closed = false;
  // Runs the close in the background so the clock can be moved meanwhile. The live and the flag
  // are passed as parameters, not captured, because the lambda object is gone once this statement
  // ends while its coroutine is still suspended.
  [](std::shared_ptr<RemoteLive> l, bool& done) -> QCoro::Task<> {
    co_await l->close();
    done = true;
  }(live, closed);
  EXPECT_EQ(rig.service->lines.back(), kStop);
  // 4900 ms is inside the five seconds, and 200 more make 5100, just past them. The publisher
  // never says "ended", so only the time limit can complete the close.
  rig.clock.advance(4900ms);
  EXPECT_FALSE(closed);
  rig.clock.advance(200ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rig.exits, std::vector{0});
  EXPECT_EQ(rig.service->calls.back(), "stop");
}

TEST(RemoteLive, TheProcessGoingAwayEndsItOnceAsLost) {
  Rig rig;
  auto live = rig.open();
  live->send(kStart);
  // A copy, because the live clears the service's handler when it ends. The calls through the copy
  // stand for ones that arrive late.
  auto handler = rig.service->handler;
  handler.gone();
  handler.gone();
  handler.line(kLive);
  // The second gone and the late "live" line add nothing.
  EXPECT_EQ(rig.states(), (Strings{"starting", "ended:lost"}));
  EXPECT_EQ(rig.exits, std::vector{0});
}

// The service has room for one handler, and opening the second live replaces the first one's. The
// first must not clear it when it closes, or the second would go deaf.
TEST(RemoteLive, AnEarlierLiveClosingLeavesTheNewOnesCalls) {
  Rig rig;
  auto first = rig.open();
  auto second = rig.open();
  first->send(kStop);
  ASSERT_TRUE(rig.service->handler.line);
  second->send(kStart);
  rig.service->say(kLive);
  EXPECT_FALSE(second->closed());
  // Only the last state is checked, since `heard` also holds the "ended" of the first live.
  EXPECT_EQ(rig.states().back(), "live");
}

}  // namespace
}  // namespace orvel::stream
