// The frame dispatcher's fixed order and its rules for re-deliveries, typing, muted channels and
// the open channel, with every hook recorded in the order it was called.

#include "app/controller/frame_dispatcher.hpp"

#include <gtest/gtest.h>

#include "app/controller/neighbours.hpp"
#include "app/platform/fake_clock.hpp"
#include "proto/wire_union.hpp"

namespace orvel::controller {
namespace {

using proto::Json;

// Goes through the JSON reader for server messages, so the tests feed the dispatcher wire-shaped
// frames and not hand-built structs.
proto::ServerMsg frame(const Json& json) {
  return proto::readUnion<proto::ServerMsg>(json);
}

// Me (1, "mira"), bob (2) in voice channel 20; text channels 10 and 11.
Json ready(bool statuses = false) {
  Json d = {{"proto_version", 3},
            {"me", {{"id", 1}, {"username", "mira"}}},
            {"channels",
             {{{"id", 10}, {"name", "general"}, {"kind", "text"}, {"position", 0}},
              {{"id", 11}, {"name", "random"}, {"kind", "text"}, {"position", 1}},
              {{"id", 20}, {"name", "Lounge"}, {"kind", "voice"}, {"position", 2}}}},
            {"online", {{{"id", 1}, {"username", "mira"}}, {{"id", 2}, {"username", "bob"}}}},
            {"voice", {{{"channel_id", 20}, {"members", {2}}}}},
            {"activities", Json::array()}};
  // A missing list and an empty one mean different things: the mere presence of the key turns
  // "connected(a)" into "connected(as)".
  if (statuses) d["statuses"] = Json::array();
  return {{"t", "ready"}, {"d", d}};
}

// Returns the whole frame. The history test takes its "d" part, since a page lists bare messages.
Json message(std::int64_t id, std::int64_t channel, std::int64_t author, std::string content) {
  return {{"t", "msg_new"},
          {"d",
           {{"id", id},
            {"channel_id", channel},
            {"author_id", author},
            {"author", author == 1 ? "mira" : "bob"},
            {"content", content},
            {"created_at", 1000 + id}}}};
}

Json typing(std::int64_t channel, std::int64_t user) {
  return {{"t", "typing"}, {"d", {{"channel_id", channel}, {"user", user}}}};
}

// Connects a real dispatcher to real models and replaces the hooks with recorders, so a test can
// compare both the order of calls and the resulting state. The dispatcher is declared after the
// models it is given, so they exist before it and outlive it.
class FrameDispatcherTest : public ::testing::Test {
 protected:
  FrameDispatcherTest()
      : timer_(clock_, typing_),
        streams_(std::make_shared<StreamSession>(StreamSession::Deps{}, clock_)),
        dispatcher_(FrameModels{world_, unread_, typing_, timer_}, hooks(), nullptr, streams_) {}

  // Runs during construction, before calls_ and throwInNotices_ are initialised. That works
  // because the lambdas just capture this and touch those members when a hook is called later.
  FrameHooks hooks() {
    return FrameHooks{
        .voiceNotices =
            [this](const controller::RoomsView&, const controller::RoomsView&, bool ready) {
              // Recorded before the throw, so a notice that fails still shows up in the list.
              calls_.push_back(ready ? "voiceNotices(ready)" : "voiceNotices");
              if (throwInNotices_) throw std::runtime_error("broken");
            },
        .connected =
            [this](bool activities, bool statuses) {
              calls_.push_back(std::string("connected(") + (activities ? "a" : "") +
                               (statuses ? "s" : "") + ")");
            },
        .alert =
            [this](const proto::Message& m) { calls_.push_back("alert " + std::to_string(m.id)); },
        .mentioned =
            [this](const proto::Message& m, state::MentionKind) {
              calls_.push_back("mentioned " + std::to_string(m.id));
            },
        .serverError = [this](const proto::ServerError& e) { calls_.push_back("error " + e.code); },
        .autoRejoin = [this](voice::VoiceSession*) { calls_.push_back("autoRejoin"); },
        .maybeSetupCheck = [this] { calls_.push_back("setupCheck"); },
    };
  }

  // Empties the list as well, so each expectation covers just the frames sent since the previous
  // take().
  std::vector<std::string> take() { return std::exchange(calls_, {}); }
  void dispatch(const Json& json) { dispatcher_.onFrame(frame(json)); }

  platform::FakeClock clock_;
  state::WorldModel world_;
  state::UnreadModel unread_;
  state::TypingModel typing_;
  state::TypingTimer timer_;
  std::shared_ptr<StreamSession> streams_;
  FrameDispatcher dispatcher_;
  std::vector<std::string> calls_;
  bool throwInNotices_ = false;
};

using Calls = std::vector<std::string>;

TEST_F(FrameDispatcherTest, ReadyRunsItsStepsInOrderEvenWhenTheRoomsStayTheSame) {
  dispatch(ready());
  EXPECT_EQ(take(), (Calls{"voiceNotices(ready)", "connected(a)", "autoRejoin", "setupCheck"}));
  // The rooms are the same as in the first ready, yet the voice notices run again.
  dispatch(ready(true));
  EXPECT_EQ(take(), (Calls{"voiceNotices(ready)", "connected(as)", "autoRejoin", "setupCheck"}));
  EXPECT_EQ(streams_->framesSeen(), 2);

  // Another frame runs the voice notices only when the rooms changed.
  dispatch({{"t", "voice_roster"}, {"d", {{"channel_id", 20}, {"members", {2}}}}});
  EXPECT_EQ(take(), Calls{});
  dispatch({{"t", "voice_roster"}, {"d", {{"channel_id", 20}, {"members", {2, 1}}}}});
  EXPECT_EQ(take(), Calls{"voiceNotices"});
  dispatch({{"t", "error"}, {"d", {{"code", "last_admin"}, {"message", "No."}}}});
  EXPECT_EQ(take(), Calls{"error last_admin"});
  // Two readies, two rosters and one error: the stream session also sees the frames that called no
  // hook.
  EXPECT_EQ(streams_->framesSeen(), 5);
}

TEST_F(FrameDispatcherTest, ARedeliveredMessageCountsOnceButEveryoneSeesIt) {
  dispatch(ready());
  take();
  dispatch(typing(10, 2));
  dispatch(message(5, 10, 2, "hello"));
  EXPECT_EQ(take(), Calls{"alert 5"});
  EXPECT_EQ(unread_.count(10), 1);
  EXPECT_TRUE(typing_.typers(10, timer_.now()).empty()) << "a message ends its author's typing";

  dispatch(typing(10, 2));
  // The same id a second time: no new alert, and the unread count stays at 1.
  dispatch(message(5, 10, 2, "hello"));
  EXPECT_EQ(take(), Calls{});
  EXPECT_EQ(unread_.count(10), 1);
  EXPECT_EQ(typing_.typers(10, timer_.now()), std::vector<state::Id>{2})
      << "a re-delivery ends nobody's typing";
  // The ready, two typing frames and two deliveries of the message. The stream session is handed
  // the repeated one too.
  EXPECT_EQ(streams_->framesSeen(), 5);
}

TEST_F(FrameDispatcherTest, TypingAboutMeCountsOnlyBeforeTheFirstReady) {
  // Before a ready the dispatcher does not know which user is "me", so it cannot leave out this
  // entry. After the ready, the same kind of frame for user 1 is ignored.
  dispatch(typing(10, 1));
  EXPECT_EQ(typing_.typers(10, timer_.now()), std::vector<state::Id>{1}) << "no me yet";
  dispatch(ready());
  dispatch(typing(11, 1));
  EXPECT_TRUE(typing_.typers(11, timer_.now()).empty());

  dispatch(typing(11, 2));
  // Presence ends typing only when the user goes offline: bob stays listed after the online frame
  // and is gone after the offline one.
  dispatch(
      {{"t", "presence"}, {"d", {{"user", {{"id", 2}, {"username", "bob"}}}, {"online", true}}}});
  EXPECT_EQ(typing_.typers(11, timer_.now()), std::vector<state::Id>{2});
  dispatch(
      {{"t", "presence"}, {"d", {{"user", {{"id", 2}, {"username", "bob"}}}, {"online", false}}}});
  EXPECT_TRUE(typing_.typers(11, timer_.now()).empty());
}

TEST_F(FrameDispatcherTest, MutedChannelsAndTheOpenChannel) {
  dispatch(ready());
  take();
  unread_.setMuted(state::IdSet(std::vector<std::int64_t>{11}));
  dispatch(message(1, 11, 2, "quiet"));
  EXPECT_EQ(take(), Calls{}) << "muted and not about me: no alert";
  EXPECT_EQ(unread_.count(11), 1) << "but it still counts";
  // A mention gets through the mute and brings both hooks, the alert first.
  dispatch(message(2, 11, 2, "hey @mira"));
  EXPECT_EQ(take(), (Calls{"alert 2", "mentioned 2"}));

  // The channel open at its end in the focused window: the alert, no mention notice.
  unread_.setFocused(true);
  // With the window focused and the channel open at its end, the user is already looking at the
  // message, so the mention notice is left out. Losing the focus alone is enough to bring it back,
  // as message 4 shows.
  unread_.showing(10, true);
  dispatch(message(3, 10, 2, "@mira look"));
  EXPECT_EQ(take(), Calls{"alert 3"});
  unread_.setFocused(false);
  dispatch(message(4, 10, 2, "@mira again"));
  EXPECT_EQ(take(), (Calls{"alert 4", "mentioned 4"}));

  // My own message concerns nobody.
  dispatch(message(5, 10, 1, "@mira"));
  EXPECT_EQ(take(), Calls{});
}

// The exception from the hook must not leave onFrame(). The later steps still run in their usual
// order, and the world has taken in the ready.
TEST_F(FrameDispatcherTest, AFailingVoiceNoticeCostsOnlyTheNotice) {
  throwInNotices_ = true;
  dispatch(ready());
  EXPECT_EQ(take(), (Calls{"voiceNotices(ready)", "connected(a)", "autoRejoin", "setupCheck"}));
  EXPECT_TRUE(world_.world()->me.has_value());
}

TEST_F(FrameDispatcherTest, ANewestPageCountsWhatTheUnreadMarksHaveNotSeen) {
  dispatch(ready());
  auto page = [](std::vector<Json> messages) {
    return proto::HistoryResponse::fromJson({{"messages", messages}, {"has_more", false}});
  };
  // The last argument tells whether this is an older page. With nothing known about the channel
  // yet, its messages only set the point from which later pages count.
  applyHistory(world_, unread_, 10, page({message(1, 10, 2, "a")["d"]}), false);
  EXPECT_EQ(unread_.count(10), 0) << "the first page of a log counts nothing";

  const auto gap = page({message(1, 10, 2, "a")["d"], message(2, 10, 2, "b")["d"],
                         message(3, 10, 2, "@mira c")["d"], message(4, 10, 1, "mine")["d"]});
  // Messages 2 and 3 are by bob and were not seen before, so they would count on a newest page.
  // Loaded as an older page, they leave the count at 0.
  applyHistory(world_, unread_, 10, gap, true);
  EXPECT_EQ(unread_.count(10), 0) << "an older page counts nothing";

  applyHistory(world_, unread_, 11, page({message(9, 11, 2, "x")["d"]}), false);
  // Message 9 was on the first page and 12 is my own, so 10 and 11 remain and the count is 2. Of
  // those only 11 names mira, which gives one mention.
  applyHistory(world_, unread_, 11,
               page({message(9, 11, 2, "x")["d"], message(10, 11, 2, "y")["d"],
                     message(11, 11, 2, "@mira z")["d"], message(12, 11, 1, "mine")["d"]}),
               false);
  EXPECT_EQ(unread_.count(11), 2);
  EXPECT_EQ(unread_.mentions(11), 1);
}

}  // namespace
}  // namespace orvel::controller
