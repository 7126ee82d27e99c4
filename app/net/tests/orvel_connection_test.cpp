#include "app/net/orvel_connection.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;
using testing::finish;
using testing::waitUntil;

// A link to the stand-in that keeps what it published and what its logger "net.ws" logged, FINE
// included.
template <class ClockType>
class Link : public ::testing::Test {
 protected:
  // Debug level is needed because the line for an unknown tag is logged below info. Keeping one
  // logger's records lets tests compare logs_ as a whole without lines from elsewhere.
  Link() {
    log::Logger::setRootLevel(base::LogLevel::debug);
    subscription_ = log::subscribeRecords([this](const log::LogRecord& record) {
      if (record.logger == "net.ws")
        logs_.push_back({record.level, QString::fromStdString(record.message)});
    });
  }
  // The subscriber captures this, so it goes before the members it writes to. The root level
  // returns to info for the next test in the same process.
  ~Link() override {
    log::unsubscribeRecords(subscription_);
    log::Logger::setRootLevel(base::LogLevel::info);
  }

  // May be called again in one test: the new link replaces the old one, while the recorded vectors
  // and counts carry on from where they were.
  void open(const QString& token) {
    link_ = std::make_unique<OrvelConnection>(server_.url(), token, clock_);
    // Listeners are attached before start(), so the first change to connecting is recorded too.
    // The state is read inside the signal, which keeps short-lived states in states_.
    QObject::connect(link_.get(), &OrvelConnection::changed,
                     [this] { states_.push_back(link_->state()); });
    QObject::connect(link_.get(), &OrvelConnection::message, [this](const proto::ServerMsg& frame) {
      frames_.push_back(frame);
      events_.push_back("frame");
    });
    QObject::connect(link_.get(), &OrvelConnection::readyAgain, [this] {
      ++readyAgain_;
      events_.push_back("readyAgain");
    });
    // Nothing waits on the result here. The attempt moves forward only when a later wait runs the
    // event loop, so code right after open() still sees the link connecting.
    [[maybe_unused]] auto started = link_->start();
  }
  void openAsDemo() { open(server_.token()); }

  // The socket is open on our side once its ready timer and first keep-alive ping are set.
  bool socketOpen() {
    // The state cannot show this, because it stays connecting until the ready frame arrives.
    return waitUntil([&] { return clock_.pendingTimers() == 2; });
  }
  // Waits until the stand-in has seen `count` pings (and answered them, unless told not to).
  bool pinged(int count) {
    // Each poll is an HTTP round trip that runs the event loop itself, so the link's callbacks can
    // fire while the counters are being fetched.
    return waitUntil(
        [&] { return server_.control("counters")["pings"].template get<int>() >= count; });
  }
  // Looks only at the current state between rounds of events. It returns at once if the link is
  // already there, and it can miss a state that is entered and left within one round; states_
  // still has those.
  bool reach(LinkState state, int ms = 10000) {
    return waitUntil([&] { return link_->state() == state; }, ms);
  }
  // Counted by the server, refused upgrades included, so it shows attempts that never reached
  // ready.
  int upgradeAttempts() { return server_.control("counters")["upgrade_attempts"].get<int>(); }
  // Lets real loopback traffic settle without moving the clock.
  void settle(int ms = 150) {
    // The condition is never true, so this runs events for the full time. Tests use it before
    // checking that something did not happen.
    waitUntil([] { return false; }, ms);
  }
  bool logged(base::LogLevel level, const QString& line) const {
    // Both the level and the whole text must match, and the line may have come at any point since
    // logs_ was last empty.
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const auto& l) { return l.first == level && l.second == line; });
  }
  template <class Kind>
  std::size_t count() const {
    return std::count_if(frames_.begin(), frames_.end(),
                         [](const auto& f) { return std::holds_alternative<Kind>(f); });
  }

  // Members are destroyed in reverse order, so the link goes before the clock it was given and
  // before the server it talks to.
  StandIn server_;
  ClockType clock_;
  std::unique_ptr<OrvelConnection> link_;
  std::vector<LinkState> states_;
  std::vector<proto::ServerMsg> frames_;
  // Frames and ready-again events share one list so that their relative order can be checked.
  std::vector<std::string> events_;
  std::vector<std::pair<base::LogLevel, QString>> logs_;
  int subscription_ = 0;
  int readyAgain_ = 0;
};

using FakeLink = Link<platform::FakeClock>;
using RealLink = Link<platform::QtClock>;

TEST_F(FakeLink, ReachesReadyThenReconnectsOneSecondAfterADrop) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerReady>() == 1; }));
  EXPECT_EQ(std::get<proto::ServerReady>(frames_[0]).me.username, "demo");
  // The first ready is not a ready-again; only one that follows a reconnect counts.
  EXPECT_EQ(readyAgain_, 0);
  EXPECT_EQ(states_, (std::vector{LinkState::connecting, LinkState::ready}));

  server_.control("drop");
  ASSERT_TRUE(reach(LinkState::waiting));
  // Taken after the drop is noticed, so the comparison below covers just the retry.
  const int before = upgradeAttempts();
  // The retry is due at 1000 ms. At 999 ms nothing may happen, and settling gives a too-early
  // attempt time to reach the server; the last millisecond then starts it.
  clock_.advance(999ms);
  settle();
  EXPECT_EQ(upgradeAttempts(), before);
  EXPECT_EQ(link_->state(), LinkState::waiting);
  clock_.advance(1ms);
  ASSERT_TRUE(reach(LinkState::ready));
  EXPECT_EQ(upgradeAttempts(), before + 1);
  ASSERT_TRUE(waitUntil([&] { return readyAgain_ == 1; }));
  // The frame reaches its listeners before the ready-again event.
  EXPECT_EQ(events_.back(), "readyAgain");
  EXPECT_EQ(events_[events_.size() - 2], "frame");
  EXPECT_EQ(count<proto::ServerReady>(), 2u);
  // A second ready-again for the same reconnect would show up during this wait.
  settle();
  EXPECT_EQ(readyAgain_, 1);
}

TEST_F(FakeLink, ARefusedTokenLogsOutWithoutAnotherAttempt) {
  open(QStringLiteral("not-a-token"));
  ASSERT_TRUE(reach(LinkState::loggedOut));
  EXPECT_TRUE(logged(base::LogLevel::warn, "server refused the session token (401)"));
  // With no timer pending there is nothing left that could start a retry; the ten minutes below
  // confirm it from the server's side.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  clock_.advance(10min);
  settle();
  EXPECT_EQ(upgradeAttempts(), 1);
  EXPECT_EQ(link_->state(), LinkState::loggedOut);
  EXPECT_FALSE(link_->send(proto::ClientTyping{.channelId = 1}));
  EXPECT_TRUE(logged(base::LogLevel::info, "send dropped: link is loggedOut"));
}

TEST_F(FakeLink, OtherRefusalsBackOffUpToThirtySeconds) {
  server_.control("config", {{"refuse_upgrade", 503}});
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::waiting));
  EXPECT_TRUE(logged(base::LogLevel::info, "connect failed: UpgradeRefused"));
  // The retry timer fires inside advance(), so the state tells at once when an attempt began.
  std::vector<int> waits;
  // The first attempt comes from open() and each round starts one more, which makes the nine
  // upgrades counted below.
  for (int i = 0; i < 8; ++i) {
    int waited = 0;
    // The limit of 60 steps ends the loop if no retry ever comes; the state check after it then
    // fails instead of the test hanging.
    while (link_->state() == LinkState::waiting && waited < 60) {
      clock_.advance(1s);
      ++waited;
    }
    waits.push_back(waited);
    ASSERT_EQ(link_->state(), LinkState::connecting);
    // The refusal travels over the real socket, so this wait is needed before the next round
    // counts its seconds.
    ASSERT_TRUE(reach(LinkState::waiting));
  }
  EXPECT_EQ(upgradeAttempts(), 9);
  // The wait doubles after each failure and stops at 30: 1, 2, 4, 8, 16, then 30 in place of 32.
  EXPECT_EQ(waits, (std::vector{1, 2, 4, 8, 16, 30, 30, 30}));
  // The first ready puts the wait back to 1 s.
  server_.control("config", {{"refuse_upgrade", 0}});
  // The ninth refusal left a 30 s wait pending, so this advance is just enough to start the
  // attempt that succeeds.
  clock_.advance(30s);
  ASSERT_TRUE(reach(LinkState::ready));
  server_.control("drop");
  ASSERT_TRUE(reach(LinkState::waiting));
  // One second is enough only if the ready reset the wait. With 30 s still in force the link would
  // stay waiting and the check below would time out.
  clock_.advance(1s);
  EXPECT_TRUE(reach(LinkState::ready));
}

TEST_F(FakeLink, NoReadyWithinTenSecondsIsRetried) {
  server_.control("config", {{"withhold_ready", true}});
  openAsDemo();
  // The ready timer has to be set before the clock moves, or the 9999 ms would not count towards
  // its 10 s.
  ASSERT_TRUE(socketOpen());
  clock_.advance(9999ms);
  settle();
  EXPECT_EQ(link_->state(), LinkState::connecting);
  clock_.advance(1ms);
  // Checked without a wait: the timer fires inside advance() and changes the state there.
  EXPECT_EQ(link_->state(), LinkState::waiting);
  EXPECT_TRUE(logged(base::LogLevel::warn, "no ready within 10 s, retrying"));
  // The link gives up the socket as well as the attempt, which the server sees a little later.
  EXPECT_TRUE(waitUntil([&] { return server_.control("counters")["open_sockets"] == 0; }));
}

TEST_F(FakeLink, BadFramesAreDroppedAndTheLinkStaysUp) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  const std::string binary = "AAEC";
  // The valid pong comes last among the text frames. Frames are handled in order, so once it is
  // published the five bad ones before it have been dealt with.
  server_.control("inject",
                  {{"raw",
                    {"[1,2]", "not json", R"({"t":"typing"})", R"({"t":"no_such_tag","d":{}})",
                     R"({"t":7})", R"({"t":"pong","d":{"id":3}})"}},
                   {"binary", binary}});
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerPong>() == 1; }));
  EXPECT_EQ(link_->state(), LinkState::ready);
  EXPECT_EQ(frames_.size(), 2u);  // ready and pong
  // One line for each bad text frame, in order: an array, text that is not JSON, a known tag
  // without its data, an unknown tag, and a tag that is not a string. Only the unknown tag is
  // logged at debug. The binary frame has no line here.
  const std::vector<std::pair<base::LogLevel, QString>> expected = {
      {base::LogLevel::warn, "dropped a frame that does not parse (t=?)"},
      {base::LogLevel::warn, "dropped a frame that does not parse (t=?)"},
      {base::LogLevel::warn, "dropped a frame that does not parse (t=typing)"},
      {base::LogLevel::debug, "dropped a frame with an unknown tag (t=no_such_tag)"},
      {base::LogLevel::warn, "dropped a frame that does not parse (t=?)"},
  };
  EXPECT_EQ(logs_, expected);
}

TEST_F(FakeLink, FramesBeforeReadyArePublishedInOrder) {
  server_.control("config", {{"withhold_ready", true}});
  openAsDemo();
  // An injected frame needs a socket on the server's side, so the test waits for the server's
  // count and not for the link's state, which is still connecting.
  ASSERT_TRUE(waitUntil([&] { return server_.control("counters")["open_sockets"] == 1; }));
  const proto::Json ready = {{"t", "ready"},
                             {"d",
                              {{"proto_version", 3},
                               {"me", {{"id", 1}, {"username", "demo"}}},
                               {"channels", proto::Json::array()},
                               {"online", proto::Json::array()}}}};
  // The server withholds its own ready, so the one at the end of this list is what makes the link
  // ready. The two pongs before it must be published too, not held back or lost.
  server_.control(
      "inject",
      {{"frames",
        {{{"t", "pong"}, {"d", {{"id", 1}}}}, {{"t", "pong"}, {"d", {{"id", 2}}}}, ready}}});
  ASSERT_TRUE(waitUntil([&] { return frames_.size() == 3; }));
  EXPECT_EQ(std::get<proto::ServerPong>(frames_[0]).id, 1);
  EXPECT_EQ(std::get<proto::ServerPong>(frames_[1]).id, 2);
  EXPECT_TRUE(std::holds_alternative<proto::ServerReady>(frames_[2]));
  EXPECT_EQ(link_->state(), LinkState::ready);
}

TEST_F(FakeLink, SendsOnlyWhileReady) {
  openAsDemo();
  // No events have run since start(), so the link is certain to be connecting here.
  EXPECT_FALSE(link_->send(proto::ClientTyping{.channelId = 1}));
  EXPECT_TRUE(logged(base::LogLevel::info, "send dropped: link is connecting"));
  ASSERT_TRUE(reach(LinkState::ready));
  EXPECT_TRUE(link_->send(proto::ClientMsgSend{.channelId = 1, .content = "hello"}));
  // The server answers the message with a msg_new, which shows that the send reached it.
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerMsgNew>() == 1; }));
  EXPECT_EQ(std::get<proto::ServerMsgNew>(frames_.back()).message.content, "hello");
  // Being ready is not enough: a status of unknown is turned down by send() itself, with a
  // different log line from the one for a link that is not ready.
  EXPECT_FALSE(link_->send(proto::ClientStatus{.status = proto::UserStatus::unknown}));
  EXPECT_TRUE(logged(base::LogLevel::warn, "send failed: StateError"));
  server_.control("drop");
  ASSERT_TRUE(reach(LinkState::waiting));
  EXPECT_FALSE(link_->send(proto::ClientTyping{.channelId = 1}));
  EXPECT_TRUE(logged(base::LogLevel::info, "send dropped: link is waiting"));
  // Of the four sends only the message arrived; the three that returned false put nothing on the
  // wire.
  const auto recorded = server_.control("counters")["frames"];
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["frame"],
            proto::Json::parse(R"({"t":"msg_send","d":{"channel_id":1,"content":"hello"}})"));
}

TEST_F(FakeLink, ClosingWhileConnectingClosesTheLateSocket) {
  server_.control("config", {{"upgrade_delay_ms", 400}});
  openAsDemo();
  // Long enough for the upgrade request to leave, and well short of the 400 ms delay, so close()
  // falls in the middle of the attempt.
  settle(100);
  bool closed = false;
  QObject::connect(link_.get(), &OrvelConnection::streamsClosed, [&] { closed = true; });
  // The state and the streamsClosed signal are both checked before events run again, so close()
  // has to bring them about before it returns.
  [[maybe_unused]] auto closing = link_->close();
  EXPECT_EQ(link_->state(), LinkState::closed);
  EXPECT_TRUE(closed);
  // A second close() is allowed and must not report the closed state again.
  [[maybe_unused]] auto again = link_->close();
  EXPECT_EQ(std::count(states_.begin(), states_.end(), LinkState::closed), 1);
  // 100 ms plus 800 ms is well past the delayed answer, so the late socket has had time to open.
  settle(800);
  EXPECT_EQ(link_->state(), LinkState::closed);
  EXPECT_TRUE(waitUntil([&] { return server_.control("counters")["open_sockets"] == 0; }));
  // Shows that the server did accept the connection. Without this, finding no open sockets could
  // just mean that none was ever made.
  EXPECT_EQ(server_.control("counters")["connections"], 1);
  EXPECT_TRUE(frames_.empty());
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(FakeLink, AListenerMayCloseTheLinkWhenItStartsWaiting) {
  server_.control("config", {{"refuse_upgrade", 500}});
  open(server_.token());
  // Calls close() from inside the signal for waiting, so the link must cope with being closed
  // while it is still reporting a change, and must leave no retry timer behind.
  QObject::connect(link_.get(), &OrvelConnection::changed, [&] {
    if (link_->state() == LinkState::waiting) [[maybe_unused]]
      auto closing = link_->close();
  });
  ASSERT_TRUE(reach(LinkState::closed));
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  // Longer than the 30 s cap on the wait, so any retry still scheduled would run.
  clock_.advance(1min);
  settle();
  EXPECT_EQ(upgradeAttempts(), 1);
}

TEST_F(FakeLink, KeepAlivePingsEveryFifteenSecondsAndDropsASilentPeer) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  // Each step is 15 s after the last pong: the next ping, not the pong deadline.
  for (int i = 1; i <= 3; ++i) {
    // The clock may move only after the last pong is in, which is why each round settles. The
    // pings fall at 15, 30 and 45 s after the socket opened.
    clock_.advance(15s);
    ASSERT_TRUE(pinged(i));
    settle(100);  // the pong comes back
    ASSERT_EQ(link_->state(), LinkState::ready) << i;
  }
  server_.control("config", {{"auto_pong", false}});
  // This ping, at 60 s, gets no pong. The link is still ready at 74.999 s and gives up at 75 s.
  clock_.advance(15s);
  ASSERT_TRUE(pinged(4));
  settle(100);
  EXPECT_EQ(link_->state(), LinkState::ready);
  clock_.advance(14999ms);
  EXPECT_EQ(link_->state(), LinkState::ready);
  clock_.advance(1ms);
  EXPECT_TRUE(reach(LinkState::waiting, 2000));
}

TEST_F(FakeLink, ABurstArrivesInOrderPastMalformedFrames) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  // With the ready frame at index 0, burst message i lands at index i, which the loop below relies
  // on.
  ASSERT_TRUE(waitUntil([&] { return frames_.size() == 1; }));
  // Malformed frames come on top of the 10000 good ones: 10000 / 10 = 1000 of them. The total of
  // 10001 is the ready frame plus the good messages.
  const auto sent = server_.control("burst", {{"count", 10000}, {"bad_every", 10}});
  EXPECT_EQ(sent["bad"], 1000);
  ASSERT_TRUE(waitUntil([&] { return frames_.size() == 10001; }, 60000)) << frames_.size();
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    ASSERT_EQ(std::get<proto::ServerMsgNew>(frames_[i]).message.id, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(link_->state(), LinkState::ready);
  const auto dropped = std::count_if(logs_.begin(), logs_.end(), [](const auto& l) {
    return l.second.startsWith("dropped a frame");
  });
  EXPECT_EQ(dropped, 1000);
}

// Nested far deeper than any frame, with an integer beyond 64 bits that takes the slower parser:
// known-tag, unknown-tag and tagless forms are dropped and the link stays up.
TEST_F(FakeLink, DeeplyNestedFramesAreDroppedWithoutACrash) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  // The head opens the object and gives its last key. The rest adds an array holding a 30-digit
  // integer and 80000 nested arrays, then closes the array and the object, so the text is balanced
  // and only its depth and the number are unusual.
  const auto deep = [](const std::string& head) {
    return head + "[123456789012345678901234567890," + std::string(80000, '[') +
           std::string(80000, ']') + "]}";
  };
  server_.control("inject", {{"raw",
                              {deep(R"({"t":"zz","d":)"), deep(R"({"t":"msg_new","d":)"),
                               deep(R"({"d":)"), R"({"t":"pong","d":{"id":3}})"}}});
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerPong>() == 1; }));
  EXPECT_EQ(link_->state(), LinkState::ready);
  // The tag is shown as ? in all three, even where the frame has one, and the unknown tag gets a
  // warning here instead of its usual debug line.
  const std::vector<std::pair<base::LogLevel, QString>> expected(
      3, {base::LogLevel::warn, "dropped a frame that does not parse (t=?)"});
  EXPECT_EQ(logs_, expected);
}

// Outside text in log lines is cut and cannot break a line.
TEST_F(FakeLink, LoggedTagsAreCut) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  const std::string longTag(256 * 1024, 'z');
  // The second frame has no data either, yet it is reported for its unknown tag; a known tag
  // without data would be logged as not parsing. The pong again marks the end of the list.
  server_.control("inject", {{"frames",
                              {{{"t", longTag}, {"d", proto::Json::object()}},
                               {{"t", "two\nlines"}},
                               {{"t", "pong"}, {"d", {{"id", 3}}}}}}});
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerPong>() == 1; }));
  ASSERT_EQ(logs_.size(), 2u);
  // The tag has 262144 characters of one byte each, so the number of bytes left out is 262144
  // minus the excerpt limit.
  EXPECT_EQ(logs_[0].second,
            "dropped a frame with an unknown tag (t=" + QString(log::kLogExcerptLimit, 'z') +
                "... (" + QString::number(longTag.size() - log::kLogExcerptLimit) +
                " more bytes))");
  // The line break is written as a backslash and an n, which keeps the entry on one line.
  EXPECT_EQ(logs_[1].second, "dropped a frame with an unknown tag (t=two\\nlines)");
}

// A frame over the incoming limit closes the socket as too big; the link reconnects.
TEST_F(FakeLink, AFrameOverTheLimitClosesAndReconnects) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerReady>() == 1; }));
  // A message of ten million bytes is under the limit and must arrive whole, before the next one
  // goes over it.
  server_.control("burst", {{"count", 1}, {"content_size", 10 * 1000 * 1000}});
  ASSERT_TRUE(waitUntil([&] { return count<proto::ServerMsgNew>() == 1; }, 30000));
  EXPECT_EQ(std::get<proto::ServerMsgNew>(frames_.back()).message.content.size(),
            10u * 1000 * 1000);

  // Clears the earlier counts so that close_codes holds just what the oversized frame causes.
  server_.control("reset_counters");
  // The content alone is one byte over the limit, so the frame is too big whatever its other
  // fields add.
  server_.control("burst", {{"count", 1}, {"content_size", kMaxIncomingMessage + 1}});
  ASSERT_TRUE(reach(LinkState::waiting, 30000));
  EXPECT_TRUE(logged(base::LogLevel::info, "socket error: MessageTooBig"));
  // The link starts waiting without regard to when the server reads the close frame, so the code
  // may show up later.
  ASSERT_TRUE(waitUntil([&] { return !server_.control("counters")["close_codes"].empty(); }));
  EXPECT_EQ(server_.control("counters")["close_codes"], proto::Json::array({1009}));
  clock_.advance(1s);
  ASSERT_TRUE(reach(LinkState::ready));
  EXPECT_EQ(count<proto::ServerMsgNew>(), 1u);
}

// Every reconnect says why, in one line of its attempt: the server closing the socket after
// ready, with a close frame or without, the pong deadline, a text frame that is not UTF-8 (which
// the app closes with 1007), and a frame over the limit (closed with 1009, which the server sees).
TEST_F(FakeLink, EveryReconnectSaysWhyOnce) {
  struct Case {
    const char* what;
    std::function<void()> cause;
    std::vector<std::pair<base::LogLevel, QString>> logged;
    // Empty where no close code is checked.
    std::optional<int> serverSees;
  };
  const std::vector<Case> cases{
      {"server closes", [this] { server_.control("drop", {{"close", true}}); },
       {{base::LogLevel::info, "socket closed by the server: 1001"}}, 1001},
      {"connection lost", [this] { server_.control("drop"); },
       {{base::LogLevel::info, "socket error: RemoteHostClosedError"}}, std::nullopt},
      {"pong deadline",
       [this] {
         // The ping goes out at 15 s and its deadline passes at 30 s. A failed ASSERT in here
         // leaves only this lambda, and the checks in the loop still run.
         server_.control("config", {{"auto_pong", false}});
         clock_.advance(15s);
         ASSERT_TRUE(pinged(1));
         clock_.advance(15s);
       },
       {{base::LogLevel::info, "socket error: PongTimeout"}}, std::nullopt},
      {"not UTF-8",
       [this] {
         // {"t":"pong","d":{"id":"\xff"}}
         server_.control("inject", {{"text_bytes", "eyJ0IjoicG9uZyIsImQiOnsiaWQiOiL/In19"}});
       },
       {{base::LogLevel::info, "socket error: InvalidUtf8"}}, 1007},
      {"40 MB frame",
       [this] { server_.control("burst", {{"count", 1}, {"content_size", 40 * 1000 * 1000}}); },
       {{base::LogLevel::info, "socket error: MessageTooBig"}}, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new link on the same server, so nothing of the previous link's retry wait
    // carries over.
    openAsDemo();
    ASSERT_TRUE(reach(LinkState::ready));
    // Both resets come after ready and before the cause, so the pings, close codes and log lines
    // below belong to this case alone.
    server_.control("reset_counters");
    logs_.clear();
    c.cause();
    ASSERT_TRUE(reach(LinkState::waiting, 30000));
    // A second line about the same drop would come in during this wait. The clock stands still, so
    // the retry cannot start and add lines of its own.
    settle(200);
    EXPECT_EQ(logs_, c.logged);
    if (c.serverSees) {
      ASSERT_TRUE(waitUntil([&] { return !server_.control("counters")["close_codes"].empty(); }, 30000));
      EXPECT_EQ(server_.control("counters")["close_codes"], proto::Json::array({*c.serverSees}));
    }
    // Undoes the pong deadline case; otherwise later links on this server would get no pongs.
    server_.control("config", {{"auto_pong", true}});
    // The old link is closed before the next round replaces it.
    finish(link_->close());
  }
}

// A refused connection is named by its cause.
TEST_F(FakeLink, ARefusedConnectionIsNamedByItsCause) {
  // Listening for a moment obtains a free port from the system. Once closed, nothing listens on it
  // and a connection there is refused.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  link_ = std::make_unique<OrvelConnection>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)),
                                            server_.token(), clock_);
  [[maybe_unused]] auto started = link_->start();
  ASSERT_TRUE(reach(LinkState::waiting));
  EXPECT_EQ(logs_, (std::vector<std::pair<base::LogLevel, QString>>{
                       {base::LogLevel::info, "connect failed: ConnectionRefusedError"}}));
}

TEST_F(FakeLink, TheUpgradeCarriesTheTokenAndVersion) {
  const QString token = server_.token();
  open(token);
  ASSERT_TRUE(reach(LinkState::ready));
  const auto upgrade = server_.control("counters")["upgrades"].back();
  EXPECT_EQ(upgrade["path"], "/ws");
  // A literal, so it has to change together with the version the link sends.
  EXPECT_EQ(upgrade["headers"]["x-orvel-version"], "0.188.0");
  EXPECT_EQ(upgrade["headers"]["authorization"], "Bearer " + token.toStdString());
}

// One run on the real clock: a drop is followed by a reconnect about a second later.
TEST_F(RealLink, ReconnectsAboutOneSecondAfterADrop) {
  openAsDemo();
  ASSERT_TRUE(reach(LinkState::ready));
  QElapsedTimer sinceDrop;
  qint64 waitingAt = -1;
  qint64 retryAt = -1;
  // The first connecting state is already past when this listener is attached. The check on
  // waitingAt also makes sure that only a connecting state after the drop counts as the retry.
  QObject::connect(link_.get(), &OrvelConnection::changed, [&] {
    if (link_->state() == LinkState::waiting) waitingAt = sinceDrop.elapsed();
    if (link_->state() == LinkState::connecting && waitingAt >= 0) retryAt = sinceDrop.elapsed();
  });
  // Started before the drop because control() runs the event loop, so the link may be waiting
  // before that call returns.
  sinceDrop.start();
  server_.control("drop");
  ASSERT_TRUE(waitUntil([&] { return retryAt >= 0; }, 8000));
  // The retry is due 1000 ms after waiting began. The range allows 100 ms less and five seconds
  // more.
  EXPECT_GE(retryAt - waitingAt, 900);
  EXPECT_LE(retryAt - waitingAt, 6000);
  ASSERT_TRUE(reach(LinkState::ready));
  EXPECT_TRUE(waitUntil([&] { return readyAgain_ == 1; }));
  [[maybe_unused]] auto closing = link_->close();
  EXPECT_EQ(link_->state(), LinkState::closed);
}

}  // namespace
}  // namespace orvel::net
