// The controller's notices, presence, books and reports against the stand-in, with its scripted
// users as the other people and a private session bus with a recording notification service.
// The controller runs on the fake clock; the link's pings are answered in real time while the
// clock moves on in small steps.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/controller/app_controller.hpp"
#include "app/controller/tests/controller_stores.hpp"
#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/tests/notification_service.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono_literals;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;

// Polls until the task has finished or ms of real time are up. True means finished, not succeeded,
// so callers check the error or the state themselves. It never moves the fake clock: a task that
// waits for fake time needs pass() before it comes here.
bool done(QCoro::Task<>&& task, int ms = 20000) {
  return waitUntil([&] { return task.isReady(); }, ms);
}

class AppNotices : public testing::ControllerStores {
 protected:
  // The log subscription comes first so that no record of the controller is missed, and the
  // notifier and idle source are set before start(). ASSERT macros cannot be used in a
  // constructor, so a failed step is recorded and the test body still runs.
  AppNotices() {
    // Keeps the "app" logger only, each record as level, space, message, for example "INFO mention
    // notice: bob general".
    logSub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "app")
        logged_.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
    controller_ = std::make_unique<AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    controller_->setNotifier(&notifier_);
    controller_->setIdleSource(idle_);
    controller_->onNotificationClick = [this] { ++shown_; };
    server_.control("act", {{"username", "bob"}});
    server_.control("act", {{"username", "carol"}});
    EXPECT_TRUE(done(controller_->start()));
    EXPECT_TRUE(done(controller_->login(server_.url().toString(), "demo", "demo", false, "")));
    // A ready link is not enough, since the tests read the world and its own user. The null check
    // has to stand first because connection() is dereferenced right after it.
    EXPECT_TRUE(waitUntil([&] {
      return controller_->connection() &&
             controller_->connection()->state() == net::LinkState::ready &&
             controller_->worldModel().world()->me.has_value();
    }));
    controller_->setWindowFocused(false);
  }
  // The shutdown is awaited while all members still exist. Unsubscribing comes last so that
  // records written on the way down are still kept, but it must happen here: logged_ is destroyed
  // before controller_, and the callback writes to it.
  ~AppNotices() override {
    done(controller_->shutdown());
    testing::settleCalls(notifier_);
    log::unsubscribeRecords(logSub_);
  }

  // Compares the whole line, level included; part of a message does not match. The lines pile up
  // from the constructor on and are not cleared between the steps of a test.
  bool logged(const std::string& line) const {
    return std::find(logged_.begin(), logged_.end(), line) != logged_.end();
  }
  Json act(const std::string& user, Json frame) {
    return server_.control("act", {{"username", user}, {"frame", std::move(frame)}});
  }
  // Asking also empties bob's list, so a second call returns only what came since the first.
  // Callers that poll must collect the results. User 1 is the demo user this fixture logs in.
  std::vector<std::string> statusesSeenByBob() {
    std::vector<std::string> out;
    const auto answer = server_.control("act", {{"username", "bob"}});
    for (const auto& f : answer["received"]) {
      if (f["t"] == "status" && f["d"]["user"] == 1) out.push_back(f["d"]["status"]);
    }
    return out;
  }
  // Moves the fake clock in 1 s steps, letting the link answer its pings in between.
  void pass(platform::Millis span) {
    // A span of 2500 ms gives steps of 1 s, 1 s and 500 ms, so the clock never passes the target.
    // The wait on a condition that is always false is a plain pause of 2 ms real time. A zero span
    // does nothing.
    for (platform::Millis gone{0}; gone < span; gone += 1s) {
      clock_.advance(std::min<platform::Millis>(1s, span - gone));
      waitUntil([] { return false; }, 2);
    }
  }
  // Counts from the start of this test's own server and includes requests it answered with an
  // error. Method and path must match exactly.
  int requests(const std::string& method, const std::string& path) {
    int n = 0;
    const auto counters = server_.control("counters");
    for (const auto& r : counters["requests"]) n += r["method"] == method && r["path"] == path;
    return n;
  }

  StandIn server_;
  platform::FakeClock clock_;
  testing::PrivateBus bus_;
  testing::NotificationService service_{bus_.connect("service")};
  // Declared before controller_, which holds a plain pointer to it and so has to be destroyed
  // first.
  platform::DesktopNotifier notifier_{bus_.connect("app")};
  // Measures the time without input on the fake clock, so pass() alone can make the user idle.
  std::shared_ptr<platform::AppInputIdle> idle_ = std::make_shared<platform::AppInputIdle>(clock_);
  std::unique_ptr<AppController> controller_;
  std::vector<std::string> logged_;
  int logSub_ = 0;
  int shown_ = 0;
};

TEST_F(AppNotices, AMentionWhileUnfocusedIsShownAndDoNotDisturbNamesTheGate) {
  std::vector<qint64> opened;
  QObject::connect(controller_.get(), &AppController::openRequest,
                   [&](qint64 id) { opened.push_back(id); });
  act("bob", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "@demo your turn"}}}});
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 1; }));
  EXPECT_EQ(service_.shown[0].title, "bob mentioned you in #general");
  EXPECT_EQ(service_.shown[0].body, "@demo your turn");
  // The notice's identifier is made of the channel and the message id, so the id is read from the
  // world's newest message in channel 1.
  const auto id = controller_->worldModel().world()->logs.find(1)->messages.back().id;
  EXPECT_EQ(service_.shown[0].identifier(), QString("mention-1-%1").arg(id));
  EXPECT_TRUE(logged("INFO mention notice: bob general"));
  // One click has two effects: the callback counted in shown_, and openRequest with the channel
  // the mention was in.
  service_.click(service_.shown[0].id);
  ASSERT_TRUE(waitUntil([&] { return shown_ == 1; }));
  EXPECT_EQ(opened, std::vector<qint64>{1});

  controller_->setDnd(true);
  act("bob", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "@demo still there?"}}}});
  // The log line proves that the second mention was handled. Without waiting for it, the unchanged
  // count below could just mean that the message had not arrived yet.
  ASSERT_TRUE(waitUntil([&] { return logged("INFO mention notice dropped: do not disturb"); }));
  EXPECT_EQ(service_.shown.size(), 1u);
}

TEST_F(AppNotices, VoiceJoinsNoticesWithTheirCooldowns) {
  const Json join{{"t", "voice_join"}, {"d", {{"channel_id", 3}, {"livekit", true}}}};
  pass(31s);  // past the connect's fresh window
  act("carol", join);
  // Carol's notice is awaited before bob joins, which fixes the order and makes her the one named
  // in his body text.
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 1; }));
  act("bob", join);
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 2; }));
  EXPECT_EQ(service_.shown[1].title, "bob joined Lounge");
  EXPECT_EQ(service_.shown[1].body, "with carol");
  // 3 is the channel and 2 the running number of the notice, not a user.
  EXPECT_EQ(service_.shown[1].identifier(), "voice-3-2");
  act("bob", {{"t", "voice_leave"}});
  // The cooldown runs from bob's last notice, not from his leaving: 59 s later he stays quiet, and
  // one more second makes the full 60. The quiet join in between does not start it anew.
  pass(59s);
  act("bob", join);
  // A notice that must not come cannot be awaited, so a wrong one gets 200 ms of real time to show
  // up.
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(service_.shown.size(), 2u);
  act("bob", {{"t", "voice_leave"}});
  pass(1s);
  act("bob", join);
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 3; }));
  EXPECT_TRUE(logged("INFO voice notice: joined bob Lounge"));
}

TEST_F(AppNotices, TenMinutesWithoutInputSendAwayAndDoNotDisturbSendsDnd) {
  // Throws away what bob received during the login, so the lists below hold only new frames.
  statusesSeenByBob();
  // 9 min 50 s and then 10 s make exactly ten minutes; the fake clock has not moved before this.
  pass(9min + 50s);
  EXPECT_TRUE(statusesSeenByBob().empty());
  pass(10s);
  std::vector<std::string> seen;
  ASSERT_TRUE(waitUntil([&] {
    // Each poll empties bob's list, so the results are added up. The comparison below then also
    // catches a second status frame seen in the same poll.
    for (auto& s : statusesSeenByBob()) seen.push_back(s);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"away"});
  EXPECT_EQ(controller_->myStatus(), proto::UserStatus::away);

  // No time passes here: do not disturb replaces away at once, although there is still no input.
  controller_->setDnd(true);
  seen.clear();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& s : statusesSeenByBob()) seen.push_back(s);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"dnd"});
}

TEST_F(AppNotices, AStatusRetriedAfterTooManyUpdatesShowsInTheWorldAndALogoutDropsIt) {
  const auto failOnce = [&] {
    server_.control("fault", {{"method", "PUT"},
                              {"path", "/profile"},
                              {"once", true},
                              {"status", 429},
                              {"content_type", "application/json"},
                              {"body", R"({"error":"too_many_updates","message":"Not now."})"}});
  };
  failOnce();
  // The task is kept and not awaited, because it cannot finish until the fake clock reaches the
  // retry.
  auto change = controller_->profileEditor().setStatus("on a break");
  ASSERT_TRUE(waitUntil([&] { return requests("PUT", "/profile") == 1; }));
  // The server counts the request before the editor has its answer. This pause lets the 429 arrive
  // and the retry's wait begin; otherwise the seconds below would be measured from too early.
  waitUntil([] { return false; }, 50);
  // The retry is due after more than 2 s and at most 3 s: still one request here, two after the
  // next second.
  pass(2s);
  EXPECT_EQ(requests("PUT", "/profile"), 1);
  pass(1s);
  ASSERT_TRUE(done(std::move(change)));
  EXPECT_EQ(requests("PUT", "/profile"), 2);
  EXPECT_EQ(controller_->profileEditor().error(), std::nullopt);
  EXPECT_EQ(controller_->worldModel().world()->myProfile()->status, "on a break");

  failOnce();
  auto dropped = controller_->profileEditor().setStatus("left behind");
  ASSERT_TRUE(waitUntil([&] { return requests("PUT", "/profile") == 3; }));
  waitUntil([] { return false; }, 50);
  ASSERT_TRUE(done(controller_->logout()));
  // As long as the retry took above, so a retry that outlived the logout would be sent now. The
  // task must still come to an end rather than hang.
  pass(3s);
  ASSERT_TRUE(done(std::move(dropped)));
  EXPECT_EQ(requests("PUT", "/profile"), 3);
  EXPECT_FALSE(controller_->profileEditor().busy());
}

TEST_F(AppNotices, FeedbackInvitesAndAHealthReportOnceADay) {
  auto& feedback = controller_->feedbackBook();
  bool sent = false;
  // send() yields a bool while done() takes a task without a result, so this small coroutine
  // stores it in sent. The book and the flag are parameters because captures would live in the
  // lambda object, not in the coroutine's frame.
  ASSERT_TRUE(done([](controller::FeedbackBook& book, bool& out) -> QCoro::Task<> {
    out = co_await book.send(proto::FeedbackKind::feature, "Dark tray icon\nPlease.");
  }(feedback, sent)));
  EXPECT_TRUE(sent);
  ASSERT_TRUE(done(feedback.vote(feedback.items().front().id)));
  EXPECT_TRUE(feedback.items().front().voted);
  EXPECT_EQ(server_.control("state")["feedback"][0]["votes"], 1);

  auto& invites = controller_->inviteBook();
  ASSERT_TRUE(done(invites.load()));
  while (invites.invites().size() < 5) ASSERT_TRUE(done(invites.mint()));
  // Taken once the book is full, since the number of links made by the loop depends on how many
  // the server already held. An equal count afterwards shows that the refusal sent no request.
  const int minted = requests("POST", "/invites");
  ASSERT_TRUE(done(invites.mint()));
  EXPECT_EQ(invites.error(), "You have 5 unused links. Send one before making another.");
  EXPECT_EQ(requests("POST", "/invites"), minted);

  const controller::HealthOutcome outcome{.finding = "micSilent",
                                     .subjectLabel = "USB mic",
                                     .subjectId = "dev1",
                                     .ended = "recovered",
                                     .lasted = 42s};
  // Both calls have the same finding and subject, hence the same key "micSilent|dev1", and the
  // second is held back.
  controller_->reports().sendHealthReport(outcome);
  controller_->reports().sendHealthReport(outcome);
  ASSERT_TRUE(waitUntil([&] { return logged("INFO health report held back: micSilent (limit)"); }));
  ASSERT_TRUE(waitUntil([&] { return server_.control("state")["reports"].size() == 1; }));
  EXPECT_TRUE(controller_->settings().healthReported.contains("micSilent|dev1"));
  // The voice session's findings take the same way, under the same limits.
  ASSERT_TRUE(controller_->voice() && controller_->voice()->onHealthReport);
  // Calls the hook the controller installed on the voice session. The finding and subject are new,
  // so the report above does not use up their limit.
  controller_->voice()->onHealthReport(controller::HealthOutcome{.finding = "micMuted", .subjectId = "dev2"},
                                       "audio-health");
  controller_->voice()->onHealthReport(controller::HealthOutcome{.finding = "micMuted", .subjectId = "dev2"},
                                       "audio-health");
  ASSERT_TRUE(waitUntil([&] { return logged("INFO health report held back: micMuted (limit)"); }));
  ASSERT_TRUE(waitUntil([&] { return server_.control("state")["reports"].size() == 2; }));
  EXPECT_EQ(server_.control("state")["reports"][1]["context"], "audio-health");

  // Logged out, the books are empty and a report touches nothing.
  ASSERT_TRUE(done(controller_->logout()));
  EXPECT_TRUE(invites.invites().empty());
  EXPECT_TRUE(feedback.items().empty());
  // This finding was not reported before, so the daily limit cannot be what keeps it from being
  // sent.
  controller_->reports().sendHealthReport(controller::HealthOutcome{.finding = "other"});
  waitUntil([] { return false; }, 100);
  EXPECT_EQ(server_.control("state")["reports"].size(), 2u);
}

TEST_F(AppNotices, ARefusedAdministrationShowsTheServersSentence) {
  std::vector<QString> problems;
  QObject::connect(&controller_->admin(), &controller::AdminController::problem,
                   [&](const QString& text) { problems.push_back(text); });
  // The refusal comes back through the problem signal, so the slot is connected before the call.
  controller_->admin().kick(3);  // bob is in no voice channel, or we are no admin
  ASSERT_TRUE(waitUntil([&] { return !problems.empty(); }));
  EXPECT_FALSE(problems[0].isEmpty());
  EXPECT_EQ(controller_->myVoiceChannel(), std::nullopt);
}

}  // namespace
}  // namespace orvel::controller
