// The watch controller's state table against the stand-in server and the fake helper in watch
// mode, on the fake clock: the road from the ask to the hello and back, closes at each stage,
// the viewer's own ends and reports, refusals, the ask's time-out, a stream that ends, the
// shutdown, and the token that no ask waits for.

#include <gtest/gtest.h>

#include "app/stream/tests/stream_rig.hpp"

namespace orvel::stream {
namespace {

using testing::kAlice;
using testing::kBob;
using testing::kDemo;
using testing::kLounge;
using testing::LogTap;
using testing::Rig;
using testing::RigOptions;
using testing::settle;
using testing::waitFor;

// Alice live in the Lounge and the demo user beside her.
void aliceLive(Rig& rig) {
  rig.joinVoiceAs("alice");
  rig.goLiveAs("alice");
  rig.joinVoice();
  // A failed ASSERT in a helper like this returns from the helper only; the test that called it
  // runs on.
  ASSERT_TRUE(waitFor([&] { return rig.watch().canWatch(kAlice); }));
}

// Reads the world model, which is fed by the server's messages, so it tells whom the server lists
// as a viewer and not what the watch controller believes. A streamer with no stream gives false,
// and so does a viewer listed twice.
bool viewing(Rig& rig, std::int64_t streamer, std::int64_t viewer = kDemo) {
  const auto* stream = rig.world.world()->streams.find(streamer);
  return stream && std::count(stream->viewers.begin(), stream->viewers.end(), viewer) == 1;
}

TEST(WatchController, WatchesWithAHelloFromTheSettingsAndClosesWithALeave) {
  Rig rig;
  settings::StreamSettings::With with;
  with.showStats = true;
  with.watchVolume = 0.5;
  with.decoder = proto::StreamDecoder::cpu;
  with.viewerWindow = proto::WindowRect{.x = -1900, .y = 20, .width = 800, .height = 450};
  settings::AppSettings::With changes;
  changes.streaming = rig.settings.streaming.copyWith(with);
  // The session reads its settings through a callback that returns this member, so an assignment
  // made before the watch is enough to reach the hello.
  rig.settings = rig.settings.copyWith(changes);
  aliceLive(rig);
  EXPECT_FALSE(rig.watch().canWatch(kDemo)) << "not my own";
  rig.watch().watch(kAlice);
  // No event loop has run since the ask, so pending is set inside watch() itself.
  EXPECT_EQ(rig.watch().phaseOf(kAlice), WatchPhase::pending);
  EXPECT_FALSE(rig.watch().canWatch(kAlice)) << "already watched";
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  const auto ask = rig.framesTo("stream_watch");
  ASSERT_EQ(ask.size(), 1u);
  // The codecs and their order are those of the rig's default probe.
  EXPECT_EQ(ask[0]["d"]["decoders"], proto::Json::parse(R"(["h264","av1"])"));
  ASSERT_TRUE(waitFor([&] { return rig.helper.received("\"t\":\"hello\""); }));
  const proto::Json hello = proto::parseJson(rig.helper.input().at(0));
  EXPECT_EQ(hello["d"]["streamer"], "alice");
  EXPECT_EQ(hello["d"]["title"], "Blockfall");
  EXPECT_EQ(hello["d"]["fullscreen"], false);
  EXPECT_EQ(hello["d"]["show_stats"], true);
  EXPECT_EQ(hello["d"]["volume"], 0.5);
  EXPECT_EQ(hello["d"]["decoder"], "cpu");
  EXPECT_EQ(hello["d"]["window"],
            proto::Json::parse(R"({"x":-1900,"y":20,"width":800,"height":450})"));
  EXPECT_EQ(hello["d"]["url"], "ws://127.0.0.1:7880");
  EXPECT_TRUE(viewing(rig, kAlice));

  rig.watch().close(kAlice);
  // Closed is a phase of its own: the viewer was told to stop and the entry stays until it has
  // gone. Only then does phaseOf() turn empty, which the next wait looks for.
  EXPECT_EQ(rig.watch().phaseOf(kAlice), WatchPhase::closed);
  ASSERT_TRUE(waitFor([&] { return !rig.watch().phaseOf(kAlice); }));
  EXPECT_TRUE(rig.helper.received(R"({"t":"stop"})"));
  ASSERT_TRUE(waitFor([&] { return !viewing(rig, kAlice); }));
  // sentCount() counts what the session handed to the link, framesTo() what reached the server.
  // The first needs no wait once the session has acted.
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
  EXPECT_EQ(rig.watch().notice(), std::nullopt);
}

TEST(WatchController, CloseWhileTheAskIsQueuedSendsNothing) {
  Rig rig;
  rig.joinVoiceAs("bob");
  rig.goLiveAs("bob");
  aliceLive(rig);
  rig.watch().watch(kAlice);
  // Alice's ask is in flight, so Bob's has to queue behind it. The close must come before the
  // event loop runs again, or Alice's answer could let Bob's ask go out.
  rig.watch().watch(kBob);
  rig.watch().close(kBob);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  // Real time for a second ask, if one were sent, to reach the server before the frames are
  // counted.
  settle(50);
  const auto asks = rig.framesTo("stream_watch");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["d"]["streamer"], kAlice);
  EXPECT_EQ(rig.sentCount("stream_leave"), 0);
}

TEST(WatchController, CloseWhileTheAskIsInFlightLeavesWhenTheTokenComes) {
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  // Closed with no event loop run in between, so the token cannot have arrived yet. With no viewer
  // to wait for, the entry goes at once, but the leave is held back until the answer comes.
  rig.watch().close(kAlice);
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  EXPECT_EQ(rig.sentCount("stream_leave"), 0);
  ASSERT_TRUE(waitFor([&] { return rig.framesTo("stream_leave").size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return !viewing(rig, kAlice); }));
  settle(50);
  EXPECT_TRUE(rig.helper.input().empty()) << "no viewer was opened";
}

TEST(WatchController, CloseWhileTheViewerOpensLeavesAtOnceAndStopsTheLateViewer) {
  // The launcher sleeps on the fake clock, so the helper cannot start before the test advances it
  // by 500 ms. That holds the watch between token and viewer for as long as needed.
  Rig rig({.slowStart = platform::Millis(500)});
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return viewing(rig, kAlice); }));
  // The server lists the viewer already; this gives the token time to arrive and the launch time
  // to begin its sleep. The leave can then go out at once, unlike a close with the token still on
  // its way.
  settle(50);
  rig.watch().close(kAlice);
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  // The helper starts only now, after its watch is gone. It must still be told to stop, and must
  // never get a hello.
  rig.clock.advance(platform::Millis(500));
  ASSERT_TRUE(waitFor([&] { return rig.helper.received(R"({"t":"stop"})"); }));
  EXPECT_FALSE(rig.helper.received("\"t\":\"hello\""));
}

TEST(WatchController, TheViewersOwnCloseEndsTheWatchWithTheRightNotice) {
  struct Case {
    const char* mode;
    std::optional<std::string> notice;
  };
  // Of the four ends, only a reported failure and an exit without a word give the user a notice.
  // The exit alone is logged as a warning too.
  const Case cases[] = {
      {"closed:failed", "The stream could not be shown."},
      {"closed:user", std::nullopt},
      {"closed:no_picture", std::nullopt},
      {"exit", "The stream window closed unexpectedly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogTap log;
    // A fresh rig for each case, so that neither the notice nor the count of leaves carries over.
    Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_WATCH", c.mode}}});
    aliceLive(rig);
    rig.watch().watch(kAlice);
    ASSERT_TRUE(waitFor([&] { return rig.sentCount("stream_leave") == 1; }));
    EXPECT_FALSE(rig.watch().phaseOf(kAlice));
    EXPECT_EQ(rig.watch().notice(), c.notice);
    EXPECT_EQ(log.has("WARNING stream.watch: viewer helper exited without Closed"),
              std::string(c.mode) == "exit");
  }
}

TEST(WatchController, TheViewersPlaceAndVolumeGoIntoTheSettings) {
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_WATCH", "prefs-back"}}});
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.settings.streaming.watchVolume == 2.0; }));
  EXPECT_EQ(rig.settings.streaming.viewerWindow,
            (proto::WindowRect{.x = -1920, .y = 40, .width = 1280, .height = 720}))
      << "the later rect 0 wide is left out";
  // A change in the settings goes to the open viewer as prefs.
  settings::StreamSettings next = rig.settings.streaming;
  // Only the volume differs from the settings just stored, so the prefs line below carries the
  // unchanged show_stats along with the new 0.25.
  next.watchVolume = 0.25;
  rig.session->updateSettings(next);
  ASSERT_TRUE(waitFor([&] {
    return rig.helper.received(R"({"t":"prefs","d":{"show_stats":false,"volume":0.25}})");
  }));
}

TEST(WatchController, AStreamThatEndsSendsEndedAndLeavesTenSecondsLater) {
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  rig.act("alice", {{"t", "stream_stop"}});
  ASSERT_TRUE(waitFor([&] { return rig.helper.received(R"({"t":"ended"})"); }));
  // Stops 1 ms short of the limit to pin the boundary: still open here, gone after the next
  // millisecond. Both checks run without the event loop, so the drop happens within advance().
  rig.clock.advance(WatchController::kEndedLimit - platform::Millis(1));
  EXPECT_EQ(rig.watch().phaseOf(kAlice), WatchPhase::open);
  rig.clock.advance(platform::Millis(1));
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
}

TEST(WatchController, AStreamThatEndsBeforeTheViewerOpensIsDroppedWithoutALeave) {
  Rig rig({.slowStart = platform::Millis(500)});
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return viewing(rig, kAlice); }));
  rig.act("alice", {{"t", "stream_stop"}});
  // The clock has not moved, so the helper is still starting. The end of the stream alone drops
  // the watch, where an open viewer would have been given its ten seconds.
  ASSERT_TRUE(waitFor([&] { return !rig.watch().phaseOf(kAlice); }));
  EXPECT_EQ(rig.watch().notice(), "That stream has ended.");
  EXPECT_EQ(rig.sentCount("stream_leave"), 0);
  rig.clock.advance(platform::Millis(500));
  ASSERT_TRUE(waitFor([&] { return rig.helper.received(R"({"t":"stop"})"); }));
}

TEST(WatchController, RefusalsDropTheWatchWithTheirSentenceAndNoLeave) {
  struct Case {
    const char* code;
    const char* notice;
  };
  const Case cases[] = {
      {"not_live", "That stream has ended."},
      {"peer_not_in_channel", "You can watch streams in your voice channel only."},
      {"not_in_voice", "Join the voice channel to watch."},
      {"bad_target", "You cannot watch your own stream."},
      {"wrong_backend", "Streaming is not available on this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    aliceLive(rig);
    // Set before the ask, so that the server answers the stream_watch with this code instead of a
    // token.
    rig.server.control("refuse_frame", {{"tag", "stream_watch"}, {"code", c.code}});
    rig.watch().watch(kAlice);
    ASSERT_TRUE(waitFor([&] { return !rig.watch().phaseOf(kAlice); }));
    EXPECT_EQ(rig.watch().notice(), c.notice);
    EXPECT_EQ(rig.sentCount("stream_leave"), 0);
  }
}

TEST(WatchController, AnUnansweredAskDropsTheWatchAfterTenSeconds) {
  LogTap log;
  Rig rig;
  aliceLive(rig);
  rig.server.control("drop", {{"user", "demo"}});
  // The ask must go out while the link is down. On a ready link the server would answer it and the
  // time-out would never be reached.
  ASSERT_TRUE(waitFor([&] { return rig.link->state() != net::LinkState::ready; }));
  rig.watch().watch(kAlice);
  rig.clock.advance(StreamAsks::kAnswerLimit);
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  EXPECT_EQ(rig.watch().notice(), "The server did not answer. Try again.");
  EXPECT_TRUE(log.has("WARNING stream.watch: no view token"));
  // A leave goes out although no token came. The link is down, so this counts what the session
  // sent and not what arrived.
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
}

TEST(WatchController, AViewerThatIgnoresStopIsLetGoAfterFiveSeconds) {
  LogTap log;
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_WATCH", "ignore-stop"}}});
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  rig.watch().close(kAlice);
  // The limit passes with no event loop run after the close, so it is the timer that ends the
  // watch and not an exit of the helper.
  rig.clock.advance(WatchController::kCloseLimit);
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  EXPECT_TRUE(log.has("WARNING stream.watch: viewer did not close within 5 s"));
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
}

TEST(WatchController, LeavingTheCallClosesEveryWatch) {
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  // Channel 4 is not the Lounge, which is 3. Only the call the session sees changes; on the server
  // the demo user stays beside Alice, so the close comes from callChanged() alone.
  rig.call = {voice::CallPhase::connected, 4};
  rig.session->callChanged();
  EXPECT_EQ(rig.watch().phaseOf(kAlice), WatchPhase::closed);
  ASSERT_TRUE(waitFor([&] { return !rig.watch().phaseOf(kAlice); }));
  EXPECT_TRUE(rig.helper.received(R"({"t":"stop"})"));
}

TEST(WatchController, ShutdownLeavesPendingAndOpenWatchesAndStopsTheViewers) {
  Rig rig;
  rig.joinVoiceAs("bob");
  rig.goLiveAs("bob");
  aliceLive(rig);
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  rig.server.control("drop", {{"user", "demo"}});
  ASSERT_TRUE(waitFor([&] { return rig.link->state() != net::LinkState::ready; }));
  // With the link down nobody answers, which keeps Bob's watch pending while Alice's viewer is
  // open. Shutdown then meets both stages at once.
  rig.watch().watch(kBob);
  EXPECT_EQ(rig.watch().phaseOf(kBob), WatchPhase::pending);
  net::testing::finish(rig.session->close());
  // One leave for each watch. The pending one does not wait for its token here, as a plain close
  // does.
  EXPECT_EQ(rig.sentCount("stream_leave"), 2);
  EXPECT_TRUE(rig.helper.received(R"({"t":"stop"})"));
  EXPECT_TRUE(rig.watch().watching().empty());
}

TEST(WatchController, AWatchLongEnoughSendsItsReportWhenItEnds) {
  Rig rig({.helperEnv = {{"ORVEL_FAKE_HELPER_WATCH", "report"}}});
  aliceLive(rig);
  int changes = 0;
  QObject::connect(&rig.watch(), &WatchController::changed, [&] { ++changes; });
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  // One status for every prefs line: one each 10 s of the wall clock, 40 s of picture in all.
  for (int i = 0; i < 5; ++i) {
    // Five statuses have four gaps between them: 4 × 10 s give the 00:40 in the report. The rig's
    // wall clock is derived from the fake one, so advancing moves both.
    if (i > 0) rig.clock.advance(platform::Millis(10000));
    // Taken before the prefs go out, so that the wait sees a change that came after them.
    const int before = changes;
    rig.watch().prefsChanged();
    ASSERT_TRUE(waitFor([&] { return changes > before; }));
  }
  rig.watch().close(kAlice);
  ASSERT_TRUE(waitFor([&] { return !rig.watch().phaseOf(kAlice); }));
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].message.substr(0, rig.reports[0].message.find('\n')),
            "watching alice 00:40 (picture 00:40): ok, closed stop");
  EXPECT_EQ(rig.reports[0].gpu, "decoder cpu, h264");
  EXPECT_EQ(rig.reports[0].lines.size(), 4u);
}

// A voice error retires the watch ask in flight (errors name no request); the token that follows
// finds no ask and is taken back, so the server keeps no viewer that nobody ends.
TEST(StreamSession, ATokenWithNoAskInFlightTakesBackWhatItOpened) {
  LogTap log;
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  // Handed straight to the session, so the server knows nothing of it: it still grants the ask and
  // sends the token.
  rig.session->onServer(proto::ServerError{.code = "not_in_voice", .message = "voice"});
  EXPECT_FALSE(rig.watch().phaseOf(kAlice)) << "taken as the watch's refusal";
  ASSERT_TRUE(waitFor([&] { return rig.sentCount("stream_leave") == 1; }));
  EXPECT_TRUE(
      log.has("WARNING stream: stream token that no ask wants: leaving the stream of u2"));
  ASSERT_TRUE(waitFor([&] { return !viewing(rig, kAlice); }));

  // The same for my own stream: the start is taken back with a stop.
  rig.live().goLive(rig.window(), rig.quality(), proto::StreamEncoder::auto_, true);
  rig.session->onServer(proto::ServerError{.code = "wrong_backend", .message = "voice"});
  EXPECT_EQ(rig.live().phase(), LivePhase::idle);
  ASSERT_TRUE(waitFor([&] { return rig.framesTo("stream_stop").size() == 1; }));
  EXPECT_TRUE(
      log.has("WARNING stream: stream token that no ask wants: ending the stream it opened"));
  ASSERT_TRUE(waitFor([&] { return !rig.world.world()->streams.contains(kDemo); }));
  settle(50);
  EXPECT_TRUE(rig.helper.input().empty());
}

// The refused watch's token comes while the next ask is in flight: it is still taken back, and
// the ask in flight gets its own.
TEST(StreamSession, ALateTokenWhileAnotherAskIsInFlightIsTakenBack) {
  LogTap log;
  Rig rig;
  aliceLive(rig);
  rig.joinVoiceAs("bob");
  rig.goLiveAs("bob");
  ASSERT_TRUE(waitFor([&] { return rig.watch().canWatch(kBob); }));
  rig.watch().watch(kAlice);
  rig.session->onServer(proto::ServerError{.code = "not_in_voice", .message = "voice"});
  // Alice's answer is still to come when Bob's ask is made, so her token meets an ask for another
  // streamer.
  rig.watch().watch(kBob);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kBob) == WatchPhase::open; }));
  ASSERT_TRUE(waitFor([&] { return !viewing(rig, kAlice); }));
  EXPECT_TRUE(
      log.has("WARNING stream: stream token that no ask wants: leaving the stream of u2"));
  // The one leave is Alice's; Bob's watch is left alone.
  EXPECT_EQ(rig.sentCount("stream_leave"), 1);
  EXPECT_TRUE(viewing(rig, kBob));
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
}

// Watching the same streamer again at once: the earlier ask's token serves the new watch, and the
// new ask's own token, coming after, is not taken back while the user watches.
TEST(StreamSession, AQuickReAskKeepsWhatItWatches) {
  LogTap log;
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  rig.session->onServer(proto::ServerError{.code = "not_in_voice", .message = "voice"});
  EXPECT_FALSE(rig.watch().phaseOf(kAlice));
  rig.watch().watch(kAlice);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
  // Both asks reached the server, so two tokens come for one watch. The log line awaited next
  // shows that the second was dealt with, without which the count of 0 leaves would prove little.
  ASSERT_TRUE(waitFor([&] { return rig.framesTo("stream_watch").size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return log.has("FINE stream: stream token ignored: its stream is still wanted"); }));
  settle(100);
  EXPECT_EQ(rig.sentCount("stream_leave"), 0);
  EXPECT_TRUE(viewing(rig, kAlice));
  EXPECT_EQ(rig.watch().phaseOf(kAlice), WatchPhase::open);
}

TEST(StreamSession, ATokenForAnotherStreamerThanTheAskInFlightIsDropped) {
  LogTap log;
  Rig rig;
  aliceLive(rig);
  rig.watch().watch(kAlice);
  // Bob was never asked for, so there is nothing to take back and no leave is sent. The ask for
  // Alice is not used up by it and still gets its own token.
  rig.session->onServer(proto::ServerStreamToken{.streamer = kBob, .room = "r", .token = "t"});
  EXPECT_TRUE(log.has("FINE stream: stream token ignored: not the ask in flight"));
  EXPECT_EQ(rig.sentCount("stream_leave"), 0);
  ASSERT_TRUE(waitFor([&] { return rig.watch().phaseOf(kAlice) == WatchPhase::open; }));
}

TEST(StreamSession, AFriendGoingLiveInMyChannelPlaysTheCueAndJoiningRetriesTheProbe) {
  Rig rig;
  rig.joinVoiceAs("alice");
  rig.joinVoice();
  EXPECT_EQ(rig.probeRetries, 1);
  rig.goLiveAs("alice");
  ASSERT_TRUE(waitFor([&] { return rig.cues.size() == 1; }));
  EXPECT_EQ(rig.cues[0], sound::Cue::friendLive);
  // Moving to another channel and back into voice retries again.
  rig.call = {};
  // The session now sees an empty call. Over this change and the next the count rises by one only,
  // so leaving a call retries nothing.
  rig.session->callChanged();
  rig.call = {voice::CallPhase::connected, kLounge};
  rig.session->callChanged();
  EXPECT_EQ(rig.probeRetries, 2);
}

}  // namespace
}  // namespace orvel::stream
