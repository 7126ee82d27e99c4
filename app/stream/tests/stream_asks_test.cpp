// The queue of token asks on the fake clock: one in flight, answers by streamer, refusals by the
// kind in flight, cancels with and without undo, expiry and reconnects.

#include "app/stream/stream_asks.hpp"

#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/stream/tests/stream_test_support.hpp"

namespace orvel::stream {
namespace {

using testing::LogTap;

proto::ClientMsg watchAsk(std::int64_t streamer) {
  return proto::ClientStreamWatch{.streamer = streamer, .decoders = {proto::VideoCodec::h264}};
}
proto::ClientMsg startAsk() {
  return proto::ClientStreamStart{.title = "Blockfall"};
}

struct Asks {
  platform::FakeClock clock;
  std::vector<proto::ClientMsg> sent;
  std::vector<std::int64_t> expired;
  StreamAsks asks{clock, [this](const proto::ClientMsg& m) { sent.push_back(m); },
                  [this](std::int64_t key) { expired.push_back(key); }};
};

TEST(StreamAsks, TheSecondAskGoesOutOnlyAfterTheFirstIsAnsweredRefusedOrExpired) {
  for (const char* end : {"answered", "refused", "expired"}) {
    SCOPED_TRACE(end);
    Asks a;
    a.asks.ask(1, startAsk());
    a.asks.ask(7, watchAsk(7));
    ASSERT_EQ(a.sent.size(), 1u);
    const std::string how = end;
    if (how == "answered") {
      EXPECT_TRUE(a.asks.answered(1));
    } else if (how == "refused") {
      EXPECT_EQ(a.asks.refused("already_live"), 1);
    } else {
      a.clock.advance(StreamAsks::kAnswerLimit);
    }
    ASSERT_EQ(a.sent.size(), 2u);
    EXPECT_EQ(a.sent[1], watchAsk(7));
    EXPECT_EQ(a.asks.inFlightKey(), 7);
  }
}

TEST(StreamAsks, ATokenForAnotherStreamerIsNoAnswer) {
  Asks a;
  a.asks.ask(7, watchAsk(7));
  EXPECT_FALSE(a.asks.answered(8));
  EXPECT_EQ(a.asks.inFlightKey(), 7);
  EXPECT_FALSE(a.asks.answered(1)) << "nor one for me";
}

TEST(StreamAsks, RefusalsCountOnlyWithinTheSetOfTheKindInFlight) {
  struct Case {
    bool start;
    const char* code;
    bool refuses;
  };
  const Case cases[] = {
      {true, "already_live", true},    {true, "not_in_voice", true},
      {true, "wrong_backend", true},   {true, "empty_title", true},
      {true, "not_live", false},       {true, "bad_target", false},
      {false, "not_live", true},       {false, "peer_not_in_channel", true},
      {false, "not_in_voice", true},   {false, "wrong_backend", true},
      {false, "bad_target", true},     {false, "already_live", false},
      {false, "too_many_pins", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Asks a;
    a.asks.ask(c.start ? 1 : 7, c.start ? startAsk() : watchAsk(7));
    const auto key = a.asks.refused(c.code);
    EXPECT_EQ(key.has_value(), c.refuses);
    EXPECT_EQ(a.asks.inFlight(), !c.refuses);
  }
  Asks idle;
  EXPECT_EQ(idle.asks.refused("not_in_voice"), std::nullopt) << "nothing in flight";
}

TEST(StreamAsks, CancelWithdrawsQueuedAsksAndGivesUpTheOneInFlight) {
  Asks a;
  a.asks.ask(1, startAsk());
  a.asks.ask(7, watchAsk(7));
  EXPECT_FALSE(a.asks.cancel(7)) << "withdrawn from the queue";
  EXPECT_FALSE(a.asks.cancel(1, proto::ClientStreamStop{})) << "given up in flight";
  EXPECT_TRUE(a.asks.cancel(1)) << "already given up";
  EXPECT_TRUE(a.asks.cancel(9)) << "never asked";
  // The token of the given-up ask: the undo goes out, the answer is not wanted.
  EXPECT_FALSE(a.asks.answered(1));
  ASSERT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.sent[1], proto::ClientMsg(proto::ClientStreamStop{}));
  EXPECT_FALSE(a.asks.inFlight()) << "the withdrawn watch never went out";
}

TEST(StreamAsks, AGivenUpAskThatExpiresSendsItsUndoWithoutTheExpiryHook) {
  LogTap log;
  Asks a;
  a.asks.ask(7, watchAsk(7));
  a.asks.ask(8, watchAsk(8));
  a.asks.cancel(7, proto::ClientStreamLeave{.streamer = 7});
  a.clock.advance(StreamAsks::kAnswerLimit);
  EXPECT_TRUE(log.has("WARNING stream.asks: stream ask unanswered (given up); next one goes out"));
  ASSERT_EQ(a.sent.size(), 3u);
  EXPECT_EQ(a.sent[1], proto::ClientMsg(proto::ClientStreamLeave{.streamer = 7}));
  EXPECT_EQ(a.sent[2], watchAsk(8));
  EXPECT_TRUE(a.expired.empty());
  // A refusal of a given-up ask retires it and names nobody; nothing is undone.
  a.asks.cancel(8);
  EXPECT_EQ(a.asks.refused("not_live"), std::nullopt);
  EXPECT_EQ(a.sent.size(), 3u);
  // Its late token finds the undo already sent.
  EXPECT_EQ(a.asks.lateAnswer(7), StreamAsks::Late::takenBack);
  EXPECT_EQ(a.asks.lateAnswer(7), StreamAsks::Late::none);
}

// The asks that ended without their token, by how they ended: a late token of an expired ask
// finds it taken back (the asker or the undo did that), one of a refused ask may have opened
// something (the refusal may have been another request's). Oldest first, for a minute, and
// forgotten when the link comes back.
TEST(StreamAsks, AsksThatEndedWithoutTheirTokenAreKeptForLateOnes) {
  using Late = StreamAsks::Late;
  Asks a;
  a.asks.ask(7, watchAsk(7));
  a.clock.advance(StreamAsks::kAnswerLimit);  // expired
  a.asks.ask(7, watchAsk(7));
  EXPECT_EQ(a.asks.refused("not_live"), 7);
  a.asks.ask(1, startAsk());
  EXPECT_EQ(a.asks.refused("already_live"), 1);
  a.asks.ask(8, watchAsk(8));
  EXPECT_TRUE(a.asks.answered(8));
  EXPECT_EQ(a.asks.lateAnswer(8), Late::none) << "answered asks leave nothing";
  EXPECT_EQ(a.asks.lateAnswer(7), Late::takenBack);
  EXPECT_EQ(a.asks.lateAnswer(7), Late::open);
  EXPECT_EQ(a.asks.lateAnswer(7), Late::none);

  a.clock.advance(platform::Millis(60001));
  EXPECT_EQ(a.asks.lateAnswer(1), Late::none) << "a minute on";

  a.asks.ask(9, watchAsk(9));
  EXPECT_EQ(a.asks.refused("bad_target"), 9);
  a.asks.reconnected();
  EXPECT_EQ(a.asks.lateAnswer(9), Late::none) << "the old socket's answers never come";
}

TEST(StreamAsks, ExpiryRunsTheHookAndAReadyExpiresAtOnce) {
  LogTap log;
  Asks a;
  a.asks.ask(7, watchAsk(7));
  a.asks.ask(1, startAsk());
  a.clock.advance(StreamAsks::kAnswerLimit - platform::Millis(1));
  EXPECT_TRUE(a.expired.empty());
  a.clock.advance(platform::Millis(1));
  EXPECT_EQ(a.expired, std::vector<std::int64_t>{7});
  EXPECT_TRUE(log.has("WARNING stream.asks: stream ask unanswered; next one goes out"));
  a.asks.reconnected();
  EXPECT_EQ(a.expired, (std::vector<std::int64_t>{7, 1}));
  // A timer of an earlier ask does nothing to a later one.
  a.asks.ask(8, watchAsk(8));
  a.clock.advance(platform::Millis(9999));
  EXPECT_EQ(a.expired.size(), 2u);
}

TEST(StreamAsks, CloseForgetsEverythingAndSendsNothing) {
  Asks a;
  a.asks.ask(7, watchAsk(7));
  a.asks.ask(8, watchAsk(8));
  a.asks.close();
  a.clock.advance(platform::Millis(60000));
  EXPECT_EQ(a.sent.size(), 1u);
  EXPECT_TRUE(a.expired.empty());
  a.asks.ask(9, watchAsk(9));
  EXPECT_EQ(a.sent.size(), 1u);
}

}  // namespace
}  // namespace orvel::stream
