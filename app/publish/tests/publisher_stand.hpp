#pragma once

// What the publisher needs around it in a test or a benchmark, all real and on loopback: a
// private 16:10 Xvfb, the stand-in room and Orvel servers with the stream's tokens, and
// `orvel-publish` driven on its standard input as the stream service drives it. Runs inside a
// network namespace with only loopback.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/live/tests/live_stand.hpp"

namespace orvel::publish::testing {

using namespace std::chrono_literals;
using helper::live::testing::Clock;
using helper::live::testing::Json;
using media::x11::testing::ChildProcess;

// The publisher as the stream service drives it: calls on standard input, calls on standard
// output, its prints on standard error.
class PublisherProcess {
 public:
  explicit PublisherProcess(const std::string& display,
                            std::map<std::string, std::optional<std::string>> env = {})
      : process_(ChildProcess::Options{.argv = {ORVEL_PUBLISH},
                                       .env = withDisplay(std::move(env), display),
                                       .captureStderr = true}) {}

  bool ready() {
    auto call = nextCall(10s);
    return call && (*call)["method"] == "ready";
  }
  void line(const Json& message) {
    process_.writeLine(Json{{"method", "line"}, {"argument", message.dump()}}.dump());
  }
  void start(const std::string& url, const std::string& token, Json quality, bool gameAudio = false) {
    line({{"t", "start"},
          {"d",
           {{"url", url},
            {"token", token},
            {"source", "m:0"},
            {"quality", std::move(quality)},
            {"codec", "h264"},
            {"game_audio", gameAudio}}}});
  }
  // Starts the stream and waits for its "live"; false when another state came or none.
  bool goLive(const std::string& url, const std::string& token, Json quality, bool gameAudio = false) {
    start(url, token, std::move(quality), gameAudio);
    const auto state = until("state", 20s);
    return state && (*state)["d"]["state"] == "live";
  }
  // The next line the publisher sends to the app; none on time-out.
  std::optional<Json> next(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto call = nextCall(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!call) return std::nullopt;
      if ((*call)["method"] != "line") continue;
      auto message = Json::parse((*call)["argument"].get<std::string>(), nullptr, false);
      lines_.push_back(message);
      return message;
    }
    return std::nullopt;
  }
  std::optional<Json> until(const std::string& t, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!message) return std::nullopt;
      if ((*message)["t"] == t) return message;
    }
    return std::nullopt;
  }
  // Ends its input (as the service does), waits for it and gives its prints.
  std::string finish() {
    process_.closeStdin();
    while (next(500ms)) {
    }
    process_.wait(5s);
    return process_.stderrText();
  }
  pid_t pid() const { return process_.pid(); }
  const std::vector<Json>& lines() const { return lines_; }
  int count(const std::string& t) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const Json& l) { return l["t"] == t; }));
  }

 private:
  static std::map<std::string, std::optional<std::string>> withDisplay(
      std::map<std::string, std::optional<std::string>> env, const std::string& display) {
    env["DISPLAY"] = display;
    return env;
  }
  std::optional<Json> nextCall(std::chrono::milliseconds limit) {
    auto text = process_.readLine(limit);
    if (!text) return std::nullopt;
    return Json::parse(*text, nullptr, false);
  }

  ChildProcess process_;
  std::vector<Json> lines_;
};


struct Stand {
  media::x11::testing::XvfbServer x{1280, 800};
  rtc::test_support::RoomServerProcess room;
  helper::live::testing::OrvelServer orvel{room};
  helper::live::testing::StreamTokens tokens = helper::live::testing::mintStreamTokens(orvel);
};

}  // namespace orvel::publish::testing
