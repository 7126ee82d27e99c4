// The notices, presence, books and reports against the stand-in server, driven the way the
// controller drives them: a real link and real HTTP on loopback, the stand-in's scripted users
// as the other people, a private session bus with a recording notification service, and the
// fake clock wherever time matters (the link and HTTP keep the real one).

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>

#include "app/log/logging.hpp"
#include "app/net/orvel_connection.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/controller/controller_reports.hpp"
#include "app/controller/feedback_book.hpp"
#include "app/controller/frame_dispatcher.hpp"
#include "app/controller/invite_book.hpp"
#include "app/controller/notice_center.hpp"
#include "app/controller/presence.hpp"
#include "app/controller/profile_editor.hpp"
#include "app/state/typing_model.hpp"
#include "app/state/unread_model.hpp"
#include "app/state/world_model.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono_literals;
using net::testing::finish;
using net::testing::StandIn;
using net::testing::waitUntil;
using proto::Json;

// Records one logger's lines for as long as the object lives, so it has to be created before the
// action it watches. The callback holds the object's address: keep it where it was built.
struct Lines {
  explicit Lines(std::string logger) {
    id = log::subscribeRecords([this, logger](const log::LogRecord& r) {
      if (r.logger == logger)
        lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
  }
  ~Lines() { log::unsubscribeRecords(id); }
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int id;
  std::vector<std::string> lines;
};

// The logged-in app as far as these parts need it: the link feeds the app's frame dispatcher,
// whose hooks reach the notices and presence as the controller's do.
class LoggedIn : public ::testing::Test {
 protected:
  // The parts are built from the inside out: notices and presence first, then the dispatcher whose
  // hooks dereference them, and the link last, because frames start to flow with it.
  LoggedIn() {
    net::testing::app();
    token_ = server_.token("demo");
    server_.control("act", {{"username", "bob"}});  // bob's socket is open from now on
    server_.control("act", {{"username", "carol"}});

    // The hooks read the fixture's fields when they are called, so a test can change switches_ or
    // epoch_ later and the notices see it without being rebuilt.
    NoticeHost host;
    // Set by hand so that the notices do not depend on what the machine running the test supports.
    host.capabilities.notifications = true;
    host.notifier = [this] { return &notifier_; };
    host.switches = [this] { return switches_; };
    host.world = [this] { return world_.world(); };
    host.focused = [this] { return unread_.focused(); };
    host.deafened = [] { return false; };
    host.inCall = [] { return false; };
    host.playCue = [this](NoticeCue cue) { cues_.push_back(cue); };
    host.sessionEpoch = [this] { return epoch_; };
    host.openChannel = [](state::Id) {};
    host.changed = [] {};
    notices_.emplace(std::move(host), clock_);

    PresenceHost presence;
    presence.world = [this] { return world_.world(); };
    // Presence is built before link_ exists, so a null link has to count as not ready.
    presence.linkReady = [this] { return link_ && link_->state() == net::LinkState::ready; };
    // Uses link_ without a check and so relies on linkReady having been true.
    presence.send = [this](const proto::ClientMsg& m) { link_->send(m); };
    presence.inCall = [] { return false; };
    presence.dnd = [this] { return switches_.statusDnd; };
    presence.changed = [] {};
    presence.idle = &idle_;
    presence_.emplace(std::move(presence), clock_, true);

    dispatcher_.emplace(
        controller::FrameModels{world_, unread_, typing_, typingTimer_},
        controller::FrameHooks{
            .voiceNotices =
                [this](const RoomsView& before, const RoomsView& after, bool ready) {
                  notices_->voiceNotices(before, after, ready);
                },
            .connected = [this](bool activities,
                                bool statuses) { presence_->onReady(activities, statuses); },
            .alert = [this](const proto::Message&) { notices_->alert(); },
            .mentioned = [this](const proto::Message& m,
                                state::MentionKind kind) { notices_->mentioned(m, kind); },
        });

    link_ = std::make_unique<net::OrvelConnection>(server_.url(), token_, realClock_);
    // Connected before start(), or the first frames, which fill the world, could be missed.
    QObject::connect(link_.get(), &net::OrvelConnection::message,
                     [this](const proto::ServerMsg& frame) { dispatch(frame); });
    finish(link_->start());
    // The link's start and the arrival of the world are separate steps. Tests dereference me
    // without checking, so the constructor waits for it.
    EXPECT_TRUE(waitUntil([&] { return world_.world()->me.has_value(); }));
    // Every test starts unfocused, the state in which a mention is expected to become a desktop
    // notice.
    unread_.setFocused(false);
  }
  ~LoggedIn() override { testing::settleCalls(notifier_); }

  void dispatch(const proto::ServerMsg& frame) { dispatcher_->onFrame(frame); }

  // Builds a new client for each call on the shared network manager. http_ and realClock_ are
  // mutable because this const method hands them out for use.
  net::OrvelApi api() const { return net::OrvelApi(server_.url(), http_, realClock_, token_); }
  Json act(const std::string& user, Json frame) {
    return server_.control("act", {{"username", user}, {"frame", std::move(frame)}});
  }
  // The frames a scripted user received since it was last asked.
  Json received(const std::string& user) {
    return server_.control("act", {{"username", user}})["received"];
  }
  int requests(const std::string& method, const std::string& path) {
    int n = 0;
    const auto counters = server_.control("counters");
    for (const auto& r : counters["requests"]) n += r["method"] == method && r["path"] == path;
    return n;
  }
  // Status and code go together, since the client reacts to them: 429 with too_many_updates makes
  // the profile editor try again, 404 with not_found makes the feedback book say that the entry is
  // gone. Only the next matching request is hit.
  void failOnce(const std::string& method, const std::string& path, int status,
                const std::string& code) {
    server_.control("fault", {{"method", method},
                              {"path", path},
                              {"once", true},
                              {"status", status},
                              {"content_type", "application/json"},
                              {"body", Json{{"error", code}, {"message", "Not now."}}.dump()}});
  }

  StandIn server_;
  mutable QNetworkAccessManager http_;
  mutable platform::QtClock realClock_;
  // Drives cooldowns, idle time and the editor's retry. As the link does not use it, tests may
  // jump it by many seconds at once.
  platform::FakeClock clock_;
  QString token_;
  testing::PrivateBus bus_;
  testing::NotificationService service_{bus_.connect("service")};
  platform::DesktopNotifier notifier_{bus_.connect("app")};
  platform::AppInputIdle idle_{clock_};
  state::WorldModel world_;
  state::UnreadModel unread_;
  state::TypingModel typing_;
  state::TypingTimer typingTimer_{clock_, typing_};
  NoticeSwitches switches_;
  // The number of the current session; a test raises it to play a logout.
  std::int64_t epoch_ = 0;
  std::vector<NoticeCue> cues_;
  // Optional because it can be built only once its host is filled in, in the constructor body; the
  // same goes for the presence and the dispatcher.
  std::optional<NoticeCenter> notices_;
  std::optional<Presence> presence_;
  std::optional<controller::FrameDispatcher> dispatcher_;
  // Declared last so that it is destroyed first, and no frame can reach a dispatcher, notice
  // center or world that is already gone.
  std::unique_ptr<net::OrvelConnection> link_;
};

TEST_F(LoggedIn, AMentionWhileUnfocusedReachesTheNotificationServiceAndDndNamesTheGate) {
  act("bob", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "@demo your turn"}}}});
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 1; }));
  // A reference into the service's list, used only before the next message, because a growing list
  // may move its elements.
  const auto& notice = service_.shown[0];
  EXPECT_EQ(notice.title, "bob mentioned you in #general");
  EXPECT_EQ(notice.body, "@demo your turn");
  const auto id = world_.world()->logs.find(1)->messages.back().id;
  EXPECT_EQ(notice.identifier(), QString("mention-1-%1").arg(id));
  // One cue only, although the alert and mentioned hooks both lead to the same notice center.
  EXPECT_EQ(cues_, std::vector<NoticeCue>{NoticeCue::message});

  switches_.statusDnd = true;
  // Created after the first mention, so its lines hold the second one's records alone. The exact
  // comparison below then shows that the dropped mention logged nothing else.
  Lines log("app");
  act("bob", {{"t", "msg_send"}, {"d", {{"channel_id", 1}, {"content", "@demo still there?"}}}});
  ASSERT_TRUE(waitUntil([&] { return log.has("INFO mention notice dropped: do not disturb"); }));
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO mention notice dropped: do not disturb"});
  EXPECT_EQ(service_.shown.size(), 1u);
}

TEST_F(LoggedIn, JoiningAVoiceRoomWhereAThirdIsGivesNoticesWithCooldowns) {
  const Json join{{"t", "voice_join"}, {"d", {{"channel_id", 3}, {"livekit", true}}}};
  const Json leave{{"t", "voice_leave"}};
  clock_.advance(31s);  // past the connect's fresh window
  act("carol", join);
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 1; }));
  act("bob", join);
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 2; }));
  EXPECT_EQ(service_.shown[0].title, "carol joined Lounge");
  // Nobody else is in the room when carol joins, so there is no one to name.
  EXPECT_EQ(service_.shown[0].body, "");
  EXPECT_EQ(service_.shown[1].title, "bob joined Lounge");
  EXPECT_EQ(service_.shown[1].body, "with carol");
  EXPECT_EQ(service_.shown[1].identifier(), "voice-3-2");
  EXPECT_EQ(cues_, (std::vector<NoticeCue>{NoticeCue::voiceActivity, NoticeCue::voiceActivity}));

  // Bob hops out and in again 59 s later: quiet; a minute after his notice: a new one.
  act("bob", leave);
  clock_.advance(59s);
  act("bob", join);
  ASSERT_TRUE(waitUntil([&] { return world_.world()->rooms.find(3)->members.size() == 2; }));
  act("bob", leave);
  // 59 s and 1 s make a full minute since bob's notice, which is when he may be announced again.
  clock_.advance(1s);
  act("bob", join);
  ASSERT_TRUE(waitUntil([&] { return service_.shown.size() == 3; }));
  // The third notice has number 3, so the quiet join at 59 s used up no number.
  EXPECT_EQ(service_.shown[2].identifier(), "voice-3-3");
}

TEST_F(LoggedIn, TenMinutesWithoutInputSendAwayAndDoNotDisturbSendsDnd) {
  // Returns only the status frames about the logged-in user that bob received since the last call;
  // every call empties his list.
  const auto statuses = [&] {
    std::vector<std::string> out;
    const auto frames = received("bob");
    for (const auto& f : frames) {
      if (f["t"] == "status" && f["d"]["user"] == world_.world()->me->id)
        out.push_back(f["d"]["status"]);
    }
    return out;
  };
  // Drops the frames left over from the login.
  received("bob");
  clock_.advance(9min + 55s);
  // Real time for a status sent too early to reach bob; the fake clock stands at 9 min 55 s, five
  // seconds short of the limit.
  waitUntil([] { return false; }, 200);
  EXPECT_TRUE(statuses().empty());
  clock_.advance(5s);
  std::vector<std::string> seen;
  ASSERT_TRUE(waitUntil([&] {
    // Added up over the polls, because a frame is handed out once only.
    for (auto& s : statuses()) seen.push_back(s);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"away"});

  switches_.statusDnd = true;  // what setDnd saves before it checks
  // Nothing watches the plain field set above, so the check is called by hand; it finds dnd in
  // place of away and sends it.
  presence_->checkStatus();
  seen.clear();
  ASSERT_TRUE(waitUntil([&] {
    for (auto& s : statuses()) seen.push_back(s);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"dnd"});
}

class Books : public LoggedIn {
 protected:
  // Built on first use and then kept, so that errors and a waiting retry carry over between calls
  // in a test.
  ProfileEditor& editor() {
    if (!editor_) {
      editor_.emplace(ProfileEditorDeps{.current = [this] { return world_.world()->myProfile(); },
                                        .api = [this] { return api(); },
                                        .apply =
                                            [this](const proto::Profile& p) {
                                              // The server's answer enters the world as a profile
                                              // update message, so the tests can read the result
                                              // from the world.
                                              world_.onMessage(proto::ServerProfileUpdated{p});
                                            },
                                        .sessionEpoch = [this] { return epoch_; }},
                      clock_);
    }
    return *editor_;
  }
  // Moves the fake clock on in small steps until the editor is done.
  bool settle() {
    // At most 100 steps of 100 ms, 10 s of fake time, which is well beyond the retry's wait. The
    // 10 ms pause in each step gives real HTTP time to answer. An editor that is not busy returns
    // true at once and the clock stays put.
    for (int i = 0; i < 100 && editor().busy(); ++i) {
      clock_.advance(100ms);
      waitUntil([] { return false; }, 10);
    }
    return !editor().busy();
  }
  // Lives in the derived class and is therefore destroyed before the world, the clock and the
  // network manager its callbacks use.
  std::optional<ProfileEditor> editor_;
};

TEST_F(Books, AStatusRefusedAsTooFastGoesThroughOnTheRetryAndALogoutDropsIt) {
  failOnce("PUT", "/profile", 429, "too_many_updates");
  // The spaces are there to be trimmed: the world must end up with "on a break".
  auto change = editor().setStatus("  on a break  ");
  ASSERT_TRUE(waitUntil([&] { return requests("PUT", "/profile") == 1; }));
  ASSERT_TRUE(settle());
  finish(std::move(change));
  // The refused request and its retry.
  EXPECT_EQ(requests("PUT", "/profile"), 2);
  EXPECT_EQ(editor().error(), std::nullopt);
  EXPECT_EQ(world_.world()->myProfile()->status, "on a break");

  // Refused again; the user logs out while the retry waits: nothing more is sent or applied.
  failOnce("PUT", "/profile", 429, "too_many_updates");
  auto dropped = editor().setStatus("somebody else's");
  ASSERT_TRUE(waitUntil([&] { return requests("PUT", "/profile") == 3; }));
  // Lets the refusal reach the editor, so that the logout below meets a waiting retry and not a
  // request under way.
  waitUntil([] { return false; }, 100);
  // Together these two lines play the logout: the new epoch marks the pending change as belonging
  // to an old session, and reset() clears the editor's state.
  ++epoch_;
  editor().reset();
  // Brings the clock to the point where the retry would have been due.
  clock_.advance(3s);
  finish(std::move(dropped));
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(requests("PUT", "/profile"), 3);
  EXPECT_FALSE(editor().busy());
  EXPECT_EQ(editor().error(), std::nullopt);
  EXPECT_EQ(world_.world()->myProfile()->status, "on a break");
  // The server's own record is checked too, so the dropped text reached neither side.
  const auto profiles = server_.control("state")["profiles"];
  EXPECT_TRUE(std::any_of(profiles.begin(), profiles.end(),
                          [](const Json& p) { return p["status"] == "on a break"; }));
}

TEST_F(Books, ARemovedPictureLeavesTheServerAndTheAccentStays) {
  server_.control("config", {{"profile_interval_ms", 0}});
  QImage image(60, 40, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Sent in capitals and expected back in lower case, both in the world and on the server.
  finish(editor().setAccent("#A3E635"));
  finish(editor().setPicture(png));
  // Without a picture in place the removal below would prove nothing.
  ASSERT_TRUE(world_.world()->myProfile()->avatar.has_value());
  finish(editor().removePicture());
  EXPECT_EQ(editor().error(), std::nullopt);
  EXPECT_EQ(world_.world()->myProfile()->avatar, std::nullopt);
  EXPECT_EQ(world_.world()->myProfile()->accent, "#a3e635");
  const Json state = server_.control("state");
  const auto me = world_.world()->me->id;
  for (const auto& p : state["profiles"]) {
    // The state lists other users' profiles as well; only our own is of interest.
    if (p["user"].get<std::int64_t>() != me) continue;
    // The key must be absent, not present with an empty value.
    EXPECT_FALSE(p.contains("avatar"));
    EXPECT_EQ(p["accent"], "#a3e635");
  }
}

TEST_F(Books, FeedbackIsSentAndVoted) {
  FeedbackBook book([this] { return api(); });
  finish(book.load());
  // The first line that is not blank becomes the title and the rest, without the blank lines
  // around it, the body: two blank lines are skipped, "Crash on start" is the title and "It
  // crashes." the body.
  EXPECT_TRUE(finish(book.send(proto::FeedbackKind::bug, "\n  \nCrash on start\n\nIt crashes.")));
  ASSERT_FALSE(book.items().empty());
  // A copy, so its vote count remains the one from before the vote and can be compared with the
  // book's and the server's.
  const auto entry = book.items().front();
  EXPECT_EQ(entry.title, "Crash on start");
  EXPECT_EQ(entry.body, "It crashes.");
  finish(book.vote(entry.id));
  EXPECT_TRUE(book.items().front().voted);
  EXPECT_EQ(book.items().front().votes, entry.votes + 1);
  const auto stored = server_.control("state")["feedback"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["title"], "Crash on start");
  EXPECT_EQ(stored[0]["votes"], entry.votes + 1);

  // A vote refused by the server puts the entry back.
  failOnce("POST", "/feedback/" + std::to_string(entry.id) + "/vote", 404, "not_found");
  finish(book.vote(entry.id));
  // The entry was already voted for, so the flag being set still means that it is back to what it
  // was before the refused call.
  EXPECT_TRUE(book.items().front().voted);
  EXPECT_EQ(book.error(), "That entry is gone.");
}

TEST_F(Books, ASixthUnusedInviteIsRefusedLocallyAndALateAnswerMissesTheNextLogin) {
  // The second function is the book's time source, fixed so that createdAt can be compared
  // exactly.
  InviteBook book([this] { return api(); }, [] { return 1'000; });
  finish(book.load());
  ASSERT_EQ(book.invites().size(), 1u);  // the stand-in's demo user holds one
  // One link from the server and four new ones fill the book to its limit of five.
  for (int i = 0; i < 4; ++i) finish(book.mint());
  EXPECT_EQ(book.invites().size(), 5u);
  // The front entry has the book's own time, so a new link is put at the front.
  EXPECT_EQ(book.invites().front().createdAt, 1'000);
  finish(book.mint());
  EXPECT_EQ(book.error(), "You have 5 unused links. Send one before making another.");
  // Four for the links made above; the refused one sent nothing.
  EXPECT_EQ(requests("POST", "/invites"), 4);

  // A list request in flight at logout does not fill the next login's book.
  InviteBook next([this] { return api(); }, [] { return 0; });
  // The request is already under way when clear() runs. Its answer arrives during finish() and has
  // to be discarded, which also must not leave the book busy.
  auto late = next.load();
  next.clear();
  finish(std::move(late));
  EXPECT_TRUE(next.invites().empty());
  EXPECT_FALSE(next.busy());
}

TEST_F(Books, AHealthReportIsPostedOncePerKeyPerUtcDay) {
  settings::AppSettings settings;
  int saves = 0;
  // The callbacks refer to settings and saves, which are declared earlier and so outlive the
  // reports object. Time is fixed at 01:00 UTC on 17 December 2026, which gives the stored day
  // "2026-12-17".
  ControllerReports reports({.api = [this] { return std::optional(api()); },
                             .settings = [&] { return settings; },
                             .updateSettings =
                                 [&](settings::AppSettings s) {
                                   settings = std::move(s);
                                   ++saves;
                                 },
                             .osLine = [] { return "linux 12"; },
                             .now = [] { return std::chrono::sys_days{2026y / 12 / 17} + 1h; }});
  Lines log("app");
  const HealthOutcome outcome{.finding = "micSilent",
                              .subjectLabel = "USB mic",
                              .subjectId = "dev1",
                              .ended = "recovered",
                              .lasted = 42s};
  // Three calls, two posts: the first health report goes out, the second has the same key on the
  // same day and is held back, and the watch report is not affected by that.
  reports.sendHealthReport(outcome);
  reports.sendHealthReport(outcome);
  reports.sendWatchReport("watch: froze", {"line"}, "h264 dav1d");
  ASSERT_TRUE(waitUntil([&] { return server_.control("state")["reports"].size() == 2; }));
  const auto stored = server_.control("state")["reports"];
  EXPECT_EQ(stored[0]["context"], "audio-health");
  // Built from the outcome's fields: finding, subject label, how it ended and the 42 s it lasted.
  EXPECT_EQ(stored[0]["message"], "micSilent: USB mic: recovered after 42 s (v0.188.0)");
  EXPECT_EQ(stored[0]["os"], "linux 12");
  EXPECT_EQ(stored[1]["context"], "stream-watch");
  // Only the health report that was sent writes the settings; neither the one held back nor the
  // watch report does.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(*settings.healthReported.get("micSilent|dev1"), "2026-12-17");
  EXPECT_TRUE(log.has("INFO health report held back: micSilent (limit)"));
  // Awaited, because the server stores a report before the client has the answer it logs.
  ASSERT_TRUE(waitUntil([&] { return log.has("INFO watch report 2 sent"); }));
}

}  // namespace
}  // namespace orvel::controller
