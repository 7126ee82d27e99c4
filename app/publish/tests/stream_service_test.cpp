// The stream service with its publisher as a real process: consent from the app's asker, the
// publisher's ready call, the lines both ways, a publisher that never gets ready, and one that
// goes away while live.

#include "app/stream/stream_service.hpp"

#include <gtest/gtest.h>

#include "app/stream/tests/stream_test_support.hpp"
#include "proto/json_text.hpp"

namespace orvel::stream {
namespace {

using namespace std::chrono_literals;
using testing::waitFor;

// Runs the service with a real child process but a fake clock, so its time limits pass only when a
// test advances them. Lines from the child are collected, and gone counts how often the service
// reports that the process went away by itself.
struct ServiceRig {
  ServiceRig(std::filesystem::path exe, std::vector<std::string> args, bool allow = true) {
    testing::ensureApp();
    service = std::make_shared<LocalStreamService>(
        std::move(exe), std::move(args), [allow]() -> QCoro::Task<bool> { co_return allow; },
        clock);
    service->setHandler(
        {.line = [this](const std::string& l) { lines.push_back(l); }, .gone = [this] { ++gone; }});
  }
  // A publisher that ignores the end of its input is killed 3 s of this clock later.
  ~ServiceRig() {
    // Each poll moves the clock on by a second, so the kill limit is passed after a few polls; the
    // 5000 bounds the wait in real milliseconds.
    waitFor(
        [this] {
          clock.advance(1s);
          return runningHelpers() == 0;
        },
        5000);
  }

  bool run(QCoro::Task<bool> task) {
    std::optional<bool> answer;
    // The task and the answer are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while the lambda object is gone once this statement ends. No answer in
    // time counts as false.
    [](QCoro::Task<bool> t, std::optional<bool>& a) -> QCoro::Task<> { a = co_await t; }(
                                                        std::move(task), answer);
    waitFor([&] { return answer.has_value(); }, 10000);
    return answer.value_or(false);
  }

  platform::FakeClock clock;
  std::shared_ptr<LocalStreamService> service;
  std::vector<std::string> lines;
  int gone = 0;
};

TEST(LocalStreamService, RelaysLinesWithTheRealPublisher) {
  ServiceRig rig(ORVEL_PUBLISH, {});
  EXPECT_TRUE(rig.run(rig.service->consent()));
  ASSERT_TRUE(rig.run(rig.service->start()));
  // A stop before any start ends the publisher at once, so the relay is tested without a room or a
  // screen.
  rig.service->line(R"({"t":"stop"})");
  ASSERT_TRUE(waitFor([&] { return !rig.lines.empty(); }));
  const auto ended = proto::parseJson(rig.lines.front());
  EXPECT_EQ(ended["t"], "state");
  EXPECT_EQ(ended["d"]["state"], "ended");
  orvel::testing::run(rig.service->stop());
  EXPECT_FALSE(rig.service->running());
  EXPECT_EQ(rig.gone, 0) << "a stop counted as the process going away";
}

TEST(LocalStreamService, ConsentAndStartAnswerNoWhenTheyShould) {
  {
    SCOPED_TRACE("consent refused");
    ServiceRig rig(ORVEL_PUBLISH, {}, false);
    EXPECT_FALSE(rig.run(rig.service->consent()));
  }
  {
    SCOPED_TRACE("a publisher that ends before it is ready");
    ServiceRig rig("/bin/sh", {"-c", "exit 0"});
    EXPECT_FALSE(rig.run(rig.service->start()));
    EXPECT_EQ(rig.gone, 0);
  }
  {
    SCOPED_TRACE("a publisher that never says ready");
    ServiceRig rig("/bin/sh", {"-c", "sleep 30"});
    // run() would block until the answer, but here the clock has to be advanced while start() is
    // still pending.
    std::optional<bool> answer;
    [](QCoro::Task<bool> t, std::optional<bool>& a) -> QCoro::Task<> { a = co_await t; }(
                                                        rig.service->start(), answer);
    // Gives start() time to launch the child and begin its wait, so that the advance counts
    // towards the ready limit.
    testing::settle(100);
    rig.clock.advance(LocalStreamService::kReadyLimit);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
  }
}

TEST(LocalStreamService, APublisherGoingAwayWhileLiveIsGone) {
  // The short sleep keeps the child alive past its ready call, so its exit falls after start() has
  // succeeded and counts as going away.
  ServiceRig rig("/bin/sh",
                 {"-c", R"(echo '{"method":"ready"}'; echo '{"method":"line"}'; sleep 0.3)"});
  ASSERT_TRUE(rig.run(rig.service->start()));
  ASSERT_TRUE(waitFor([&] { return rig.gone == 1; }));
  EXPECT_EQ(rig.lines, std::vector<std::string>{""}) << "a line without its argument is empty";
}

}  // namespace
}  // namespace orvel::stream
