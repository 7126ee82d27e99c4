#pragma once

// The stand-in room server, its scripted peers and room tokens for the room client's tests.
// Tests that use it run inside a network namespace with only loopback.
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
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/room.hpp"

namespace orvel::rtc::test_support {

using namespace std::chrono_literals;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "room-test-secret";

inline std::string base64url(std::string_view bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(b);
  g_free(b);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An HS256 access token, as the Orvel server mints them for the room server.
inline std::string token(const std::string& room, const std::string& identity,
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

// A node program started as a child with its standard input and output on pipes: our ends.
struct NodeChild {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};
inline NodeChild startNode(std::vector<std::string> args) {
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::vector<char*> argv{const_cast<char*>(ORVEL_NODE)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execv(ORVEL_NODE, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

// A node program as a child process with its standard input and output on pipes; ended at the
// end of the test.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    const auto child = startNode(std::move(args));
    pid_ = child.pid;
    in_ = child.in;
    out_ = fdopen(child.out, "r");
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
  // `host`: where it listens ("0.0.0.0" also reaches it from another namespace over a link).
  explicit RoomServerProcess(const std::string& host = "127.0.0.1")
      : node_({ORVEL_ROOM_SERVER, "--port", "0", "--host", host, "--test-control", "--api-key",
               kKey, "--api-secret", kSecret, "--ping-interval", "1"}) {
    // The server prints its address once it listens.
    std::smatch m;
    const auto line = node_.readLine();
    if (std::regex_search(line, m, std::regex("ws://[0-9.]+:(\\d+)"))) port_ = std::stoi(m[1]);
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

inline Joined join(const RoomServerProcess& server, const std::string& room,
                   const std::string& identity, ConnectOptions options = {}) {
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

}  // namespace orvel::rtc::test_support
