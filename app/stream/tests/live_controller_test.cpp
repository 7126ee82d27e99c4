// The live controller's state table against the stand-in server and the fake helper, on the
// fake clock: the road to live and back, stops at each stage, silence, each end reason,
// refusals, the ask's time-out, re-codec for viewers, and the server's own end.

#include <gtest/gtest.h>

#include "app/stream/tests/stream_rig.hpp"

namespace orvel::stream {
namespace {

using testing::kAlice;
using testing::kBob;
using testing::kDemo;
using testing::LogTap;
using testing::Rig;
using testing::RigOptions;
using testing::settle;
using testing::waitFor;

TEST(LiveController, GoesLiveWithTheChosenWindowAndStopsWithOneStreamStop) {
  LogTap log;
  Rig rig;
  rig.joinVoice();
  ASSERT_TRUE(rig.live().available());
  rig.goLive();
  const auto input = rig.helper.input();
  // Ends the test here when nothing arrived, since input[0] below would be out of range.
  ASSERT_FALSE(input.empty());
  const proto::Json start = proto::parseJson(input[0]);
  EXPECT_EQ(start["d"]["source"], "w:42");
  EXPECT_EQ(start["d"]["quality"],
            proto::Json::parse(R"({"fps":60,"max_kbps":16000,"max_height":1080})"));
  EXPECT_EQ(start["d"]["codec"], "av1") << "no viewers yet";
  EXPECT_EQ(start["d"]["game_audio"], true);
  EXPECT_EQ(start["d"]["encoder"], "auto");
  EXPECT_EQ(start["d"]["url"], "ws://127.0.0.1:7880");
  EXPECT_FALSE(start["d"]["token"].get<std::string>().empty());
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  EXPECT_TRUE(log.has("INFO stream.live: live phase starting -> live"));
  EXPECT_EQ(rig.settings.streaming.lastSourceTitle, "Blockfall");
  EXPECT_EQ(rig.settings.streaming.lastSourceExe, "blockfall");
  // The stream has to be in the world before the stop, or its absence further down would prove
  // nothing.
  ASSERT_TRUE(waitFor([&] { return rig.world.world()->streams.contains(kDemo); }));

  rig.live().stop();
  // A running helper is given time to finish, so the phase is ending first and idle only once the
  // helper is done.
  EXPECT_EQ(rig.live().phase(), LivePhase::ending);
  ASSERT_TRUE(rig.waitPhase(LivePhase::idle));
  EXPECT_EQ(rig.live().notice(), std::nullopt);
  // Index 0 is the start line. The stop at index 1 shows that no other line went to the helper in
  // between.
  EXPECT_EQ(rig.helper.input().at(1), R"({"t":"stop"})");
  EXPECT_EQ(rig.sentCount("stream_stop"), 1);
  ASSERT_TRUE(waitFor([&] { return !rig.world.world()->streams.contains(kDemo); }));
  EXPECT_EQ(rig.framesTo("stream_stop").size(), 1u);
}

TEST(LiveController, GoingLiveNeedsACallAProbeAndAHelper) {
  Rig rig;
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  EXPECT_EQ(rig.live().phase(), LivePhase::idle) << "not in a call";
  rig.joinVoice();
  // Taken away only after joining the call, so that the missing probe is the one thing left to
  // hold the start back.
  rig.probe.reset();
  EXPECT_FALSE(rig.live().available());
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  EXPECT_EQ(rig.live().phase(), LivePhase::idle) << "no probe";
  settle(50);
  EXPECT_TRUE(rig.framesTo("stream_start").empty());
}

TEST(LiveController, StopWhileTheAskIsQueuedSendsNothing) {
  Rig rig;
  rig.joinVoiceAs("alice");
  // Alice has to be live so that there is something to watch, and so an ask to put in front of the
  // start.
  rig.goLiveAs("alice");
  rig.joinVoice();
  ASSERT_TRUE(waitFor([&] { return rig.watch().canWatch(kAlice); }));
  // The watch ask goes out first; the start waits behind it and is withdrawn before it leaves.
  rig.watch().watch(kAlice);
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  EXPECT_EQ(rig.live().phase(), LivePhase::starting);
  rig.live().stop();
  // Idle at once, without ending: the ask had not left and no helper runs, so there is nothing to
  // wait for.
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  EXPECT_EQ(rig.live().notice(), std::nullopt);
  // The answer to the watch is the moment the queue would send its next ask. A start that was
  // still queued would go out now.
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  settle(50);
  EXPECT_TRUE(rig.framesTo("stream_start").empty());
  EXPECT_TRUE(rig.framesTo("stream_stop").empty());
}

TEST(LiveController, StopWhileTheAskIsInFlightUndoesItWhenTheTokenComes) {
  LogTap log;
  Rig rig;
  rig.joinVoice();
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  // The ask has already left and can't be withdrawn. It is given up, with a stream_stop kept as
  // its undo for when the token comes.
  rig.live().stop();
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  EXPECT_EQ(rig.sentCount("stream_stop"), 0) << "nothing to stop yet";
  // The token arrives: the queue sends the stop, the token goes nowhere.
  ASSERT_TRUE(waitFor([&] { return rig.sentCount("stream_stop") == 1; }));
  ASSERT_TRUE(waitFor([&] { return rig.framesTo("stream_stop").size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !rig.world.world()->streams.contains(kDemo); }));
  settle(50);
  EXPECT_TRUE(rig.helper.input().empty()) << "no helper was started";
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
}

TEST(LiveController, StopWhileTheHelperStartsStopsTheServerAtOnceAndTheHelperWhenItIsUp) {
  // The delay runs on the fake clock, so the helper stays in its start until the test advances by
  // 500 ms.
  Rig rig({.slowStart = platform::Millis(500)});
  rig.joinVoice();
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  ASSERT_TRUE(waitFor([&] { return rig.world.world()->streams.contains(kDemo); }));
  // The stream in the world shows that the server accepted the start; the pause lets the token
  // reach the controller and the launch begin.
  settle(50);
  rig.live().stop();
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  // The token is already here, so unlike with an ask in flight the stream_stop needs no waiting.
  EXPECT_EQ(rig.sentCount("stream_stop"), 1);
  rig.clock.advance(platform::Millis(500));
  // The helper that started late gets its stop and is closed.
  ASSERT_TRUE(waitFor([&] { return rig.helper.received("\"t\":\"stop\""); }));
  // The whole input is the one stop: the late helper is never told to start a stream.
  EXPECT_EQ(rig.helper.input(), std::vector<std::string>{R"({"t":"stop"})"});
  EXPECT_EQ(rig.sentCount("stream_stop"), 1);
}

TEST(LiveController, FortyFiveSecondsOfSilenceStopTheHelperAndTheStream) {
  LogTap log;
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_LIVE", "silent"}}});
  rig.joinVoice();
  rig.goLive();
  rig.clock.advance(LiveController::kSilenceLimit - platform::Millis(1));
  // One millisecond short of the limit nothing has happened yet; the next one brings the end.
  EXPECT_EQ(rig.live().phase(), LivePhase::starting);
  rig.clock.advance(platform::Millis(1));
  // Silence leads straight to idle, with no ending phase, as this helper can't be expected to
  // answer a stop either.
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  EXPECT_EQ(rig.live().notice(), "The stream stopped answering and was closed.");
  EXPECT_TRUE(log.has("WARNING stream.live: live helper silent for 45 s"));
  EXPECT_EQ(rig.sentCount("stream_stop"), 1);
  // The helper still gets its stop line, although the controller no longer waits for it.
  ASSERT_TRUE(waitFor([&] { return rig.helper.received("\"t\":\"stop\""); }));
}

TEST(LiveController, AHelperThatDoesNotEndIsLetGoAfterFiveSecondsWithoutTheSilenceLimit) {
  LogTap log;
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_LIVE", "slow-end"}}});
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  rig.live().stop();
  EXPECT_EQ(rig.live().phase(), LivePhase::ending);
  // The limit for ending counts from the stop, so 5 s less 1 ms still leaves the phase at ending.
  rig.clock.advance(LiveController::kEndLimit - platform::Millis(1));
  EXPECT_EQ(rig.live().phase(), LivePhase::ending);
  rig.clock.advance(platform::Millis(1));
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  // The user asked for this stop, so the slow helper is a matter for the log and not for a notice.
  EXPECT_EQ(rig.live().notice(), std::nullopt);
  EXPECT_TRUE(log.has("WARNING stream.live: live helper did not end within 5 s"));
  EXPECT_FALSE(log.has("WARNING stream.live: live helper silent for 45 s"));
  EXPECT_EQ(rig.sentCount("stream_stop"), 1);
}

// Each way the helper can end a stream, and the sentence the user reads.
TEST(LiveController, EachEndReasonOfTheHelperHasItsNotice) {
  struct Case {
    // What follows "ended:" is the reason the helper gives. Text after "failed: " is carried into
    // the sentence, and a reason like "tired" gets the general one.
    const char* mode;
    // Empty where the user should read nothing, as after a normal stop.
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"ended:stop", std::nullopt},
      {"ended:source_ended", "The shared window or screen went away."},
      {"ended:disconnected", "The stream lost its connection."},
      {"ended:failed: encoder crashed", "The stream failed: encoder crashed"},
      {"ended:tired", "The stream ended."},
      {"exit", "The stream stopped unexpectedly."},
      // The in-app stream's ends read as failures; an error line just before stays.
      {"ended:refused", "Screen capture was not allowed, so the stream did not start."},
      {"ended:failed", "The stream failed."},
      {"ended:lost", "The stream stopped unexpectedly."},
      {"error-ended:failed", "The stream did not start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_LIVE", c.mode}}});
    rig.joinVoice();
    rig.goLive();
    ASSERT_TRUE(rig.waitPhase(LivePhase::idle));
    EXPECT_EQ(rig.live().notice(), c.notice);
    // Nobody called stop() here. The controller itself tells the server, once for each end, even
    // when the helper just exits.
    EXPECT_EQ(rig.sentCount("stream_stop"), 1);
    ASSERT_TRUE(waitFor([&] { return !rig.world.world()->streams.contains(kDemo); }));
  }
}

TEST(LiveController, AnErrorLineOnlySetsTheNotice) {
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_LIVE", "error"}}});
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(waitFor([&] { return rig.live().notice().has_value(); }));
  EXPECT_EQ(rig.live().notice(), "Game sound cannot be captured.");
  // An error line is not an end: the notice is set while the stream stays live.
  EXPECT_EQ(rig.live().phase(), LivePhase::live);
  rig.live().dismissError();
  EXPECT_EQ(rig.live().notice(), std::nullopt);
}

TEST(LiveController, RefusalsEndTheStartWithTheirSentenceAndNoStop) {
  struct Case {
    const char* code;
    const char* notice;
  };
  const Case cases[] = {
      {"already_live", "You are already live, maybe on another device."},
      {"not_in_voice", "Join a voice channel to go live."},
      {"empty_title", "Pick a window or screen with a name."},
      {"wrong_backend", "Streaming is not available on this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    rig.joinVoice();
    // Set up before the ask goes out, so that the server refuses this very start.
    rig.server.control("refuse_frame", {{"tag", "stream_start"}, {"code", c.code}});
    rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
    // goLive() sets the phase to starting before it returns, so this wait can't be met by the idle
    // from before the start.
    ASSERT_TRUE(rig.waitPhase(LivePhase::idle));
    EXPECT_EQ(rig.live().notice(), c.notice);
    // A refused start opened no stream on the server, so there is none to stop.
    EXPECT_EQ(rig.sentCount("stream_stop"), 0);
    EXPECT_TRUE(rig.helper.input().empty());
  }
}

TEST(LiveController, AnUnansweredAskEndsAfterTenSeconds) {
  LogTap log;
  Rig rig;
  rig.joinVoice();
  // The link drops: the ask goes nowhere and is never answered.
  rig.server.control("drop", {{"user", "demo"}});
  // The ask must not go out while the client still takes the link for ready, or it might be
  // answered after all.
  ASSERT_TRUE(waitFor([&] { return rig.link->state() != net::LinkState::ready; }));
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  EXPECT_EQ(rig.live().phase(), LivePhase::starting);
  // The limit belongs to the queue of asks. The controller learns of the expiry from there and
  // ends the start.
  rig.clock.advance(StreamAsks::kAnswerLimit);
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  EXPECT_EQ(rig.live().notice(), "The server did not answer. Try again.");
  EXPECT_TRUE(log.has("WARNING stream.live: no stream token"));
}

TEST(LiveController, TheCodecFollowsWhatEveryViewerDecodes) {
  LogTap log;
  Rig rig;
  rig.joinVoiceAs("alice");
  rig.joinVoiceAs("bob");
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  EXPECT_EQ(rig.live().codec(), proto::VideoCodec::av1);
  rig.act("alice",
          {{"t", "stream_watch"}, {"d", {{"streamer", kDemo}, {"decoders", {"h264", "av1"}}}}});
  // The viewer has to be known to the controller first; before that, a missing codec line would
  // say nothing.
  ASSERT_TRUE(waitFor([&] { return rig.live().viewers().size() == 1; }));
  settle(50);
  EXPECT_FALSE(rig.helper.received("\"t\":\"codec\"")) << "alice decodes AV1";
  // One viewer without AV1 is enough: alice has both and bob only H.264, so H.264 is what they
  // share.
  rig.act("bob", {{"t", "stream_watch"}, {"d", {{"streamer", kDemo}, {"decoders", {"h264"}}}}});
  ASSERT_TRUE(
      waitFor([&] { return rig.helper.received(R"({"t":"codec","d":{"codec":"h264"}})"); }));
  EXPECT_TRUE(log.has("INFO stream.live: codec av1 -> h264"));
  rig.act("bob", {{"t", "stream_leave"}, {"d", {{"streamer", kDemo}}}});
  // The start line also named av1 but in another form, so this text matches only the switch back
  // after bob left.
  ASSERT_TRUE(waitFor([&] { return rig.helper.received(R"({"t":"codec","d":{"codec":"av1"}})"); }));
  EXPECT_EQ(rig.live().codec(), proto::VideoCodec::av1);
}

TEST(LiveController, WithX264NoCodecLineIsEverSent) {
  Rig rig;
  rig.joinVoiceAs("bob");
  rig.joinVoice();
  // This encoder is tied to H.264, so the codec is h264 from the start, even with no viewers, and
  // viewers can't change it.
  rig.goLive(proto::StreamEncoder::x264);
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  // Matches a piece of the start line as text, so it depends on the order of the keys there.
  EXPECT_TRUE(rig.helper.received(R"("codec":"h264","game_audio":true,"encoder":"x264")"));
  rig.act("bob", {{"t", "stream_watch"}, {"d", {{"streamer", kDemo}, {"decoders", {"h264"}}}}});
  rig.act("bob", {{"t", "stream_leave"}, {"d", {{"streamer", kDemo}}}});
  ASSERT_TRUE(waitFor([&] { return rig.live().viewers().empty(); }));
  settle(100);
  EXPECT_FALSE(rig.helper.received("\"t\":\"codec\""));
}

TEST(LiveController, LeavingTheCallStopsTheHelperWithoutTellingTheServer) {
  Rig rig;
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  // The call is emptied first and the session told afterwards, as callChanged() carries no state
  // of its own.
  rig.call = {};
  rig.session->callChanged();
  EXPECT_EQ(rig.live().phase(), LivePhase::ending);
  ASSERT_TRUE(rig.waitPhase(LivePhase::idle));
  EXPECT_TRUE(rig.helper.received(R"({"t":"stop"})"));
  // Unlike after a user's stop, the server gets no stream_stop when the call itself is left.
  EXPECT_EQ(rig.sentCount("stream_stop"), 0);
}

TEST(LiveController, AReadyWithoutMyStreamStopsTheHelperAndNoStreamStopGoesOut) {
  Rig rig;
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  // The server lost the link, and with it the call and the stream; the reconnect's ready says so.
  rig.server.control("drop", {{"user", "demo"}});
  ASSERT_TRUE(waitFor([&] { return rig.link->state() != net::LinkState::ready; }));
  // The reconnect waits on the fake clock, so without this step the link would stay down and no
  // ready would come.
  rig.clock.advance(net::OrvelConnection::kFirstRetry);
  ASSERT_TRUE(rig.waitPhase(LivePhase::idle));
  EXPECT_TRUE(rig.helper.received(R"({"t":"stop"})"));
  EXPECT_EQ(rig.sentCount("stream_stop"), 0);
  // The stream ended with the lost link and not by a failure of the helper, so the user reads
  // nothing.
  EXPECT_EQ(rig.live().notice(), std::nullopt);
}

TEST(LiveController, QualityAndGameAudioChangesReachARunningHelper) {
  Rig rig;
  rig.joinVoice();
  rig.goLive();
  ASSERT_TRUE(rig.waitPhase(LivePhase::live));
  // A copy of the current settings, so that only the two fields set below differ.
  settings::StreamSettings next = rig.settings.streaming;
  next.maxKbps = 8000;
  next.gameAudio = false;
  rig.session->updateSettings(next);
  EXPECT_EQ(rig.settings.streaming.maxKbps, 8000);
  ASSERT_TRUE(
      waitFor([&] { return rig.helper.received(R"({"t":"game_audio","d":{"on":false}})"); }));
  // The closing braces make the match exact: fps stays 60, max_kbps is the new 8000, and no
  // max_height goes along as it did in the start line.
  EXPECT_TRUE(rig.helper.received(R"({"t":"quality","d":{"quality":{"fps":60,"max_kbps":8000}}})"));
}

}  // namespace
}  // namespace orvel::stream
