// The room client against the stand-in room server (a real server process on loopback, werift
// and the protocol package on the other side). Runs inside a network namespace with only loopback.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rtc/network_loop.hpp"
#include "rtc/room.hpp"
#include "rtc/tests/room_test_support.hpp"

using namespace orvel::rtc;
using namespace std::chrono_literals;

namespace {

using namespace orvel::rtc::test_support;

// The next event of type E, skipping none: anything else first is a failure.
template <class E>
E expectNext(RoomEvents& events) {
  auto e = events.next(10s);
  if (!e) {
    ADD_FAILURE() << "no event within 10 s";
    // The failure does not stop the test: the caller goes on with a default-made event, so its own
    // field checks may fail as well. E must therefore be default-constructible.
    return {};
  }
  if (!std::holds_alternative<E>(*e)) {
    ADD_FAILURE() << "another event came first (index " << e->index() << ")";
    return {};
  }
  return std::get<E>(std::move(*e));
}

void expectEnd(RoomEvents& events) {
  // next() gives nothing on a timeout as well as at the end of the stream, so ended() is asked
  // too, to tell the two apart.
  EXPECT_FALSE(events.next(5s).has_value());
  EXPECT_TRUE(events.ended());
}

// Nothing of the client stays: no room objects and no network thread.
void expectNothingRunning() {
  // Rooms and the network thread may still be winding down when their handles are gone, so this
  // polls up to 500 times 10 ms, about 5 s, before it checks.
  for (int i = 0; i < 500 && (liveRoomCount() > 0 || NetworkLoop::running()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(liveRoomCount(), 0);
  EXPECT_FALSE(NetworkLoop::running());
}

// Gives each test its own room server and gathers the client's log lines. Rooms are locals of the
// test body, so their handles are gone before TearDown counts what still runs; a room kept in a
// fixture member would make that count fail.
class RoomClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the room server did not start";
    // The sink holds a pointer to this fixture, so TearDown has to take it out before the members
    // it writes to are destroyed.
    orvel::base::setLogSink({.enabled = {},
                      .write = [this](orvel::base::LogLevel, std::string_view, std::string_view message,
                                      std::span<const orvel::base::LogField> fields) {
                        std::string line(message);
                        for (const auto& [k, v] : fields) line += " " + std::string(k) + "=" + v;
                        // Lines can come from another thread while the test body reads them, so
                        // both sides take logMutex.
                        std::lock_guard lock(logMutex);
                        logs.push_back(line);
                      }});
  }
  void TearDown() override {
    orvel::base::setLogSink({});
    expectNothingRunning();
  }

  RoomServerProcess server;
  std::mutex logMutex;
  std::vector<std::string> logs;
};

}  // namespace

TEST_F(RoomClient, TwoClientsSeeEachOtherAndADeletedRoomEndsBothStreams) {
  auto a = join(server, "stream-1", "u1");
  ASSERT_TRUE(a.room);
  EXPECT_EQ(a.room->name(), "stream-1");
  EXPECT_TRUE(a.room->connected());
  EXPECT_EQ(a.room->localParticipant().identity, "u1");
  EXPECT_TRUE(a.room->remoteParticipants().empty());

  // The second to join finds the first in its starting list, while the first learns of the second
  // through an event.
  auto b = join(server, "stream-1", "u2");
  ASSERT_TRUE(b.room);
  ASSERT_EQ(b.room->remoteParticipants().size(), 1u);
  EXPECT_EQ(b.room->remoteParticipants()[0].identity, "u1");
  EXPECT_EQ(expectNext<event::ParticipantConnected>(*a.events).participant.identity, "u2");
  EXPECT_TRUE(a.room->remoteParticipant("u2").has_value());

  EXPECT_NE(server.control("delete_room", R"({"room":"stream-1"})").find("true"),
            std::string::npos);
  // Both clients must get the reason first and then the end of the stream, with nothing in
  // between.
  for (auto* joined : {&a, &b}) {
    EXPECT_EQ(expectNext<event::Disconnected>(*joined->events).reason,
              DisconnectReason::room_deleted);
    expectEnd(*joined->events);
    EXPECT_FALSE(joined->room->connected());
  }
}

TEST_F(RoomClient, LeavingIsSeenByTheOtherAndEndsOwnEvents) {
  auto a = join(server, "stream-2", "u1");
  auto b = join(server, "stream-2", "u2");
  ASSERT_TRUE(a.room && b.room);
  // Takes the join of u2 off the queue. expectNext skips nothing, so without this the wait for the
  // leave below would meet the join first.
  expectNext<event::ParticipantConnected>(*a.events);
  b.room->close();
  EXPECT_EQ(expectNext<event::Disconnected>(*b.events).reason, DisconnectReason::client_initiated);
  expectEnd(*b.events);
  const auto gone = expectNext<event::ParticipantDisconnected>(*a.events);
  EXPECT_EQ(gone.identity, "u2");
  EXPECT_EQ(gone.reason, DisconnectReason::client_initiated);
  EXPECT_TRUE(a.room->remoteParticipants().empty());

  // The same client-side event as after close(), but a removal by the server must carry its own
  // reason.
  server.control("remove_participant", R"({"room":"stream-2","identity":"u1"})");
  EXPECT_EQ(expectNext<event::Disconnected>(*a.events).reason,
            DisconnectReason::participant_removed);
  expectEnd(*a.events);
}

TEST_F(RoomClient, PingsAtTheServersIntervalAndFallsBackToTheOlderPath) {
  // Switched off before the join, so the client has to get in by the older path: joins_legacy goes
  // to 1 and joins_v1 stays at 0.
  server.control("v1", R"({"enabled":false})");
  auto a = join(server, "stream-3", "u1");
  ASSERT_TRUE(a.room);
  EXPECT_EQ(server.counter("joins_legacy"), 1);
  EXPECT_EQ(server.counter("joins_v1"), 0);
  std::this_thread::sleep_for(2500ms);  // the server asked for a ping every second
  // At one ping a second, 2.5 s has room for two with half a second to spare.
  EXPECT_GE(server.counter("pings"), 2);
  EXPECT_FALSE(a.events->next(0ms).has_value()) << "pongs are no room events";
}

TEST_F(RoomClient, AWrongSecretIsRefusedAndTheErrorShowsNoToken) {
  const auto bad = token("stream-4", "u1", "not-the-secret");
  auto pending = connect(server.url(), bad, {});
  auto result = pending.wait_for(20s);
  // An empty optional means no answer within 20 s; a refusal is an answer, held as the string
  // alternative.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<std::string>(*result));
  const auto& text = std::get<std::string>(*result);
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid token"), std::string::npos) << text;  // the server's reason
  // The reason alone: the caller puts its own "could not join ..." in front.
  EXPECT_EQ(text.find("could not join"), std::string::npos) << text;
  // The mark shows that the text did hold the token and had it replaced. Without this check, a
  // text that never named the token would pass the next ones too.
  EXPECT_NE(text.find("<token>"), std::string::npos) << text;
  EXPECT_EQ(text.find(bad), std::string::npos) << text;
  // No piece of the token either (its signature is the part a log reader could use).
  EXPECT_EQ(text.find(bad.substr(bad.rfind('.') + 1)), std::string::npos) << text;
  std::lock_guard lock(logMutex);
  for (const auto& line : logs)
    EXPECT_EQ(line.find(bad.substr(bad.rfind('.') + 1)), std::string::npos) << line;
}

TEST_F(RoomClient, AHeldJoinIsCutByTheCallersLimitAndLeavesNothingRunning) {
  server.control("hold_joins", R"({"hold":true})");
  {
    auto pending = connect(server.url(), token("stream-5", "u1"), {});
    const auto start = std::chrono::steady_clock::now();
    // An error raised by the client before the 20 s are up would count as an answer and fail here,
    // so only the caller's limit may end the wait.
    EXPECT_FALSE(pending.wait_for(20s).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    for (int i = 0; i < 100 && server.counter("held") != 1; ++i) std::this_thread::sleep_for(10ms);
    // One held join shows that the socket did reach the server, so the count of 0 further down
    // means it was closed, not that it was never opened.
    EXPECT_EQ(server.counter("held"), 1);
  }  // dropped: abandoned
  expectNothingRunning();
  // The server may notice the closed socket a little after the client is done, so its count gets
  // up to 3 s to come down.
  for (int i = 0; i < 300 && server.counter("held") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.counter("held"), 0) << "the abandoned socket is still open at the server";
}

TEST_F(RoomClient, DroppingAConnectBeforeItAnswersIsClean) {
  for (int i = 0; i < 20; ++i) {
    auto pending = connect(server.url(), token("stream-6", "u" + std::to_string(i)), {});
    // Even rounds drop the connect at once, odd ones after 1 to 19 ms, so that the drops fall at
    // different stages of connecting.
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
  }
  expectNothingRunning();
}

TEST_F(RoomClient, SubscribingToAnUnknownTrackFails) {
  ConnectOptions options;
  options.auto_subscribe = false;
  auto a = join(server, "stream-7", "u1", options);
  ASSERT_TRUE(a.room);
  // The refusal comes back as an event on the room's stream, not from this call.
  a.room->setSubscribed("TR_missing", true);
  const auto failed = expectNext<event::TrackSubscriptionFailed>(*a.events);
  EXPECT_EQ(failed.track_sid, "TR_missing");
  EXPECT_EQ(failed.error, "track not found");
}

TEST_F(RoomClient, PublicationsOfARemoteParticipantArriveInOrder) {
  auto a = join(server, "stream-8", "u1");
  ASSERT_TRUE(a.room);
  Peer peer(server, "stream-8", "u9");
  EXPECT_EQ(expectNext<event::ParticipantConnected>(*a.events).participant.identity, "u9");

  const auto published = peer.command("publish screen video screen_share");
  ASSERT_TRUE(published.starts_with("ok publish TR_")) << published;
  // The reply is "ok publish " and then the sid, so cutting those 11 characters leaves the sid
  // that the client's events must repeat.
  const auto sid = published.substr(std::string("ok publish ").size());
  const auto pub = expectNext<event::TrackPublished>(*a.events);
  EXPECT_EQ(pub.participant, "u9");
  EXPECT_EQ(pub.publication.sid, sid);
  EXPECT_EQ(pub.publication.source, TrackSource::screen_share);
  EXPECT_EQ(pub.publication.kind, TrackKind::video);
  EXPECT_FALSE(pub.publication.subscribed);

  ASSERT_EQ(peer.command("publish sound audio screen_share_audio").substr(0, 10), "ok publish");
  EXPECT_EQ(expectNext<event::TrackPublished>(*a.events).publication.source,
            TrackSource::screen_share_audio);

  // The peer is told the name the track was published under, while the client's events name the
  // same track by its sid.
  ASSERT_EQ(peer.command("mute screen"), "ok mute");
  EXPECT_EQ(expectNext<event::TrackMuted>(*a.events).track_sid, sid);
  ASSERT_EQ(peer.command("unmute screen"), "ok unmute");
  EXPECT_EQ(expectNext<event::TrackUnmuted>(*a.events).track_sid, sid);
  // Taken after the unmute event, so it must list both publications, the first one no longer
  // muted.
  const auto remote = a.room->remoteParticipant("u9");
  ASSERT_TRUE(remote.has_value());
  ASSERT_EQ(remote->publications.size(), 2u);
  EXPECT_FALSE(remote->publications[0].muted);

  ASSERT_EQ(peer.command("leave"), "ok leave");
  // One leave brings three events: the screen is unpublished, then the sound, and only after both
  // does the participant go.
  EXPECT_EQ(expectNext<event::TrackUnpublished>(*a.events).track_sid, sid);
  expectNext<event::TrackUnpublished>(*a.events);
  EXPECT_EQ(expectNext<event::ParticipantDisconnected>(*a.events).identity, "u9");
}
