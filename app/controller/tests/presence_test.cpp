/*
 * Checks how idle time, do not disturb and the running game become the status and activity frames
 * sent to the server. PresenceTest gives Presence a host whose callbacks read the fixture's fields
 * and store each sent frame in sent_. A test calls onReady first, which sends the status and
 * starts the timers; advancing the fake clock then runs the checks and samples, and the frames are
 * compared in order. myStatusOf and ActivityReporter are also tested by themselves, with plain
 * values and times.
 */
#include "app/controller/presence.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/testing/run_task.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono_literals;
using proto::UserStatus;

// Ten minutes exactly already counts as away. An unknown idle time gives online, a call or being
// busy overrules idleness, and do not disturb wins even with no idle time at all.
TEST(MyStatus, AwayAfterTenIdleMinutesUnlessBusyOrInACall) {
  struct Case {
    bool dnd;
    std::optional<platform::Millis> idle;
    bool inCall, busy;
    state::UserStatus want;
  };
  const std::vector<Case> cases{
      {false, 9min + 59s, false, false, state::UserStatus::online},
      {false, 10min, false, false, state::UserStatus::away},
      {false, 10min, true, false, state::UserStatus::online},
      {false, 10min, false, true, state::UserStatus::online},
      {false, std::nullopt, false, false, state::UserStatus::online},
      {true, 0min, false, false, state::UserStatus::dnd},
  };
  for (const auto& c : cases) EXPECT_EQ(myStatusOf(c.dnd, c.idle, c.inCall, c.busy), c.want);
}

class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() {
    testing::app();
    state::World w;
    w.me = proto::User{1, "me"};
    w.statusesSupported = true;
    w.activitiesSupported = true;
    world_ = std::make_shared<const state::World>(std::move(w));
  }

  // withSampler matters only in the call that builds the object. A test that starts with
  // presence(false) has no sampler for good, though its later calls use the default.
  Presence& presence(bool withSampler = true) {
    if (!presence_) {
      PresenceHost host;
      host.world = [this] { return world_; };
      host.linkReady = [this] { return ready_; };
      host.send = [this](const proto::ClientMsg& m) { sent_.push_back(m); };
      host.inCall = [] { return false; };
      host.dnd = [this] { return dnd_; };
      host.changed = [] {};
      host.idle = &idle_;
      if (withSampler) {
        // Counts a sample even when it fails. The coroutine awaits nothing, so it is finished when
        // the call returns; an exception is kept in the task and thrown where that is awaited.
        host.sample = [this]() -> QCoro::Task<std::optional<std::string>> {
          ++samples_;
          if (fail_) throw std::runtime_error("sampler gone");
          co_return game_;
        };
      }
      presence_.emplace(std::move(host), clock_, share_);
    }
    return *presence_;
  }

  // Lists the statuses sent since the test began, in wire form; nothing is cleared between steps,
  // so the expected lists grow.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      if (const auto* s = std::get_if<proto::ClientStatus>(&m))
        out.push_back(proto::WireValue<state::UserStatus>::write(s->status).get<std::string>());
    }
    return out;
  }
  // A frame without a name, which clears the activity, is shown as "-".
  std::vector<std::string> activities() const {
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      if (const auto* a = std::get_if<proto::ClientActivity>(&m))
        out.push_back(a->name.value_or("-"));
    }
    return out;
  }

  platform::FakeClock clock_;
  platform::AppInputIdle idle_{clock_};
  state::Snapshot world_;
  bool ready_ = true;
  bool dnd_ = false;
  bool share_ = true;
  bool fail_ = false;
  int samples_ = 0;
  std::optional<std::string> game_;
  std::vector<proto::ClientMsg> sent_;
  std::optional<Presence> presence_;
};

// Away comes at 9 min 55 s + 5 s = 10 min. inputSeen checks at once: online is sent without the
// clock moving.
TEST_F(PresenceTest, TenMinutesWithoutInputSendsAwayOnceAndInputBringsOnlineBack) {
  presence(false).onReady(false, true);
  EXPECT_EQ(statuses(), std::vector<std::string>{"online"});
  clock_.advance(9min + 55s);
  EXPECT_EQ(statuses().size(), 1u);
  clock_.advance(5s);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"online", "away"}));
  clock_.advance(1min);
  EXPECT_EQ(statuses().size(), 2u);  // the same status sends nothing
  idle_.noteInput();
  presence().inputSeen();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"online", "away", "online"}));
  // A new ready sends the status afresh.
  presence().onReady(false, true);
  EXPECT_EQ(statuses().size(), 4u);
}

TEST_F(PresenceTest, DoNotDisturbIsSentAtOnceAndStatusesNeedTheFeatureAndTheLink) {
  presence(false).onReady(false, true);
  dnd_ = true;
  presence().checkStatus();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"online", "dnd"}));
  presence().onLinkLost();
  EXPECT_FALSE(presence().checking());
  ready_ = false;
  dnd_ = false;
  // With the link down nothing is sent, but myStatus still follows the fields and goes back from
  // dnd to online.
  presence().checkStatus();
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(presence().myStatus(), state::UserStatus::online);
  // A ready without a statuses list starts no status timer.
  ready_ = true;
  presence().onReady(false, false);
  EXPECT_FALSE(presence().checking());
}

// Samples run at 0 s and 10 s after the ready and both fail. The first failure is a warning, the
// repeat only a FINE line, so a source that keeps failing does not fill the log.
TEST_F(PresenceTest, AnActivitySourceKeepsOnlineUntilItsFirstSample) {
  fail_ = true;  // the first sample fails: counts as no game
  std::vector<std::string> lines;
  // The FINE line would not be recorded at a higher level. The level belongs to the logger and not
  // to this test, so it is set back below.
  log::Logger("activity").setLevel(base::LogLevel::debug);
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "activity")
      lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
  });
  clock_.advance(20min);
  presence().onReady(false, true);  // samples once at once; the failure completes it
  EXPECT_EQ(statuses(), (std::vector<std::string>{"away"}));
  clock_.advance(10s);
  log::unsubscribeRecords(sub);
  log::Logger("activity").setLevel(std::nullopt);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"WARNING activity sample failed: runtime_error sampler gone",
                                      "FINE activity sample failed: runtime_error sampler gone"}));
  fail_ = false;
  game_ = "Factorio";  // a running game keeps me online
  clock_.advance(10s);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"away", "online"}));
  EXPECT_TRUE(activities().empty());  // this ready had no activities list
}

// D is sent 9.5 s after A, while C at 9 s was still too early. B and C are dropped, not queued:
// the name at the time of sending is what counts.
TEST_F(PresenceTest, AChangedGameWaitsForTheGapAndIntermediateNamesAreSkipped) {
  ActivityReporter reporter(true);
  reporter.connected(true);
  EXPECT_EQ(reporter.sampled("A", 0ms), proto::ClientActivity{"A"});
  EXPECT_EQ(reporter.sampled("A", 1s), std::nullopt);
  EXPECT_EQ(reporter.sampled("B", 5s), std::nullopt);
  EXPECT_EQ(reporter.sampled("C", 9s), std::nullopt);
  EXPECT_EQ(reporter.sampled("D", 9500ms), proto::ClientActivity{"D"});
  // Sharing off after a report clears it once; with nothing reported it sends nothing.
  EXPECT_EQ(reporter.setEnabled(false, 10s), proto::ClientActivity{});
  // The clearing frame above went out only 0.5 s after D, so it does not wait for the gap. This
  // second call finds nothing left to clear.
  EXPECT_EQ(reporter.setEnabled(false, 11s), std::nullopt);
  EXPECT_EQ(reporter.sampled("E", 30s), std::nullopt);
  // Without an activities list nothing is reported.
  ActivityReporter unsupported(true);
  unsupported.connected(false);
  EXPECT_EQ(unsupported.sampled("A", 0ms), std::nullopt);
}

// A game also keeps me online, so sampling is needed even where activities can't be sent.
TEST_F(PresenceTest, WithoutActivitiesSamplingStillRunsForTheStatus) {
  state::World w = *world_;
  w.activitiesSupported = false;
  world_ = std::make_shared<const state::World>(std::move(w));
  game_ = "Doom";
  presence().onReady(false, true);
  EXPECT_TRUE(presence().sampling());
  clock_.advance(30s);
  // One sample at the ready and one at 10, 20 and 30 s make four; after the link is lost the count
  // stays there.
  EXPECT_EQ(samples_, 4);
  EXPECT_TRUE(activities().empty());
  presence().onLinkLost();
  EXPECT_FALSE(presence().sampling());
  clock_.advance(30s);
  EXPECT_EQ(samples_, 4);
}

// The second switch-off sends nothing, as the first has already cleared the report.
TEST_F(PresenceTest, SharingOffAfterAReportSendsOneClearingFrame) {
  game_ = "Doom";
  presence().onReady(true, true);
  EXPECT_EQ(activities(), std::vector<std::string>{"Doom"});
  EXPECT_EQ(presence().myActivity(), "Doom");
  presence().setShareActivity(false);
  presence().setShareActivity(false);
  EXPECT_EQ(activities(), (std::vector<std::string>{"Doom", "-"}));
}

}  // namespace
}  // namespace orvel::controller
