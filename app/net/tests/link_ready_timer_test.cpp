// The link's ready timer against a socket that hands over the frames that came with the open as
// soon as the link listens: a ready among them is the link's ready, on the fake clock.

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/net/orvel_connection.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady =
    R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"demo"},"channels":[],"online":[]}})";

// Delivers its early frames inside listen(), as the socket contract allows.
class EarlySocket final : public WsSocket {
 public:
  explicit EarlySocket(std::vector<QString> early, bool endAfter = false)
      : early_(std::move(early)), endAfter_(endAfter) {}
  void listen(Listener listener) override {
    for (const auto& text : early_) listener.text(text);
    if (endAfter_) listener.done(1000);
  }
  void cancel() override {}
  void send(const QString&) override {}
  QCoro::Task<> close() override { co_return; }

 private:
  std::vector<QString> early_;
  bool endAfter_;
};

class ReadyTimer : public ::testing::Test {
 protected:
  ReadyTimer() {
    testing::app();
    subscription_ = log::subscribeRecords([this](const log::LogRecord& record) {
      if (record.logger == "net.ws") lines_.push_back(record.message);
    });
  }
  ~ReadyTimer() override { log::unsubscribeRecords(subscription_); }

  std::unique_ptr<OrvelConnection> link(std::vector<QString> early, bool endAfter = false) {
    auto made = std::make_unique<OrvelConnection>(
        QUrl("http://127.0.0.1:1"), QStringLiteral("t"), clock_,
        [this, early, endAfter](QUrl, WsHeaders) -> QCoro::Task<std::unique_ptr<WsSocket>> {
          ++connects_;
          co_return std::make_unique<EarlySocket>(early, endAfter);
        });
    [[maybe_unused]] auto started = made->start();
    return made;
  }

  platform::FakeClock clock_;
  int connects_ = 0;
  int subscription_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ReadyTimer, AReadyDeliveredInsideListenKeepsTheLinkUp) {
  const auto up = link({QStringLiteral(R"({"t":"pong","d":{"id":1}})"), kReady});
  // On a slow machine the first frame can use up the turn's slice, and the ready waits for the
  // next turn of the event loop.
  ASSERT_TRUE(testing::waitUntil([&] { return up->state() == LinkState::ready; }, 5000));
  for (int i = 0; i < 6; ++i) clock_.advance(10s);
  EXPECT_EQ(up->state(), LinkState::ready);
  EXPECT_EQ(connects_, 1);
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(ReadyTimer, ASocketThatEndsInsideListenLeavesOnlyTheRetryTimer) {
  const auto down = link({}, /*endAfter=*/true);
  ASSERT_EQ(down->state(), LinkState::waiting);
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  clock_.advance(999ms);
  EXPECT_EQ(connects_, 1);
  clock_.advance(1ms);
  EXPECT_EQ(connects_, 2);
  // Each attempt's end says why, once.
  EXPECT_EQ(lines_, std::vector<std::string>(2, "socket closed by the server: 1000"));
}

TEST_F(ReadyTimer, WithoutAReadyTheTimerStillRuns) {
  const auto quiet = link({QStringLiteral(R"({"t":"pong","d":{"id":1}})")});
  ASSERT_EQ(quiet->state(), LinkState::connecting);
  clock_.advance(9999ms);
  EXPECT_EQ(quiet->state(), LinkState::connecting);
  clock_.advance(1ms);
  EXPECT_EQ(quiet->state(), LinkState::waiting);
  EXPECT_EQ(lines_, std::vector<std::string>{"no ready within 10 s, retrying"});
}

}  // namespace
}  // namespace orvel::net
