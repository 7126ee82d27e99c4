/*
 * Checks how mentions, alerts and voice room changes become desktop notifications, sounds, taskbar
 * flashes and log lines. The Notices fixture runs a NoticeCenter and a DesktopNotifier on a
 * private bus with a test service; the center reaches its surroundings through NoticeHost
 * callbacks that read the fixture's fields and record what it did. Log lines and cues are there as
 * soon as a call returns, while notifications and clicks cross the bus, so those checks pump
 * events first. The Rules tests call VoiceNoticeRules directly on a fake clock, and the last test
 * covers texts, equality and hashes alone.
 */
#include "app/controller/notice_center.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/platform/desktop_notifier.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/tests/notification_service.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::controller {
namespace {

using namespace std::chrono_literals;
using proto::Channel;
using proto::ChannelKind;
using proto::Message;

using testing::pumpUntil;

// The condition is never true, so this pumps events for the whole 150 ms. It gives an unwanted
// notification or click effect time to arrive before a test asserts that there was none.
void settle() {
  pumpUntil([] { return false; }, 150);
}

// A refused cue must not move the stored time. 13'000 passes because it is 3000 ms after 10'000;
// had the refusal at 12'999 been stored, only 1 ms would have gone by. In the same way 20'001 is
// measured from 13'000 and not from the deafened try at 20'000.
TEST(MessagePing, OneCueEveryThreeSecondsAndNoneWhileDeafened) {
  MessagePing ping;
  EXPECT_TRUE(ping.admit(10'000ms, false));
  EXPECT_FALSE(ping.admit(12'999ms, false));
  EXPECT_TRUE(ping.admit(13'000ms, false));
  EXPECT_FALSE(ping.admit(20'000ms, true));  // deafened: the stored time stays
  EXPECT_TRUE(ping.admit(20'001ms, false));
}

// Collects the "app" logger's records as "LEVEL message" for as long as it lives. The subscription
// holds this object's address, so a Capture must stay where it was built, and the destructor has
// to unsubscribe before lines goes away.
struct Capture {
  Capture() {
    id = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "app")
        lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
  }
  ~Capture() { log::unsubscribeRecords(id); }
  int id;
  std::vector<std::string> lines;
};

class Notices : public ::testing::Test {
 public:
  Notices() {
    testing::app();
    state::World w;
    w.me = proto::User{1, "me"};
    w.users = state::IdMap<proto::User>{{1, {1, "me"}}, {7, {7, "ann"}},  {8, {8, "bob"}},
                                 {9, {9, "cy"}}, {10, {10, "di"}}, {11, {11, "ed"}}};
    w.nicknames = state::IdMap<std::string>{{8, "Bobby"}};
    w.channels = state::SharedList<Channel>{{4, "general", ChannelKind::text, 0},
                                     {3, "Lounge", ChannelKind::voice, 1}};
    world_ = std::make_shared<const state::World>(std::move(w));
  }
  // The center goes first: its callbacks point into this fixture and hand out notifier_, so it
  // must be gone while the notifier's calls are settled.
  ~Notices() override {
    center_.reset();
    testing::settleCalls(notifier_);
  }

  // Builds the center at the first call and returns the same one afterwards. The callbacks read
  // the fixture's fields each time they run, so a test may change switches_, focused_ or epoch_ at
  // any point. touch_ is copied into the capabilities here, so it must be set before the first
  // call or after center_.reset().
  NoticeCenter& center() {
    if (!center_) {
      NoticeHost host;
      host.capabilities.notifications = true;
      host.notifier = [this] { return &notifier_; };
      host.switches = [this] { return switches_; };
      host.world = [this] { return world_; };
      host.focused = [this] { return focused_; };
      host.deafened = [] { return false; };
      host.inCall = [this] { return inCall_; };
      host.playCue = [this](NoticeCue cue) { cues_.push_back(cue); };
      host.sessionEpoch = [this] { return epoch_; };
      host.openChannel = [this](state::Id id) { opened_.push_back(id); };
      host.changed = [this] { ++changed_; };
      host.onAlert = [this] { return std::function<void()>([this] { ++flashes_; }); };
      host.onNotificationClick = [this] { return std::function<void()>([this] { ++shows_; }); };
      host.capabilities.touch = touch_;
      center_.emplace(std::move(host), clock_);
    }
    return *center_;
  }

  // The author text is always ann, even where a test changes authorId, which shows whether a text
  // came from the message or from the user list.
  Message mention(state::Id channel, state::Id id) {
    Message m;
    m.id = id;
    m.channelId = channel;
    m.authorId = 7;
    m.author = "ann";
    m.content = "hey @me look";
    return m;
  }

  // Each pair is a room id and the ids of the people in it; a join is told from two such views,
  // before and after.
  RoomsView rooms(std::vector<std::pair<state::Id, std::vector<state::Id>>> view) { return view; }

  // The order of the fields matters: the service and the notifier connect through bus_, and
  // center_ comes last so that it is destroyed before what its callbacks use.
  testing::PrivateBus bus_;
  testing::NotificationService service_{bus_.connect("service")};
  platform::DesktopNotifier notifier_{bus_.connect("app")};
  platform::FakeClock clock_;
  state::Snapshot world_;
  NoticeSwitches switches_;
  bool focused_ = false;
  bool inCall_ = false;
  bool touch_ = false;
  std::int64_t epoch_ = 0;
  std::vector<NoticeCue> cues_;
  std::vector<state::Id> opened_;
  int changed_ = 0;
  int flashes_ = 0;
  int shows_ = 0;
  std::optional<NoticeCenter> center_;
};

// The identifier is built from the channel and the message, 4 and 91. The host is told of a change
// twice, once for the notice and once for the click.
TEST_F(Notices, AMentionWhileUnfocusedReachesTheServiceAndItsClickOpensTheChannel) {
  Capture log;
  center().mentioned(mention(4, 91), state::MentionKind::mention);
  ASSERT_TRUE(pumpUntil([&] { return notifier_.open() == 1; }));
  ASSERT_EQ(service_.shown.size(), 1u);
  EXPECT_EQ(service_.shown[0].title, "ann mentioned you in #general");
  EXPECT_EQ(service_.shown[0].body, "hey @me look");
  EXPECT_EQ(service_.shown[0].identifier(), "mention-4-91");
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO mention notice: ann general"});
  EXPECT_EQ(changed_, 1);

  service_.click(service_.shown[0].id);
  ASSERT_TRUE(pumpUntil([&] { return shows_ == 1; }));
  EXPECT_EQ(opened_, std::vector<state::Id>{4});
  EXPECT_EQ(changed_, 2);
}

// A notice counts for the login it was shown in. The epoch goes from 0 to 1 between show and
// click, so the channel id may no longer mean the same thing and is not opened, though the window
// still comes forward.
TEST_F(Notices, AClickFromAnEarlierLoginOnlyBringsTheWindowForward) {
  center().mentioned(mention(4, 92), state::MentionKind::reply);
  ASSERT_TRUE(pumpUntil([&] { return notifier_.open() == 1; }));
  EXPECT_EQ(service_.shown[0].title, "ann replied to you in #general");
  ++epoch_;  // logged out and in again
  service_.click(service_.shown[0].id);
  ASSERT_TRUE(pumpUntil([&] { return shows_ == 1; }));
  // The window callback has run by now; the extra wait would let a late openChannel show itself.
  settle();
  EXPECT_TRUE(opened_.empty());
}

// Channel 9 is not in the world, so title and log line both fall back to "#9", where a known
// channel is logged by its bare name.
TEST_F(Notices, AnUnknownChannelIsNamedByItsId) {
  Capture log;
  auto m = mention(9, 5);
  m.authorId = 8;  // has a nickname: the title uses it, the log line the author text
  center().mentioned(m, state::MentionKind::everyone);
  ASSERT_TRUE(pumpUntil([&] { return service_.shown.size() == 1; }));
  EXPECT_EQ(service_.shown[0].title, "Bobby mentioned everyone in #9");
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO mention notice: ann #9"});
}

// Being focused is the exception among the gates: it leaves no line and plays one cue in place of
// the notification. The last case sets both do not disturb and focus; getting the line and no cue
// proves that do not disturb is asked first.
TEST_F(Notices, EachMentionGateLeavesOneLineNamingIt) {
  struct Case {
    const char* what;
    std::function<void(Notices&)> set;
    std::vector<std::string> lines;
    std::size_t cues;
  };
  const std::vector<Case> cases{
      {"dnd",
       [](Notices& t) { t.switches_.statusDnd = true; },
       {"INFO mention notice dropped: do not disturb"},
       0},
      {"switch",
       [](Notices& t) { t.switches_.mentionNotify = false; },
       {"INFO mention notice dropped: setting off"},
       0},
      {"focused elsewhere", [](Notices& t) { t.focused_ = true; }, {}, 1},
      {"touch",
       [](Notices& t) { t.touch_ = true; },
       {"INFO mention notice dropped: no system notifications here"},
       0},
      {"dnd before focus",
       [](Notices& t) { t.switches_.statusDnd = true, t.focused_ = true; },
       {"INFO mention notice dropped: do not disturb"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh center is needed for each case, because touch is fixed when the center is built and
    // the cue limit must not carry over from the case before.
    center_.reset();
    switches_ = {};
    focused_ = touch_ = false;
    cues_.clear();
    c.set(*this);
    Capture log;
    center().mentioned(mention(4, 1), state::MentionKind::mention);
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_EQ(cues_.size(), c.cues);
  }
  // One wait after the loop covers all the cases, since the service collects whatever any of them
  // sent.
  settle();
  EXPECT_TRUE(service_.shown.empty());
}

// Names come from the server: cut in the log, and never a line of their own.
TEST_F(Notices, NamesInNoticeLinesAreCut) {
  Capture log;
  auto m = mention(4, 92);
  // The name is 1000 letters, a newline and "forged", 1007 bytes in all. 200 are kept, which
  // leaves the 807 in the expected line. Only the name is cut: the channel still follows it.
  m.author = std::string(1000, 'a') + "\nforged";
  center().mentioned(m, state::MentionKind::mention);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "INFO mention notice: " + std::string(200, 'a') + "... (807 more bytes) general");
}

TEST_F(Notices, WithoutANotificationServiceNoticesGoOutAndTheFailureIsLoggedOnce) {
  // The desktop grants notices; a bus without the service fails the show, once in the log.
  testing::PrivateBus empty;
  // Declared before the center, which gets a pointer to it from the host, and therefore destroyed
  // after it.
  platform::DesktopNotifier lonely(empty.connect("lonely"));
  NoticeHost host;
  host.capabilities.notifications = true;
  host.notifier = [&lonely] { return &lonely; };
  host.switches = [] { return NoticeSwitches{}; };
  host.world = [this] { return world_; };
  host.focused = [] { return false; };
  host.deafened = [] { return false; };
  host.inCall = [] { return false; };
  host.playCue = [](NoticeCue) {};
  host.sessionEpoch = [] { return 0; };
  host.openChannel = [](state::Id) {};
  host.changed = [] {};
  host.onAlert = [] { return std::function<void()>([] {}); };
  host.onNotificationClick = [] { return std::function<void()>([] {}); };
  NoticeCenter center(std::move(host), clock_);
  Capture log;
  std::vector<std::string> warnings;
  // Capture keeps the "app" logger only, and the failure is logged by "notifier", so it needs a
  // subscription of its own. It writes into a local vector and is ended before the checks.
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "notifier")
      warnings.push_back(std::string(log::levelName(r.level)) + " " + r.message);
  });
  center.mentioned(mention(4, 1), state::MentionKind::mention);
  center.showNotice(JoinedNotice{7, 3, {}});
  settle();
  log::unsubscribeRecords(sub);
  // The lines say that a notice was handed on, not that it was seen: both are there although
  // neither show succeeded.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO mention notice: ann general",
                                                 "INFO voice notice: joined ann Lounge"}));
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, as the text after the error name is the bus's own wording.
  EXPECT_EQ(warnings[0].rfind("WARNING notification not shown: QDBusError "
                              "org.freedesktop.DBus.Error.ServiceUnknown: ",
                              0),
            0u)
      << warnings[0];
}

// The cues come at 0 s and 4 s; the alert at 1 s is inside the three seconds but still flashes, so
// the limit holds for the sound alone. The last two alerts are at 7 s, when the limit would allow
// a cue again, so it is focus and then do not disturb that keep them silent.
TEST_F(Notices, AlertsSoundRateLimitedAndFlashOnlyWhenAllowed) {
  center().alert();
  clock_.advance(1s);
  center().alert();
  EXPECT_EQ(cues_, std::vector<NoticeCue>{NoticeCue::message});
  EXPECT_EQ(flashes_, 2);
  switches_.flashTaskbar = false;
  clock_.advance(3s);
  center().alert();
  EXPECT_EQ(cues_.size(), 2u);
  EXPECT_EQ(flashes_, 2);
  focused_ = true;
  clock_.advance(3s);
  center().alert();
  switches_.statusDnd = true;
  focused_ = false;
  center().alert();
  EXPECT_EQ(cues_.size(), 2u);
}

// User 7 enters room 3, where 8 already is. The newcomer makes the title and those already there
// the body, by nickname where they have one.
TEST_F(Notices, AJoinWhileAwayShowsTitleBodyIdentifierAndCue) {
  Capture log;
  center().voiceNotices(rooms({{3, {8}}}), rooms({{3, {8, 7}}}), false);
  ASSERT_TRUE(pumpUntil([&] { return service_.shown.size() == 1; }));
  EXPECT_EQ(service_.shown[0].title, "ann joined Lounge");
  EXPECT_EQ(service_.shown[0].body, "with Bobby");
  EXPECT_EQ(service_.shown[0].identifier(), "voice-3-1");
  EXPECT_EQ(cues_, std::vector<NoticeCue>{NoticeCue::voiceActivity});
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO voice notice: joined ann Lounge"});

  // Clicking brings the window forward and opens nothing.
  service_.click(service_.shown[0].id);
  ASSERT_TRUE(pumpUntil([&] { return shows_ == 1; }));
  EXPECT_TRUE(opened_.empty());
}

// Do not disturb is applied after the rules have stamped the join, unlike focus or a call, which
// leave no stamp. So the same join 30 s later is still inside its minute.
TEST_F(Notices, DoNotDisturbDropsVoiceNoticesButStampsThem) {
  switches_.statusDnd = true;
  Capture log;
  center().voiceNotices(rooms({{3, {8}}}), rooms({{3, {8, 7}}}), false);
  EXPECT_EQ(log.lines, std::vector<std::string>{"INFO voice notice dropped: do not disturb"});
  // Turning it off does not replay the notice, nor shows the same join again within a minute.
  switches_.statusDnd = false;
  clock_.advance(30s);
  center().voiceNotices(rooms({{3, {8}}}), rooms({{3, {8, 7}}}), false);
  settle();
  EXPECT_TRUE(service_.shown.empty());
  EXPECT_EQ(center().voiceNoticeCount(), 0);
}

// The rules without a center or a bus: they return the notices, so the results can be read at
// once. rules_ is built on clock_, which must stay declared before it.
class Rules : public ::testing::Test {
 protected:
  platform::FakeClock clock_;
  VoiceNoticeRules rules_{clock_};
  const std::optional<state::Id> me_ = 1;
};

// The quiet join at 59 s does not renew the stamp: at 60 s the notice comes back, counted from the
// first one.
TEST_F(Rules, AJoinAgainWithinAMinuteIsQuiet) {
  const RoomsView empty{{3, {8}}}, with{{3, {8, 7}}};
  EXPECT_EQ(rules_.onRooms(empty, with, false, false, me_),
            (std::vector<JoinedNotice>{{7, 3, {8}}}));
  clock_.advance(59s);
  EXPECT_TRUE(rules_.onRooms(empty, with, false, false, me_).empty());
  clock_.advance(1s);
  EXPECT_EQ(rules_.onRooms(empty, with, false, false, me_).size(), 1u);
}

// The two flags are focused and in a call; meIn has user 1 in room 5, which silences joins in room
// 3 as well.
TEST_F(Rules, NothingWhileFocusedInACallOrInVoiceButReadyStillMoves) {
  const RoomsView before{{3, {8}}}, after{{3, {8, 7}}}, meIn{{3, {8, 7}}, {5, {1}}};
  EXPECT_TRUE(rules_.onRooms(before, after, true, false, me_).empty());
  EXPECT_TRUE(rules_.onRooms(before, after, false, true, me_).empty());
  EXPECT_TRUE(rules_.onRooms(before, meIn, false, false, me_).empty());
  // No stamp was taken: the same join shows now.
  EXPECT_EQ(rules_.onRooms(before, after, false, false, me_).size(), 1u);
  // A ready while focused makes nothing but still counts: within 30 s of it, 7 (noted in room 3
  // a minute ago) filling the room again is quiet.
  clock_.advance(61s);
  const RoomsView full{{3, {8, 7, 9}}};
  EXPECT_TRUE(rules_.onReady(full, true, false, me_).empty());
  clock_.advance(5s);
  // This is 66 s after 7's stamp, so the minute rule would let it through; only the ready 5 s
  // earlier holds it back.
  EXPECT_EQ(rules_.onRooms(RoomsView{{3, {8, 9}}}, full, false, false, me_).size(), 0u);
  // Now 35 s after the ready. The join held back 30 s ago left no stamp, or the minute rule would
  // silence this one.
  clock_.advance(30s);  // after the fresh window only the per-user rule holds
  EXPECT_EQ(rules_.onRooms(RoomsView{{3, {8, 9}}}, full, false, false, me_).size(), 1u);
}

// Room 4 has one person and stays out. At 120 s the same five give nothing, yet adding 13 at that
// same moment does, so by then it is the set of people that decides and not the time.
TEST_F(Rules, TalkingAtConnectWithCooldowns) {
  const RoomsView five{{3, {7, 8, 9, 10, 11}}, {4, {12}}};
  const auto first = rules_.onReady(five, false, false, me_);
  ASSERT_EQ(first.size(), 1u);  // a room with one person gives none
  EXPECT_EQ(first[0], (TalkingNotice{{7, 8, 9, 10, 11}, 3}));
  clock_.advance(40s);
  EXPECT_TRUE(rules_.onReady(five, false, false, me_).empty());
  clock_.advance(80s);  // two minutes after, the same people: still noted
  EXPECT_TRUE(rules_.onReady(five, false, false, me_).empty());
  const RoomsView six{{3, {7, 8, 9, 10, 11, 13}}};
  EXPECT_EQ(rules_.onReady(six, false, false, me_).size(), 1u);
  // Within 30 s of that ready, people noted there filling the room again are quiet.
  clock_.advance(10s);
  EXPECT_TRUE(rules_.onRooms(RoomsView{{3, {}}}, RoomsView{{3, {7}}}, false, false, me_).empty());
}

// NoticeText holds the body first and the title second. Of five talkers two are named and 5 - 2 =
// 3 are counted. sameRooms ignores the order of people within a room.
TEST(NoticeText, NamesAndLists) {
  const auto name = [](state::Id id) { return "u" + std::to_string(id); };
  const auto channel = [](state::Id id) { return "c" + std::to_string(id); };
  EXPECT_EQ(noticeText(JoinedNotice{7, 3, {}}, channel, name), (NoticeText{"", "u7 joined c3"}));
  EXPECT_EQ(noticeText(JoinedNotice{7, 3, {8, 9}}, channel, name),
            (NoticeText{"with u8 and u9", "u7 joined c3"}));
  EXPECT_EQ(noticeText(TalkingNotice{{1, 2, 3, 4, 5}, 3}, channel, name),
            (NoticeText{"", "u1, u2 and 3 others are talking in c3"}));
  EXPECT_EQ(toString(VoiceNotice{JoinedNotice{7, 3, {8, 9}}}), "JoinedNotice(7, 3, others [8, 9])");
  EXPECT_EQ(toString(VoiceNotice{TalkingNotice{{7, 8}, 3}}), "TalkingNotice([7, 8], 3)");
  EXPECT_EQ(hashOf(JoinedNotice{7, 3, {8}}), hashOf(JoinedNotice{7, 3, {8}}));
  EXPECT_TRUE(sameRooms(RoomsView{{3, {7, 8}}}, RoomsView{{3, {8, 7}}}));
  EXPECT_FALSE(sameRooms(RoomsView{{3, {7, 8}}}, RoomsView{{3, {7}}}));
}

}  // namespace
}  // namespace orvel::controller
