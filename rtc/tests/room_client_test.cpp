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

#include "log.hpp"
#include "network_loop.hpp"
#include "room.hpp"

using namespace orvel::rtc;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "room-test-secret";

std::string base64url(std::string_view bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(b);
  g_free(b);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An HS256 access token, as the Orvel server mints them for the room server.
std::string token(const std::string& room, const std::string& identity,
                  const std::string& secret = kSecret) {
  const auto now = static_cast<long>(std::time(nullptr));
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string claims =
      base64url(R"({"iss":")" + std::string(kKey) + R"(","sub":")" + identity + R"(","nbf":)" +
                std::to_string(now - 5) + R"(,"exp":)" + std::to_string(now + 600) +
                R"(,"video":{"roomJoin":true,"room":")" + room + R"("}})");
  const std::string signing = header + "." + claims;
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret.data()), secret.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(signing.data()),
                static_cast<gssize>(signing.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_hmac_get_digest(hmac, digest, &len);
  g_hmac_unref(hmac);
  return signing + "." + base64url(std::string_view(reinterpret_cast<char*>(digest), len));
}

// A node program as a child process with its standard input and output on pipes; ended at the
// end of the test.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::vector<char*> argv{const_cast<char*>(ORVEL_NODE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execv(ORVEL_NODE, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~NodeProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (out_) fclose(out_);
  }

  std::string readLine() {
    char line[1024];
    if (fgets(line, sizeof line, out_) == nullptr) return {};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Sends one command line and answers the program's reply line.
  std::string command(const std::string& line) {
    const auto text = line + "\n";
    (void)!write(in_, text.data(), text.size());
    return readLine();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// The stand-in room server.
class RoomServerProcess {
 public:
  RoomServerProcess()
      : node_({ORVEL_ROOM_SERVER, "--port", "0", "--test-control", "--api-key", kKey,
               "--api-secret", kSecret, "--ping-interval", "1"}) {
    // The server prints its address once it listens.
    std::smatch m;
    const auto line = node_.readLine();
    if (std::regex_search(line, m, std::regex("ws://127\\.0\\.0\\.1:(\\d+)")))
      port_ = std::stoi(m[1]);
  }

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // The test-control API; answers the response body.
  std::string control(const std::string& path, const std::string& body = "{}") const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {};
    }
    const std::string req =
        "POST /test/" + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    close(fd);
    const auto at = resp.find("\r\n\r\n");
    return at == std::string::npos ? resp : resp.substr(at + 4);
  }

  int counter(const std::string& name) const {
    std::smatch m;
    const auto body = control("counters");
    if (!std::regex_search(body, m, std::regex("\"" + name + "\":(\\d+)"))) return -1;
    return std::stoi(m[1]);
  }

 private:
  NodeProcess node_;
  int port_ = 0;
};

// A scripted participant of the room server's own tests.
class Peer : public NodeProcess {
 public:
  Peer(const RoomServerProcess& server, const std::string& room, const std::string& identity)
      : NodeProcess({ORVEL_ROOM_PEER, server.url(), room, identity, kKey, kSecret}) {
    EXPECT_EQ(readLine(), "ok join");
  }
};

Joined join(const RoomServerProcess& server, const std::string& room, const std::string& identity,
            ConnectOptions options = {}) {
  auto pending = connect(server.url(), token(room, identity), options);
  auto result = pending.wait_for(20s);
  if (!result) {
    ADD_FAILURE() << identity << ": no answer within 20 s";
    return {};
  }
  if (auto* error = std::get_if<std::string>(&*result)) {
    ADD_FAILURE() << identity << ": " << *error;
    return {};
  }
  return std::get<Joined>(std::move(*result));
}

// The next event of type E, skipping none: anything else first is a failure.
template <class E>
E expectNext(RoomEvents& events) {
  auto e = events.next(10s);
  if (!e) {
    ADD_FAILURE() << "no event within 10 s";
    return {};
  }
  if (!std::holds_alternative<E>(*e)) {
    ADD_FAILURE() << "another event came first (index " << e->index() << ")";
    return {};
  }
  return std::get<E>(std::move(*e));
}

void expectEnd(RoomEvents& events) {
  EXPECT_FALSE(events.next(5s).has_value());
  EXPECT_TRUE(events.ended());
}

// Nothing of the client stays: no room objects and no network thread.
void expectNothingRunning() {
  for (int i = 0; i < 500 && (live_room_count() > 0 || NetworkLoop::running()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_room_count(), 0);
  EXPECT_FALSE(NetworkLoop::running());
}

class RoomClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the room server did not start";
    set_log_sink(
        [this](LogLevel, std::string_view, std::string_view message, const LogFields& fields) {
          std::string line(message);
          for (const auto& [k, v] : fields) line += " " + k + "=" + v;
          std::lock_guard lock(logMutex);
          logs.push_back(line);
        });
  }
  void TearDown() override {
    set_log_sink(nullptr);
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
  EXPECT_EQ(a.room->local_participant().identity, "u1");
  EXPECT_TRUE(a.room->remote_participants().empty());

  auto b = join(server, "stream-1", "u2");
  ASSERT_TRUE(b.room);
  ASSERT_EQ(b.room->remote_participants().size(), 1u);
  EXPECT_EQ(b.room->remote_participants()[0].identity, "u1");
  EXPECT_EQ(expectNext<event::ParticipantConnected>(*a.events).participant.identity, "u2");
  EXPECT_TRUE(a.room->remote_participant("u2").has_value());

  EXPECT_NE(server.control("delete_room", R"({"room":"stream-1"})").find("true"),
            std::string::npos);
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
  expectNext<event::ParticipantConnected>(*a.events);
  b.room->close();
  EXPECT_EQ(expectNext<event::Disconnected>(*b.events).reason, DisconnectReason::client_initiated);
  expectEnd(*b.events);
  const auto gone = expectNext<event::ParticipantDisconnected>(*a.events);
  EXPECT_EQ(gone.identity, "u2");
  EXPECT_EQ(gone.reason, DisconnectReason::client_initiated);
  EXPECT_TRUE(a.room->remote_participants().empty());

  server.control("remove_participant", R"({"room":"stream-2","identity":"u1"})");
  EXPECT_EQ(expectNext<event::Disconnected>(*a.events).reason,
            DisconnectReason::participant_removed);
  expectEnd(*a.events);
}

TEST_F(RoomClient, PingsAtTheServersIntervalAndFallsBackToTheOlderPath) {
  server.control("v1", R"({"enabled":false})");
  auto a = join(server, "stream-3", "u1");
  ASSERT_TRUE(a.room);
  EXPECT_EQ(server.counter("joins_legacy"), 1);
  EXPECT_EQ(server.counter("joins_v1"), 0);
  std::this_thread::sleep_for(2500ms);  // the server asked for a ping every second
  EXPECT_GE(server.counter("pings"), 2);
  EXPECT_FALSE(a.events->next(0ms).has_value()) << "pongs are no room events";
}

TEST_F(RoomClient, AWrongSecretIsRefusedAndTheErrorShowsNoToken) {
  const auto bad = token("stream-4", "u1", "not-the-secret");
  auto pending = connect(server.url(), bad, {});
  auto result = pending.wait_for(20s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<std::string>(*result));
  const auto& text = std::get<std::string>(*result);
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid token"), std::string::npos) << text;  // the server's reason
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
    EXPECT_FALSE(pending.wait_for(20s).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    for (int i = 0; i < 100 && server.counter("held") != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.counter("held"), 1);
  }  // dropped: abandoned
  expectNothingRunning();
  for (int i = 0; i < 300 && server.counter("held") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.counter("held"), 0) << "the abandoned socket is still open at the server";
}

TEST_F(RoomClient, DroppingAConnectBeforeItAnswersIsClean) {
  for (int i = 0; i < 20; ++i) {
    auto pending = connect(server.url(), token("stream-6", "u" + std::to_string(i)), {});
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
  }
  expectNothingRunning();
}

TEST_F(RoomClient, SubscribingToAnUnknownTrackFails) {
  ConnectOptions options;
  options.auto_subscribe = false;
  auto a = join(server, "stream-7", "u1", options);
  ASSERT_TRUE(a.room);
  a.room->set_subscribed("TR_missing", true);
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

  ASSERT_EQ(peer.command("mute screen"), "ok mute");
  EXPECT_EQ(expectNext<event::TrackMuted>(*a.events).track_sid, sid);
  ASSERT_EQ(peer.command("unmute screen"), "ok unmute");
  EXPECT_EQ(expectNext<event::TrackUnmuted>(*a.events).track_sid, sid);
  const auto remote = a.room->remote_participant("u9");
  ASSERT_TRUE(remote.has_value());
  ASSERT_EQ(remote->publications.size(), 2u);
  EXPECT_FALSE(remote->publications[0].muted);

  ASSERT_EQ(peer.command("leave"), "ok leave");
  EXPECT_EQ(expectNext<event::TrackUnpublished>(*a.events).track_sid, sid);
  expectNext<event::TrackUnpublished>(*a.events);
  EXPECT_EQ(expectNext<event::ParticipantDisconnected>(*a.events).identity, "u9");
}
