// The call on the fake clock against a scripted media transport: joining and connecting, the
// resume timeline after a loss, the server link's return with its 70 s window, the endings, the
// microphone gate with push-to-talk's release tail, mute and deafen with their reports and cues,
// the levelled reports, senders' levels and cameras.

#include "app/voice/call_controller.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/tests/scripted_voice.hpp"

namespace orvel::voice {
namespace {

using proto::Json;
using sound::Cue;
using testing::Gate;
using testing::ScriptedMedia;

// A CallController is driven from three sides and watched from three others. Server frames enter
// through onServer, media events through ScriptedMedia and the SessionTransport around it, and
// time through the fake clock. What comes out is collected as sent messages, played cues and a
// list of media calls. Nothing waits on real time, so timers are checked one millisecond before
// they are due and again when they are. A typical run goes through join(), a voice_token frame and
// TransportConnected, after which a loss, a refusal or a user action is played in.
proto::ServerMsg frame(const std::string& json) {
  return proto::readUnion<proto::ServerMsg>(proto::Json::parse(json));
}

class CallTest : public ::testing::Test {
 protected:
  CallTest() {
    orvel::testing::app();
    logSub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.level >= base::LogLevel::info) logged_.push_back(r.message);
    });
    QObject::connect(&call_, &CallController::changed, [this] { ++notified_; });
  }
  // The subscriber captures this and writes into logged_, so it is removed before the members are
  // destroyed.
  ~CallTest() override { log::unsubscribeRecords(logSub_); }

  void server(const std::string& json) { call_.onServer(frame(json)); }
  // Stands for the server's answer to a join. The controller compares the channel with its own, so
  // passing another number gives a token that must be ignored.
  void token(std::int64_t channel = 5, const std::string& token = "tok") {
    server(R"({"t":"voice_token","d":{"channel_id":)" + std::to_string(channel) +
           R"(,"room":"r","token":")" + token + R"("}})");
  }
  void refuse(const std::string& code) {
    server(R"({"t":"error","d":{"code":")" + code + R"(","message":"Refused."}})");
  }
  // isReady() checks that the task finished inside the call. A failed ASSERT in a helper returns
  // from that helper alone, so the test body would still go on.
  void join(std::int64_t channel = 5) { ASSERT_TRUE(call_.join(channel).isReady()); }
  // Brings the call up by the shortest path. Sent messages, cues and media calls from it stay in
  // their lists, which is why many tests clear these right afterwards.
  void connect() {
    join();
    token();
    media_.raise(TransportConnected{});
    ASSERT_EQ(call_.phase(), CallPhase::connected);
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& m : sent_) out.push_back(m["t"].get<std::string>());
    return out;
  }
  int sentCount(const std::string& tag) const {
    int n = 0;
    for (const auto& t : tags()) n += t == tag;
    return n;
  }
  // A first join leaves the resume flag out, hence the default of false. The tag is compared first
  // because voice_leave has no "d" to look into.
  std::vector<proto::Json> resumes() const {
    std::vector<proto::Json> out;
    for (const auto& m : sent_)
      if (m["t"] == "voice_join" && m["d"].value("resume", false)) out.push_back(m);
    return out;
  }
  int cueCount(Cue cue) const { return static_cast<int>(std::count(cues_.begin(), cues_.end(), cue)); }
  bool logged(const std::string& text) const {
    return std::find(logged_.begin(), logged_.end(), text) != logged_.end();
  }

  platform::FakeClock clock_;
  ScriptedMedia media_;
  SessionTransport transport_{media_, {}, clock_};
  std::vector<proto::Json> sent_;
  std::vector<Cue> cues_;
  // Read again at each request through the lambda in Deps; an empty value means the server offers
  // no media rooms.
  std::optional<std::string> livekit_ = "ws://room.test";
  // The channel in which the server's world shows this user. Together with the call's own channel
  // it decides whether a removal or refusal means "moved elsewhere" or "try again".
  std::optional<std::int64_t> listed_;
  std::vector<std::string> logged_;
  int logSub_ = 0;
  int notified_ = 0;
  // Declared last because it holds references to transport_ and clock_ and its callbacks write
  // into the fields above. Members are destroyed in reverse order, so the controller goes before
  // everything it uses.
  CallController call_{
      CallController::Deps{
          .channelName = [](std::int64_t id) { return id == 5 ? std::string("Lounge") : "voice"; },
          .livekitUrl = [this] { return livekit_; },
          .myVoiceChannel = [this] { return listed_; },
          .userName = [](std::int64_t id) { return "user" + std::to_string(id); },
          .send = [this](const proto::ClientMsg& m) { sent_.push_back(proto::toJson(m)); },
          .cue = [this](Cue cue) { cues_.push_back(cue); },
      },
      transport_, clock_};
};

TEST_F(CallTest, JoinAsksTheServerThenConnectsTheRoomWithItsToken) {
  join();
  EXPECT_EQ(sent_.back(),
            proto::Json::parse(
                R"({"t":"voice_join","d":{"channel_id":5,"admin_frames":true,"livekit":true}})"));
  EXPECT_EQ(call_.phase(), CallPhase::joining);
  // While a join is under way, a second one for the same channel sends nothing. During a resume
  // the same call behaves differently and starts over.
  join();  // the same channel again: nothing
  token(6);  // another channel's token
  EXPECT_EQ(call_.phase(), CallPhase::joining);
  token();
  EXPECT_EQ(call_.phase(), CallPhase::connecting);
  // Echo handling is set before the connect. No cue sounds yet, since the joined cue waits for the
  // room itself and not for the token.
  EXPECT_EQ(media_.calls, (std::vector<std::string>{"echo on", "connect ws://room.test tok - -"}));
  EXPECT_TRUE(cues_.empty());

  media_.raise(TransportConnected{});
  EXPECT_EQ(call_.phase(), CallPhase::connected);
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::joined});
  EXPECT_EQ(media_.count("mic on"), 1);
  EXPECT_TRUE(call_.transmitting());
  EXPECT_TRUE(logged("call phase joining -> connecting"));
  EXPECT_TRUE(logged("call phase connecting -> connected"));
  EXPECT_EQ(sentCount("voice_state"), 0);  // nothing to tell: not muted, no camera, no level

  // While connected, the subscriptions are checked every 3 s.
  clock_.advance(platform::Millis(9000));
  EXPECT_EQ(media_.count("ensureSubscribed"), 3);

  // The first remotes report plays nothing; later ones one cue for who came and one for who went.
  media_.raise(RemotesChanged{{7, 8}});
  // From {7, 8} to {8, 9, 10}: 7 left while 9 and 10 came. Two arrivals in one report share a
  // single cue, and the joining cue precedes the leaving one.
  media_.raise(RemotesChanged{{8, 9, 10}});
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::joined, Cue::friendJoined, Cue::friendLeft}));
  EXPECT_EQ(call_.remotes(), (std::set<std::int64_t>{8, 9, 10}));

  ASSERT_TRUE(call_.leave().isReady());
  EXPECT_EQ(sent_.back(), proto::Json::parse(R"({"t":"voice_leave"})"));
  EXPECT_EQ(cues_.back(), Cue::left);
  EXPECT_EQ(media_.calls.back(), "disconnect");
  EXPECT_EQ(call_.phase(), CallPhase::idle);
  // Leaving also ends the 3 s subscription check; a timer left behind would keep calling into a
  // room that is gone.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(CallTest, WithoutTheMediaRoomServerNothingIsAsked) {
  // The missing address is noticed before anything is sent, so the server never counts us as a
  // member of a channel we could not hear.
  livekit_.reset();
  join();
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(call_.phase(), CallPhase::idle);
  EXPECT_EQ(call_.message(), std::string(CallController::kNoLivekit));
}

TEST_F(CallTest, ALostRoomIsResumedWithAsksAtOneThreeEightAndTwentySeconds) {
  connect();
  cues_.clear();
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::disconnected});

  // No token ever comes: asks at 1 s, then 10 s of silence before each next pause.
  const std::vector<std::int64_t> asks = {1000, 14000, 32000, 62000};
  std::int64_t at = 0;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // Stops one millisecond short of the ask, so that one sent too early fails here and one sent
    // too late fails after the next step.
    clock_.advance(platform::Millis(asks[i] - 1 - at));
    EXPECT_EQ(resumes().size(), i) << asks[i];
    clock_.advance(platform::Millis(1));
    ASSERT_EQ(resumes().size(), i + 1) << asks[i];
    EXPECT_EQ(resumes().back(), proto::Json::parse(R"({"t":"voice_join","d":{"channel_id":5,
              "admin_frames":true,"livekit":true,"resume":true}})"));
    at = asks[i];
  }
  // The fourth ask gets its 10 s as well, 62+10 = 72 s. There is no fifth pause, so the call ends
  // there and, unlike when it was moved away, tells the server with voice_leave.
  clock_.advance(platform::Millis(72000 - 1 - at));
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(call_.phase(), CallPhase::idle);
  EXPECT_EQ(call_.message(), std::string(CallController::kLost));
  EXPECT_EQ(sent_.back(), proto::Json::parse(R"({"t":"voice_leave"})"));
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::disconnected});  // one cue for the whole loss
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(CallTest, AResumeTokenConnectsAgainAndRestoresTheCameras) {
  connect();
  call_.setPaneShown(true);
  call_.hideCamera(9, true);
  ASSERT_TRUE(call_.setCamera(true, "cam-1").isReady());
  // Cleared so that the counts below show what the second connect applies again. The new room
  // knows nothing of the pane, the hidden user or the chosen camera, so all three must be
  // repeated.
  media_.calls.clear();
  cues_.clear();

  media_.raise(TransportDisconnected{DisconnectKind::lost});
  clock_.advance(platform::Millis(1000));
  ASSERT_EQ(resumes().size(), 1u);
  token(5, "tok2");
  EXPECT_EQ(media_.calls.back(), "connect ws://room.test tok2 - -");
  media_.raise(TransportConnected{});
  EXPECT_EQ(call_.phase(), CallPhase::connected);
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::disconnected, Cue::reconnected}));
  EXPECT_EQ(media_.count("cameras on"), 1);
  EXPECT_EQ(media_.count("hide 9"), 1);
  EXPECT_EQ(media_.count("camera on cam-1"), 1);
  // The camera is told at connect once more.
  EXPECT_EQ(sent_.back()["t"], "voice_state");
  EXPECT_EQ(sent_.back()["d"]["camera"], true);

  // A second loss: the attempts count from the start again.
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  // One second is the first pause. Had the attempt counter survived the successful resume, the ask
  // would come at 3 s.
  clock_.advance(platform::Millis(1000));
  EXPECT_EQ(resumes().size(), 2u);
}

TEST_F(CallTest, AFailedResumeConnectUsesUpAnAttempt) {
  connect();
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  clock_.advance(platform::Millis(1000));
  media_.connectFailure = "refused";
  // The connect fails while the token is being handled. That ends the attempt at once, so the next
  // pause of 3 s starts here without the 10 s of waiting for a token.
  token();
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
  EXPECT_TRUE(logged("connect failed: runtime_error"));
  clock_.advance(platform::Millis(2999));
  EXPECT_EQ(resumes().size(), 1u);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(resumes().size(), 2u);

  // A room lost while the resume connects fails that attempt too.
  media_.connectFailure.reset();
  // The gate keeps this connect open, so the loss arrives in the middle of it. The attempt is over
  // without waiting for the connect, and the third pause, 8 s, begins.
  Gate gate;
  media_.connects.push_back(gate);
  token();
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  clock_.advance(platform::Millis(7999));
  EXPECT_EQ(resumes().size(), 2u);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(resumes().size(), 3u);
  gate.release();  // the late end of that attempt's connect moves nothing
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
}

TEST_F(CallTest, FirstConnectThatFailsOrHangsGivesUp) {
  // Two ways to fail: the connect reports an error at once, or it never ends and is cut off after
  // 15 s. Both must look the same to the user and to the server.
  for (const bool hang : {false, true}) {
    sent_.clear();
    cues_.clear();
    Gate gate;
    if (hang)
      media_.connects.push_back(gate);
    else
      media_.connectFailure = "no route";
    join();
    token();
    if (hang) {
      clock_.advance(platform::Millis(14999));
      EXPECT_EQ(call_.phase(), CallPhase::connecting);
      clock_.advance(platform::Millis(1));
    }
    // Unlike a lost room, a first connect gets no retry. The voice_leave takes back the join the
    // server has already accepted.
    EXPECT_EQ(call_.phase(), CallPhase::idle) << hang;
    EXPECT_EQ(call_.message(), std::string(CallController::kNoConnect));
    EXPECT_EQ(cues_, std::vector<Cue>{Cue::disconnected});
    EXPECT_EQ(tags(), (std::vector<std::string>{"voice_join", "voice_leave"}));
    // Ends the connect that was left hanging. Its late result must not disturb the idle controller
    // or the next round.
    gate.release();
    media_.connectFailure.reset();
  }
  EXPECT_TRUE(logged("connect failed: TimeoutException"));
}

TEST_F(CallTest, TheRoomsOwnReconnectPlaysOneCueEachWay) {
  connect();
  cues_.clear();
  // The transport may repeat its report; the cue belongs to the change of state, so three reports
  // give one. The phase stays connected because the room is mending itself and no new token is
  // needed.
  for (int i = 0; i < 3; ++i) media_.raise(TransportReconnecting{});
  EXPECT_TRUE(call_.reconnecting());
  EXPECT_EQ(call_.phase(), CallPhase::connected);
  media_.raise(TransportReconnected{});
  media_.raise(TransportReconnected{});
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::disconnected, Cue::reconnected}));

  // The client gave up on its own: the loss cue already played stays the only one.
  cues_.clear();
  media_.raise(TransportReconnecting{});
  // Giving up turns the same outage into a resume. The disconnected cue has already sounded, so
  // the next one is due when the room is back.
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
  clock_.advance(platform::Millis(1000));
  token();
  media_.raise(TransportConnected{});
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::disconnected, Cue::reconnected}));
}

TEST_F(CallTest, TheServerLinkComingBackKeepsTheRoomAndAsksForTenSecondsOfRefusals) {
  connect();
  cues_.clear();
  sent_.clear();
  // The media room is untouched when just the server link drops, so the ask goes out beside the
  // running call. Reports are held until the server has answered with a token.
  call_.onReadyAgain();
  ASSERT_EQ(resumes().size(), 1u);
  EXPECT_TRUE(call_.reportsHeld());

  // The server does not know our new socket yet: the ask is repeated every 5 s for 70 s.
  call_.setMuted(true);
  // Muting takes effect locally and plays its cue, while the report for the server waits.
  EXPECT_EQ(sentCount("voice_state"), 0);
  // The refusal at 0 s brings an ask at 5 s, and so on to the refusal at 65 s with its ask at 70
  // s: 1 + 14 = 15. Refusals from 70 s on bring no more, and the loop runs to 100 s to show it.
  for (int i = 0; i < 20; ++i) {
    refuse("not_in_voice");
    clock_.advance(platform::Millis(5000));
  }
  EXPECT_EQ(resumes().size(), 15u);  // the ask at 0 s and a repeat each 5 s up to 70 s
  EXPECT_EQ(call_.phase(), CallPhase::connected);
  EXPECT_EQ(clock_.now(), platform::Millis(100000));
  refuse("not_in_voice");
  clock_.advance(platform::Millis(60000));
  EXPECT_EQ(resumes().size(), 15u);
  // Running out of the window ends the asking, not the call: the room still works, so it is
  // neither left nor reported as lost.
  EXPECT_EQ(call_.phase(), CallPhase::connected);
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::muted});
  EXPECT_TRUE(media_.calls.back() != "disconnect");
}

TEST_F(CallTest, ATokenAfterTheLinkCameBackSendsTheHeldReportOnce) {
  connect();
  call_.onReadyAgain();
  call_.setMuted(true);
  EXPECT_EQ(sentCount("voice_state"), 0);
  // The token proves that the server knows this connection again. It releases the held report,
  // which carries the current state, but is not used to connect, as the room is already up.
  token(5, "fresh");
  EXPECT_FALSE(call_.reportsHeld());
  EXPECT_EQ(sent_.back(),
            proto::Json::parse(R"({"t":"voice_state","d":{"muted":true,"deafened":false}})"));
  EXPECT_EQ(media_.count("connect"), 1);  // the running room stays
  // Later refusals are not about the ask any more.
  refuse("not_in_voice");
  clock_.advance(platform::Millis(10000));
  EXPECT_EQ(resumes().size(), 1u);
}

TEST_F(CallTest, RefusalsWhileResumingWaitForTheOwnSocketWithinTheWindow) {
  connect();
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  // Without this the first ask would wait for its 1 s pause; the returning link is reason enough
  // to ask now.
  call_.onReadyAgain();  // the ask goes out at once
  ASSERT_EQ(resumes().size(), 1u);
  // While resuming, a refused ask is repeated after 2 s instead of 5 s. One ask at the start and
  // five repeats make six, and none of them counts as a new attempt.
  for (int i = 0; i < 5; ++i) {
    refuse("not_in_voice");
    clock_.advance(platform::Millis(1999));
    EXPECT_EQ(resumes().size(), 1u + i);
    clock_.advance(platform::Millis(1));
    EXPECT_EQ(resumes().size(), 2u + i);
  }
  // Still the first attempt: its ask timer gives 10 s, then the next pause is 3 s.
  clock_.advance(platform::Millis(10000));
  EXPECT_EQ(resumes().size(), 6u);
  // The 3 s pause is the second in the row, which shows that the refusals used up nothing. Had
  // they counted, a longer pause would be due.
  clock_.advance(platform::Millis(3000));
  EXPECT_EQ(resumes().size(), 7u);
  EXPECT_EQ(call_.phase(), CallPhase::resuming);

  // Listed in another channel now: the call moved away.
  listed_ = 9;
  refuse("not_in_voice");
  EXPECT_EQ(call_.phase(), CallPhase::idle);
  EXPECT_EQ(call_.message(), std::string(CallController::kMovedAway));
  // voice_leave names no channel, so sending one here could not be told apart from leaving channel
  // 9, where the user now is.
  EXPECT_EQ(sent_.back()["t"], "voice_join");  // no leave
}

TEST_F(CallTest, ARefusalBeforeTheRoomConnectsIsHandledWhenItDoes) {
  join();
  token();
  call_.onReadyAgain();  // connecting: the ask goes out, its refusal waits
  // The refusal must not end the connect that is under way. It is kept until the room is up, and
  // the repeat comes 5 s after that.
  refuse("not_in_voice");
  EXPECT_EQ(call_.phase(), CallPhase::connecting);
  media_.raise(TransportConnected{});
  clock_.advance(platform::Millis(5000));
  EXPECT_EQ(resumes().size(), 2u);
}

TEST_F(CallTest, EndingsSendWhatTheyShould) {
  // One way for a call to end, with everything it may leave behind. tags starts with the round's
  // own voice_join, so a second entry is what the ending itself sent.
  struct Case {
    std::string name;
    std::function<void()> end;
    std::optional<std::string> message;
    std::vector<std::string> tags;
    std::vector<Cue> cues;
    bool disconnects;
  };
  // Three things vary. voice_leave is sent when the connection was lost, not when someone else
  // ended or moved the call. The transport is told to disconnect unless it reported a duplicate
  // identity or our own leaving. A removed_by for channel 6 does not concern the call in channel 5
  // and changes nothing.
  const std::vector<Case> cases = {
      {"duplicate identity",
       [this] { media_.raise(TransportDisconnected{DisconnectKind::duplicateIdentity}); },
       CallController::kMovedAway, {"voice_join"}, {}, false},
      {"removed, listed elsewhere",
       [this] {
         listed_ = 8;
         media_.raise(TransportDisconnected{DisconnectKind::removed});
       },
       CallController::kMovedAway, {"voice_join"}, {}, true},
      {"removed by an admin",
       [this] { server(R"({"t":"removed_by","d":{"by":3,"channel_id":5}})"); },
       "user3 removed you from Lounge.", {"voice_join"}, {Cue::left}, true},
      {"removed from another channel",
       [this] { server(R"({"t":"removed_by","d":{"by":3,"channel_id":6}})"); },
       std::nullopt, {"voice_join"}, {}, false},
      {"lost while connecting",
       [this] { media_.raise(TransportDisconnected{DisconnectKind::lost}); },
       CallController::kLost, {"voice_join", "voice_leave"}, {Cue::disconnected}, true},
      {"the room left by us", [this] { media_.raise(TransportDisconnected{DisconnectKind::left}); },
       std::nullopt, {"voice_join"}, {}, false},
  };
  for (const auto& c : cases) {
    // Some cases leave the call running, so each round first leaves whatever the last one left.
    // The join that follows also clears the earlier sentence, as the cases without a message
    // require.
    ASSERT_TRUE(call_.leave().isReady());
    listed_.reset();
    join();
    token();
    // Keeps just this round's voice_join and drops what leave() and earlier rounds sent.
    sent_ = {sent_.back()};
    cues_.clear();
    media_.calls.clear();
    c.end();
    EXPECT_EQ(call_.message(), c.message) << c.name;
    EXPECT_EQ(tags(), c.tags) << c.name;
    EXPECT_EQ(cues_, c.cues) << c.name;
    EXPECT_EQ(media_.count("disconnect"), c.disconnects ? 1 : 0) << c.name;
  }
  // Removed while the world still lists us in the call's channel: resumed.
  ASSERT_TRUE(call_.leave().isReady());
  connect();
  // The server still counts us in channel 5, so the removal from the media room is treated like a
  // loss and not as a move.
  listed_ = 5;
  media_.raise(TransportDisconnected{DisconnectKind::removed});
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
}

TEST_F(CallTest, RefusalsWhileJoiningEndTheCallWithTheServersSentence) {
  join();
  // Being asked to slow down says nothing about the channel, so the join stays open. The next code
  // does reject it and ends the call, without a voice_leave since there is nothing to leave.
  refuse("rate_limited");
  EXPECT_EQ(call_.phase(), CallPhase::joining);
  refuse("channel_not_found");
  EXPECT_EQ(call_.phase(), CallPhase::idle);
  EXPECT_EQ(call_.message(), "Refused.");
  EXPECT_EQ(tags(), std::vector<std::string>{"voice_join"});
}

TEST_F(CallTest, JoiningTheSameChannelWhileResumingStartsAfresh) {
  connect();
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  sent_.clear();
  // A join by the user outranks the resume: the old room is closed and a plain join goes out,
  // without the resume flag.
  join();
  EXPECT_EQ(call_.phase(), CallPhase::joining);
  EXPECT_EQ(media_.calls.back(), "disconnect");
  EXPECT_EQ(sent_,
            std::vector<proto::Json>{proto::Json::parse(
                R"({"t":"voice_join","d":{"channel_id":5,"admin_frames":true,"livekit":true}})")});
  // 100 s is longer than the whole 72 s resume schedule, so a timer of the old resume that
  // survived would show up here.
  clock_.advance(platform::Millis(100000));
  EXPECT_TRUE(resumes().empty());
}

// --- the microphone gate, mute and deafen ----------------------------------------------------

TEST_F(CallTest, PushToTalkKeepsTheMicrophoneThroughShortReleases) {
  call_.setMode(settings::PttMode::pushToTalk);
  call_.setPttReleaseDelay(platform::Millis(150));
  connect();
  EXPECT_EQ(media_.calls.back(), "mic off");
  cues_.clear();
  media_.calls.clear();

  call_.setPttHeld(true);
  EXPECT_TRUE(call_.transmitting());
  call_.setPttHeld(false);
  // 100 ms is within the 150 ms tail, so pressing again must cancel the pending release. The 500
  // ms that follow would let a forgotten timer fire and close the microphone in mid-speech.
  clock_.advance(platform::Millis(100));
  call_.setPttHeld(true);  // back within the tail: never released
  clock_.advance(platform::Millis(500));
  EXPECT_TRUE(call_.transmitting());
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::pttOn});
  EXPECT_EQ(media_.calls, std::vector<std::string>{"mic on"});

  call_.setPttHeld(false);
  clock_.advance(platform::Millis(149));
  EXPECT_TRUE(call_.transmitting());
  clock_.advance(platform::Millis(1));
  EXPECT_FALSE(call_.transmitting());
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::pttOn, Cue::pttOff}));
  EXPECT_EQ(media_.calls, (std::vector<std::string>{"mic on", "mic off"}));

  // A release `now` skips the tail.
  call_.setPttHeld(true);
  // The true asks for an immediate release, so no clock step is needed before the check.
  call_.setPttHeld(false, true);
  EXPECT_FALSE(call_.transmitting());

  // Push-to-mute: on while the key is up, off while it is down, at once and silently.
  cues_.clear();
  call_.setMode(settings::PttMode::pushToMute);
  // Switching the mode works the gate again at once: the key is up, which was silence under
  // push-to-talk and is speech here.
  EXPECT_TRUE(call_.transmitting());
  call_.setPttHeld(true);
  EXPECT_FALSE(call_.transmitting());
  call_.setPttHeld(false);
  EXPECT_TRUE(call_.transmitting());
  EXPECT_TRUE(cues_.empty());
}

TEST_F(CallTest, AReleasePendingWhenTheCallEndsIsDropped) {
  call_.setMode(settings::PttMode::pushToTalk);
  call_.setPttReleaseDelay(platform::Millis(150));
  connect();
  call_.setPttHeld(true);
  call_.setPttHeld(false);
  cues_.clear();
  // The tail still has 150 ms to run. Leaving drops it, or the off cue would sound after the call
  // has ended.
  ASSERT_TRUE(call_.leave().isReady());
  clock_.advance(platform::Millis(1000));
  EXPECT_FALSE(call_.pttHeld());
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::left});
}

TEST_F(CallTest, MuteAndDeafenReportAndCue) {
  connect();
  cues_.clear();
  sent_.clear();
  // Deafening implies muting: the report says both, the microphone closes and playback stops. Just
  // one cue sounds for it.
  call_.setDeafened(true);
  EXPECT_EQ(sent_.back(),
            proto::Json::parse(R"({"t":"voice_state","d":{"muted":true,"deafened":true}})"));
  EXPECT_FALSE(media_.playback);
  EXPECT_FALSE(call_.transmitting());
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::deafened});

  // Both off while deafened: one report, only the undeafen cue.
  cues_.clear();
  sent_.clear();
  // Clearing the two flags one by one would send an in-between state and play two cues, so they
  // change together.
  call_.setMuteDeafen();
  EXPECT_EQ(sent_, std::vector<proto::Json>{proto::Json::parse(
                       R"({"t":"voice_state","d":{"muted":false,"deafened":false}})")});
  EXPECT_EQ(cues_, std::vector<Cue>{Cue::undeafened});
  EXPECT_TRUE(media_.playback);

  call_.setMuted(true);
  call_.setMuted(true);  // again: another report, no cue
  // Three reports since the list was cleared: one from setMuteDeafen() and one for each
  // setMuted(true). A repeated call reports again, but the cue depends on a real change.
  EXPECT_EQ(sentCount("voice_state"), 3);
  EXPECT_EQ(cues_, (std::vector<Cue>{Cue::undeafened, Cue::muted}));

  // An admin's mute while deafened: muted silently, with the sentence.
  call_.setMuted(false);
  call_.setDeafened(true);
  cues_.clear();
  sent_.clear();
  // The mute comes from the server, so no report goes back; the message alone tells the user what
  // happened.
  server(R"({"t":"muted_by","d":{"by":4}})");
  EXPECT_TRUE(call_.muted());
  EXPECT_EQ(call_.message(), "user4 muted your microphone.");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(cues_.empty());

  // Mute and deafen outlive the call.
  ASSERT_TRUE(call_.leave().isReady());
  EXPECT_TRUE(call_.muted());
  EXPECT_TRUE(call_.deafened());
  sent_.clear();
  join();
  token();
  media_.raise(TransportConnected{});
  // A fresh call with default settings sends no voice_state. Here the flags were carried over, so
  // the server must hear of them on connect, and playback is kept off.
  EXPECT_EQ(sent_.back(),
            proto::Json::parse(R"({"t":"voice_state","d":{"muted":true,"deafened":true}})"));
  EXPECT_FALSE(media_.playback);
}

TEST_F(CallTest, AFailedMicrophoneSwitchIsRetriedAtTheNextChange) {
  call_.setMode(settings::PttMode::pushToTalk);
  media_.micFailure = "device gone";
  // Under push-to-talk the first switch on connect is "mic off", and that is the one that fails.
  // The call goes on, with the failure remembered.
  connect();
  EXPECT_TRUE(call_.micFailed());
  media_.micFailure.reset();
  call_.setPttHeld(true);
  EXPECT_FALSE(call_.micFailed());
  // The failed switch and the one caused by the key make two. No timer retries it; the next change
  // of the gate does.
  EXPECT_EQ(media_.count("mic"), 2);
}

TEST_F(CallTest, LevelledValuesAreReportedOnMovesOfTwoAtMostEveryTenSeconds) {
  connect();
  sent_.clear();
  // A report without the field means that no levelling applies, which is kept apart from a value
  // of 0.
  const auto levelled = [this] {
    std::vector<std::optional<int>> out;
    for (const auto& m : sent_)
      out.push_back(m["d"].contains("levelled") ? std::optional<int>(m["d"]["levelled"].get<int>())
                                                : std::nullopt);
    return out;
  };
  call_.setLevelled(3);
  EXPECT_EQ(levelled(), std::vector<std::optional<int>>{3});
  clock_.advance(platform::Millis(10000));
  call_.setLevelled(4);  // a move of one
  EXPECT_EQ(sent_.size(), 1u);
  // Measured from the last reported value, 3, and not from the 4 that was held back; otherwise a
  // climb in steps of one would never be reported.
  call_.setLevelled(5);
  EXPECT_EQ(levelled(), (std::vector<std::optional<int>>{3, 5}));
  // The last report went out at 10 s, so this one is held until 20 s. A change held back by the
  // interval is sent later, not dropped.
  call_.setLevelled(9);  // within 10 s of the last report: sent when they end
  clock_.advance(platform::Millis(9999));
  EXPECT_EQ(sent_.size(), 2u);
  clock_.advance(platform::Millis(1));
  EXPECT_EQ(levelled(), (std::vector<std::optional<int>>{3, 5, 9}));
  clock_.advance(platform::Millis(10000));
  call_.setLevelled(std::nullopt);
  EXPECT_EQ(levelled(), (std::vector<std::optional<int>>{3, 5, 9, std::nullopt}));
  EXPECT_TRUE(logged("levelled report: none"));
}

TEST_F(CallTest, SendersLevelsFollowStatesRostersAndReady) {
  // No call is running here: levels are gathered from the server's frames regardless, so they are
  // ready when a room is joined.
  server(R"({"t":"voice_state","d":{"user":7,"muted":false,"deafened":false,"levelled":-6}})");
  EXPECT_EQ(media_.senderLevels, (std::map<std::int64_t, int>{{7, -6}}));
  server(R"({"t":"voice_roster","d":{"channel_id":5,"members":[7,8],
            "states":[{"user":7,"muted":false,"deafened":false,"levelled":-6},
                      {"user":8,"muted":false,"deafened":false,"levelled":4}]}})");
  EXPECT_EQ(media_.senderLevels, (std::map<std::int64_t, int>{{7, -6}, {8, 4}}));
  const int updates = media_.senderLevelUpdates;
  // A roster speaks for its own channel alone. The empty one for channel 6 must neither clear the
  // levels of channel 5 nor pass the same map to the transport again.
  server(R"({"t":"voice_roster","d":{"channel_id":6,"members":[]}})");  // changes nothing
  EXPECT_EQ(media_.senderLevelUpdates, updates);
  // 7 is missing from the new roster of channel 5, so its level is dropped and not left to be
  // applied if the user returns.
  server(R"({"t":"voice_roster","d":{"channel_id":5,"members":[8],
            "states":[{"user":8,"muted":false,"deafened":false,"levelled":4}]}})");
  EXPECT_EQ(media_.senderLevels, (std::map<std::int64_t, int>{{8, 4}}));
  // A state without a level removes the stored one, so absence means "none" and not "unchanged".
  server(R"({"t":"voice_state","d":{"user":8,"muted":false,"deafened":false}})");
  EXPECT_TRUE(media_.senderLevels.empty());
}

TEST_F(CallTest, CamerasSwitchWithReportsAndLateFailuresChangeNothing) {
  connect();
  sent_.clear();
  // When the room does not permit cameras the switch stops before any report, so others never see
  // a camera that was not there.
  media_.allowCamera = false;
  ASSERT_TRUE(call_.setCamera(true).isReady());
  EXPECT_EQ(call_.message(), "This server does not allow cameras yet");
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(call_.cameraOn());

  media_.allowCamera = true;
  media_.cameraProblem = CameraProblem::busy;
  ASSERT_TRUE(call_.setCamera(true).isReady());
  EXPECT_FALSE(call_.cameraOn());
  EXPECT_EQ(call_.message(), "Camera already in use");
  EXPECT_EQ(sent_.back()["d"].value("camera", false), false);
  EXPECT_TRUE(logged("camera failed: busy"));

  // A failure of a start the user overtook (off and on again) is dropped.
  Gate gate;
  // The gate holds the first start open while the camera is switched off and then on again with
  // another device. That second start succeeds, so by then the first one no longer matters.
  media_.cameraGate = gate;
  auto first = call_.setCamera(true);
  ASSERT_TRUE(call_.setCamera(false).isReady());
  media_.cameraGate.reset();
  media_.cameraProblem.reset();
  ASSERT_TRUE(call_.setCamera(true, "cam-2").isReady());
  // Set just before the release so that the first start ends in an error. If that result were
  // taken, it would switch off cam-2, which is running.
  media_.cameraProblem = CameraProblem::notFound;
  gate.release();
  EXPECT_TRUE(first.isReady());
  EXPECT_TRUE(call_.cameraOn());
  EXPECT_EQ(call_.cameraDevice(), "cam-2");
  EXPECT_EQ(sent_.back()["d"]["camera"], true);

  // Hidden cameras are shown without a track until the transport reports again.
  media_.raise(CamerasChanged{{{7, RemoteCamera{nullptr, false}}}});
  call_.hideCamera(7, true);
  EXPECT_TRUE(call_.cameras().at(7).hidden);
  EXPECT_EQ(media_.count("hide 7"), 1);

  // Going idle resets the camera state.
  ASSERT_TRUE(call_.leave().isReady());
  EXPECT_FALSE(call_.cameraOn());
  EXPECT_TRUE(call_.cameras().empty());
  EXPECT_TRUE(call_.hiddenCameras().empty());
}

TEST_F(CallTest, FriendLinksNotifyOnlyOnChange) {
  connect();
  // Connecting raises changed as well, so the count is taken afterwards and compared by
  // difference.
  const int before = notified_;
  const FriendLink good{0.5, 5, 20};
  media_.raise(FriendLinksChanged{{{7, good}}});
  EXPECT_EQ(notified_, before + 1);
  // Equal figures raise no signal; without that check each periodic report would redraw the view
  // for nothing.
  media_.raise(FriendLinksChanged{{{7, good}}});
  EXPECT_EQ(notified_, before + 1);
  // With a loss of 12 where it was 0.5, user 7 now counts as troubled; the figures themselves stay
  // readable through friendLinks().
  media_.raise(FriendLinksChanged{{{7, FriendLink{12, 80, 20}}}});
  EXPECT_EQ(call_.troubled(), std::set<std::int64_t>{7});
  EXPECT_EQ(call_.friendLinks().at(7).loss, 12);
}

TEST_F(CallTest, DisposeLeavesNothingRunning) {
  connect();
  call_.setPttReleaseDelay(platform::Millis(150));
  // Piles up work before dispose(): an open ask for the server link, then a resume whose connect
  // hangs on the gate.
  call_.onReadyAgain();
  Gate gate;
  media_.connects.push_back(gate);
  media_.raise(TransportDisconnected{DisconnectKind::lost});
  clock_.advance(platform::Millis(1000));
  token();
  call_.dispose();
  // The controller's own timers must all be gone. One may remain if the transport is still
  // ticking, since transport_ belongs to the fixture and is not ended by dispose().
  EXPECT_EQ(clock_.pendingTimers(), transport_.ticking() ? 1u : 0u);  // the adapter's own tick
  media_.raise(TransportConnected{});
  // The phase keeps the value it had at dispose(), because later media events no longer reach the
  // call.
  EXPECT_EQ(call_.phase(), CallPhase::resuming);
  // Lets the suspended connect finish after dispose(), so its late result also meets a controller
  // that has stopped.
  gate.release();
}

}  // namespace
}  // namespace orvel::voice
