// The controller in this process: login checks and sentences, the session's life, the frame
// dispatcher's order and the settings operations. Network cases talk to the stand-in.

#include "app/controller/app_controller.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "app/controller/tests/controller_stores.hpp"
#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/stream/probe_loader.hpp"
#include "app/stream/tests/stream_test_support.hpp"

namespace orvel::controller {
namespace {

using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;

// Runs the event loop until the task finished.
bool done(QCoro::Task<>&& task, int ms = 20000) {
  // False means the time limit passed first. The caller's task stays alive throughout, because it
  // is only bound by reference.
  return waitUntil([&] { return task.isReady(); }, ms);
}

// Builds a frame from JSON text through the protocol's own reader, so a malformed literal fails
// here and not in the controller.
proto::ServerMsg frame(const std::string& json) {
  return proto::readUnion<proto::ServerMsg>(Json::parse(json));
}

// The tests below lean on these ids: user 1 is me, user 2 is alice, and channel 1 is the only
// channel.
const char* kReady = R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"demo"},
  "channels":[{"id":1,"name":"general","kind":"text","position":0}],"online":[],
  "users":[{"id":1,"username":"demo"},{"id":2,"username":"alice"}]}})";

// The content is spliced in without escaping, so it must not hold quotes or backslashes. The
// author's name is "x" throughout; tests tell authors apart by id.
std::string msgNew(int id, int author, const std::string& content) {
  return R"({"t":"msg_new","d":{"id":)" + std::to_string(id) + R"(,"channel_id":1,"author_id":)" +
         std::to_string(author) + R"(,"author":"x","content":")" + content +
         R"(","created_at":1}})";
}

// Gives each test a fresh controller over the stores of the base class, and collects what tests
// check from outside: the log messages and the number of changed() signals.
class ControllerTest : public testing::ControllerStores {
 protected:
  ControllerTest() {
    // Lowered before the controller is built, so that its info and debug lines reach logged_ as
    // well.
    log::Logger::setRootLevel(base::LogLevel::debug);
    logSub_ =
        log::subscribeRecords([this](const log::LogRecord& r) { logged_.push_back(r.message); });
    controller_ = std::make_unique<AppController>(
        platform::Capabilities::current(), io_, http_, "test", sessions_, settingsStore_, nullptr,
        std::make_shared<orvel::voice::VoiceKit>(), clock_);
    QObject::connect(controller_.get(), &AppController::changed, [this] { ++notified_; });
  }
  // Unsubscribing in the destructor body matters: members die in reverse order, so logged_ is gone
  // before controller_, and a line logged while the controller is torn down would be appended to a
  // dead vector.
  ~ControllerTest() override { log::unsubscribeRecords(logSub_); }

  // Matches a whole message, not a part of one.
  bool loggedLine(const std::string& text) const {
    return std::find(logged_.begin(), logged_.end(), text) != logged_.end();
  }
  // Waits for the login to finish, whether it succeeded or not; the outcome is read from
  // loginError(), route() or session().
  void loginAndWait(const QString& server, const QString& user, const QString& password,
                    bool registering = false, const QString& invite = {}) {
    ASSERT_TRUE(done(controller_->login(server, user, password, registering, invite)));
  }

  // Declared before the controller, which holds on to it and must be destroyed first.
  platform::QtClock clock_;
  std::unique_ptr<AppController> controller_;
  std::vector<std::string> logged_;
  int logSub_ = 0;
  int notified_ = 0;
};

TEST(NormalizeServer, AddsHttpsAndDropsTrailingSlashes) {
  struct Case {
    QString in;
    std::optional<QString> out;
  };
  // A bare host gets https, a given http stays, and blanks and trailing slashes go while a path
  // such as /base is kept. Another scheme, a missing host and blank input give no address.
  const std::vector<Case> cases = {
      {"orvel.example", "https://orvel.example"},
      {"  http://10.0.0.2:8080///  ", "http://10.0.0.2:8080"},
      {"https://host/base/", "https://host/base"},
      {"ftp://host", std::nullopt},
      {"https://", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = AppController::normalizeServer(c.in);
    // Both sides are compared as optional text, so a refused address has to match nullopt and not
    // an empty string.
    EXPECT_EQ(url ? std::optional(url->toString()) : std::nullopt, c.out) << c.in.toStdString();
  }
}

TEST(StepScale, StepsOnTheGridWithinItsBounds) {
  EXPECT_DOUBLE_EQ(stepScale(0, 1.35), 1.0);
  // At the upper bound, step 30 + 1 = 31 is clamped back to 30, which is 1.5. The next line does
  // the same at the lower bound: 16 - 1 = 15 becomes 16, or 0.8.
  EXPECT_DOUBLE_EQ(stepScale(1, 1.5), 1.5);
  EXPECT_DOUBLE_EQ(stepScale(-1, 0.8), 0.8);
  EXPECT_DOUBLE_EQ(stepScale(1, 1.0), 1.05);
  // NaN counts as 1.0, so one step down is 19 / 20.
  EXPECT_DOUBLE_EQ(stepScale(-1, std::nan("")), 0.95);
}

TEST_F(ControllerTest, LoginChecksComeBeforeAnyRequest) {
  struct Case {
    QString server, user, password;
    bool registering;
    QString invite;
    QString error;
  };
  // No server runs in this test. The second case also lacks a username and a password, yet the
  // invite is asked for, so that check comes first when registering. The last case has its invite
  // and gets the registration wording for the empty password.
  const std::vector<Case> cases = {
      {"ftp://x", "a", "b", false, "", "That is not a server address."},
      {"host", "", "", true, "", "Enter the invite code or link a friend sent you."},
      {"host", "", "pw", false, "", "Enter your username and password."},
      {"host", "a", "", true, "CODE", "Choose a username and a password."},
  };
  for (const auto& c : cases) {
    loginAndWait(c.server, c.user, c.password, c.registering, c.invite);
    EXPECT_EQ(controller_->loginError(), c.error) << c.error.toStdString();
    EXPECT_FALSE(controller_->loggingIn());
  }
  // The last case left its error standing, which gives this call something to clear.
  controller_->clearLoginMessage();
  EXPECT_FALSE(controller_->loginError());
}

TEST_F(ControllerTest, UnreachableServerNamesHostAndPort) {
  // Nothing is expected to listen on this port, so the connection fails at once on the local
  // machine.
  loginAndWait("http://127.0.0.1:9", "demo", "demo");
  EXPECT_EQ(controller_->loginError(), "Cannot reach 127.0.0.1:9.");
  // start() was not called here, so the route is still the initial one; a failed login does not
  // move it.
  EXPECT_EQ(controller_->route(), AppRoute::starting);
}

TEST_F(ControllerTest, SecureStoreFailureKeepsTheUserOnLogin) {
  StandIn server;
  // The server would accept this login; only saving the session fails, which is enough to leave
  // the controller without one.
  secrets_.failWith(settings::SecureStoreError("NoBackendAvailable", "no keyring"));
  loginAndWait(server.url().toString(), "demo", "demo");
  EXPECT_EQ(controller_->loginError(), "Could not save the login on this computer.");
  // The log line carries the error's code and not its message, "no keyring".
  EXPECT_TRUE(loggedLine("session not saved: NoBackendAvailable"));
  EXPECT_FALSE(controller_->session());
}

TEST_F(ControllerTest, SessionLifeFromLoginToRejectionAndShutdown) {
  StandIn server;
  ASSERT_TRUE(done(controller_->start()));
  EXPECT_EQ(controller_->route(), AppRoute::login);
  // The extra slash is there to be removed: serverText() must show the normalised address
  // afterwards.
  loginAndWait(server.url().toString() + "/", "demo", "demo");
  ASSERT_EQ(controller_->route(), AppRoute::home);
  EXPECT_EQ(controller_->serverText(), server.url().toString());  // the session's server
  // login() finishes before the link is up, so the ready state is waited for separately.
  ASSERT_TRUE(waitUntil([&] {
    return controller_->connection() && controller_->connection()->state() == net::LinkState::ready;
  }));
  EXPECT_TRUE(controller_->api().has_value());
  EXPECT_EQ(controller_->session()->server, server.url());
  // The link turns ready before it hands on the ready frame, which reaches the neighbours later.
  auto* oldVoice = controller_->voice();
  EXPECT_TRUE(waitUntil(
      [&] { return oldVoice->framesSeen() > 0 && controller_->streams()->framesSeen() > 0; }));

  // Taken before the rejection, to show that it raises the epoch by exactly one. Coroutines such
  // as a profile change compare this number to notice that their session ended.
  const auto epoch = controller_->sessionEpoch();
  controller_->sessionRejected();
  EXPECT_EQ(controller_->route(), AppRoute::login);
  EXPECT_EQ(controller_->loginNotice(), "Please log in again.");
  EXPECT_EQ(controller_->sessionEpoch(), epoch + 1);
  EXPECT_FALSE(controller_->connection());
  EXPECT_FALSE(controller_->api());
  try {
    // api() reports a missing session as an empty optional, while this variant throws an error
    // that reads like a network failure, so callers need only one error path.
    controller_->apiOrOffline();
    ADD_FAILURE() << "no session must throw";
  } catch (const net::ApiException& e) {
    EXPECT_EQ(e, net::ApiException(0, "network", QStringLiteral("Logged out.")));
  }
  ASSERT_TRUE(waitUntil([&] { return secrets_.entries().contains("orvel.session"); }));
  // After the rejection the stored record keeps the username but has an empty token.
  const auto stored = finish(sessions_.load());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "demo");
  EXPECT_EQ(stored->token, "");

  // Without a link a message is dropped with a log line; it neither throws nor waits for the next
  // connection.
  controller_->send(proto::ClientMsgSend{.channelId = 1, .content = "hi"});
  EXPECT_TRUE(loggedLine("send dropped: no link"));

  // Twice: one run, and the second waits for it.
  auto first = controller_->shutdown();
  auto second = controller_->shutdown();
  EXPECT_TRUE(done(std::move(first)));
  EXPECT_TRUE(done(std::move(second)));
}

TEST_F(ControllerTest, AQuitEndsAProbeStillUnderWayAndItsHelper) {
  // The helper never answers and ignores its end of input: only the quit's end and the kill
  // stop it.
  stream::testing::FakeHelper helper("silent");
  int answers = 0;
  auto loader = std::make_shared<stream::ProbeLoader>(
      helper.launcher(clock_), clock_,
      [&answers](const std::optional<proto::Probe>&) { ++answers; });
  controller_->setProbeLoader(loader);
  // Kept and not awaited: the probe has to be still in flight when the quit begins.
  auto probing = loader->start();
  ASSERT_TRUE(loader->running());
  ASSERT_TRUE(done(controller_->shutdown()));
  // No wait is needed here, because shutdown() finishes only after the probe has ended.
  EXPECT_TRUE(probing.isReady());
  EXPECT_EQ(stream::runningHelpers(), 0);
  // An aborted probe reports nothing, not even an empty answer, and the single attempt below shows
  // that it was not started again.
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(loader->attempts(), 1);
}

TEST_F(ControllerTest, DispatcherCountsANewMessageOnceAndIgnoresMyTyping) {
  int alerts = 0;
  controller_->onAlert = [&] { ++alerts; };
  controller_->onServer(frame(kReady));
  controller_->onHistory(1, proto::HistoryResponse{}, false);
  // With the window unfocused the arriving messages are not taken as read, so they stay in the
  // count.
  controller_->unread().setFocused(false);

  controller_->onServer(frame(msgNew(10, 2, "hello")));
  // The same message id again: neither the count nor the alerts may grow.
  controller_->onServer(frame(msgNew(10, 2, "hello")));  // re-delivered
  EXPECT_EQ(controller_->unread().count(1), 1);
  EXPECT_EQ(alerts, 1);

  // The typing state counts in microseconds, so the clock's milliseconds are converted. The one
  // instant is reused below, so no typing entry can expire between the checks.
  const auto now = std::chrono::duration_cast<state::Micros>(clock_.now());
  // User 1 is me, so my own typing coming back from the server is not shown.
  controller_->onServer(frame(R"({"t":"typing","d":{"channel_id":1,"user":1}})"));
  EXPECT_TRUE(controller_->typing().typers(1, now).empty());
  controller_->onServer(frame(R"({"t":"typing","d":{"channel_id":1,"user":2}})"));
  EXPECT_EQ(controller_->typing().typers(1, now), std::vector<state::Id>{2});
  // Alice coming online must not end her typing; only her message does, further down.
  controller_->onServer(
      frame(R"({"t":"presence","d":{"user":{"id":2,"username":"alice"},"online":true}})"));
  EXPECT_EQ(controller_->typing().typers(1, now).size(), 1u);
  controller_->onServer(frame(msgNew(11, 2, "done")));  // a message ends its author's typing
  EXPECT_TRUE(controller_->typing().typers(1, now).empty());

  // A muted channel: a plain message counts but raises no alert; a mention does.
  controller_->settingsOps().setChannelMuted(1, true);
  // Alerts stand at 2 by now, one each for messages 10 and 11. This message leaves them there, and
  // the mention after it raises them to 3.
  controller_->onServer(frame(msgNew(12, 2, "plain")));
  EXPECT_EQ(alerts, 2);
  controller_->onServer(frame(msgNew(13, 2, "@demo look")));
  EXPECT_EQ(alerts, 3);

  std::vector<std::string> errors;
  QObject::connect(controller_.get(), &AppController::serverError,
                   [&](const proto::ServerError& e) { errors.push_back(e.code); });
  // An error frame is passed on as a signal with the server's code unchanged.
  controller_->onServer(frame(R"({"t":"error","d":{"code":"rate_limited","message":"Slow."}})"));
  EXPECT_EQ(errors, std::vector<std::string>{"rate_limited"});
}

TEST_F(ControllerTest, NewestHistoryPageCountsUnseenMessagesOfOthers) {
  controller_->onServer(frame(kReady));
  controller_->onHistory(1, proto::HistoryResponse{}, false);
  // Each message is built as a live frame, and only its "d" object goes into the page, so both
  // paths are fed the same record shape. Messages 20 and 21 are alice's, 22 is mine.
  auto page = proto::readValue<proto::HistoryResponse>(
      Json::parse(R"({"messages":[)" + Json::parse(msgNew(20, 2, "a"))["d"].dump() + "," +
                  Json::parse(msgNew(21, 2, "@demo b"))["d"].dump() + "," +
                  Json::parse(msgNew(22, 1, "mine"))["d"].dump() + R"(],"has_more":false})"));
  controller_->unread().setFocused(false);
  controller_->onHistory(1, page, false);
  // Two and not three, because my own message does not count; one of the two mentions me.
  EXPECT_EQ(controller_->unread().count(1), 2);
  EXPECT_EQ(controller_->unread().mentions(1), 1);
  // The same page again, this time flagged as older, leaves the count at 2.
  controller_->onHistory(1, page, true);  // older pages count nothing
  EXPECT_EQ(controller_->unread().count(1), 2);
}

TEST_F(ControllerTest, SettingsOperationsSkipWhatChangesNothing) {
  // Snaps to the nearest step of 0.05: 1.23 lies between 1.20 and 1.25 and is closer to the
  // latter.
  controller_->settingsOps().setUiScale(1.23);
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.25);
  // A setter that changes nothing must not emit changed(), which the counter shows.
  const int before = notified_;
  controller_->settingsOps().setUiScale(1.25);
  EXPECT_EQ(notified_, before);
  controller_->settingsOps().setUiScale(3.0);
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.5);
  // Already at the upper bound, so the step up has no effect, while direction 0 goes back to 1.0
  // from anywhere.
  controller_->settingsOps().stepUiScale(1);
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.5);
  controller_->settingsOps().stepUiScale(0);
  EXPECT_DOUBLE_EQ(controller_->settings().uiScale, 1.0);

  controller_->settingsOps().setChannelMuted(4, true);
  // The repeated mute returns before the log line, hence a single entry. The mute must also reach
  // the unread counter, not only the settings.
  controller_->settingsOps().setChannelMuted(4, true);
  EXPECT_EQ(std::count(logged_.begin(), logged_.end(), "channel 4 muted"), 1);
  EXPECT_TRUE(controller_->settingsOps().channelMuted(4));
  EXPECT_TRUE(controller_->unread().isMuted(4));

  controller_->settingsOps().setNickname(2, "Al");
  controller_->settingsOps().setNickname(2, "Al");
  // User 3 never had a nickname, so the removal changes nothing and logs nothing.
  controller_->settingsOps().setNickname(3, std::nullopt);
  EXPECT_EQ(std::count(logged_.begin(), logged_.end(), "nickname 2 set"), 1);
  EXPECT_FALSE(loggedLine("nickname 3 removed"));

  // Without the native audio-health access nothing can be undone, and the change stays listed.
  EXPECT_EQ(finish(controller_->settingsOps().undoWindowsChange(settings::WindowsChange{})),
            settings::UndoResult::failed);

  controller_->settingsOps().setMuteOnLock(true);
  controller_->settingsOps().setFlashTaskbar(false);
  // Saves are serialised with the newest record winning.
  // The file is read as it is: a second store in the folder would write to it itself.
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in(tmp_.path().toStdString() + "/settings.json");
    std::stringstream text;
    text << in.rdbuf();
    try {
      const auto s = settings::AppSettings::fromJson(Json::parse(text.str()));
      // The scale was set long before the two flags, so finding all three shows that the saved
      // record holds the earlier changes as well as the last ones.
      return s.muteOnLock && !s.flashTaskbar && s.uiScale == 1.0;
    } catch (...) {
      return false;
    }
  }));
}

// An entry that takes a while to write, so queued writes would overlap without the queue.
class SlowAutostart : public Autostart {
 public:
  explicit SlowAutostart(platform::Clock& clock) : clock_(clock) {}
  QCoro::Task<bool> enabled() override {
    // Reading fails along with writing, so after a failure the controller cannot learn the state.
    if (failing) throw std::runtime_error("no autostart folder");
    co_return on;
  }
  QCoro::Task<> set(bool value, bool inTray) override {
    calls.push_back(std::string(value ? "on" : "off") + (inTray ? "+tray" : ""));
    ++writing;
    // Once set it stays set, so an overlap is still visible after the writes have finished.
    overlapped = overlapped || writing > 1;
    // The suspension hands control back to the event loop, which gives a second write the chance
    // to start in between.
    co_await clock_.sleep(platform::Millis(20));
    // Lowered before the possible throw, so a failed write does not look like one still running.
    --writing;
    if (failing) throw std::runtime_error("no autostart folder");
    on = value;
  }
  QCoro::Task<bool> heal(bool inTray) override {
    calls.push_back(inTray ? "heal+tray" : "heal");
    // False says that the entry needed no rewriting.
    co_return false;
  }

  platform::Clock& clock_;
  std::vector<std::string> calls;
  bool on = false;
  bool failing = false;
  int writing = 0;
  bool overlapped = false;
};

TEST_F(ControllerTest, AutostartWritesRunInCallOrderAndWarnOnce) {
  auto autostart = std::make_shared<SlowAutostart>(clock_);
  controller_->settingsOps().setAutostart(autostart);
  EXPECT_FALSE(controller_->settingsOps().autostartOn());

  // Off with run-at-startup off: the setting only.
  ASSERT_TRUE(done(controller_->settingsOps().setStartInTray(false)));
  EXPECT_TRUE(autostart->calls.empty());

  // Both are started before either is waited for. The first is suspended in its 20 ms write when
  // the second draws its ticket, so without the queue the writes would overlap.
  auto first = controller_->settingsOps().setRunAtStartup(true);
  auto second = controller_->settingsOps().setRunAtStartup(false);
  ASSERT_TRUE(done(std::move(first)));
  ASSERT_TRUE(done(std::move(second)));
  // No "+tray", as start-in-tray was set to false above.
  EXPECT_EQ(autostart->calls, (std::vector<std::string>{"on", "off"}));
  EXPECT_FALSE(autostart->overlapped);
  EXPECT_FALSE(controller_->settingsOps().autostartOn());  // read after the second write

  ASSERT_TRUE(done(controller_->settingsOps().setRunAtStartup(true)));
  EXPECT_TRUE(controller_->settingsOps().autostartOn());
  // Run-at-startup is on now, so this change does reach the entry, through heal and not through
  // set.
  ASSERT_TRUE(done(controller_->settingsOps().setStartInTray(true)));
  EXPECT_EQ(autostart->calls.back(), "heal+tray");

  // From here on the write and the separate refresh both fail, giving two failures for the single
  // warning counted at the end.
  autostart->failing = true;
  ASSERT_TRUE(done(controller_->settingsOps().setRunAtStartup(false)));
  ASSERT_TRUE(done(controller_->settingsOps().refreshAutostart()));
  // Unknown state: the settings' switch shows.
  EXPECT_FALSE(controller_->settingsOps().autostartOn());
  EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                          [](const std::string& line) {
                            return line.starts_with("autostart not written: ");
                          }),
            1);
}

}  // namespace
}  // namespace orvel::controller
