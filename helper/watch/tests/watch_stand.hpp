#pragma once

// A watch under test: the live stand (private Xvfb, the stand-in room and Orvel servers, the app's
// stand-in process) with `orvel-stream watch` beside it, driven on its standard input as the app
// drives it.

#include <filesystem>
#include <fstream>

#include "helper/live/tests/live_stand.hpp"

namespace orvel::helper::watch::testing {

using live::testing::Clock;
using live::testing::Json;
using namespace std::chrono_literals;
using media::x11::testing::ChildProcess;

class WatchHelper {
 public:
  WatchHelper(const std::string& display, pid_t appPid, std::map<std::string, std::optional<std::string>> env = {}) {
    env["DISPLAY"] = display;
    if (!env.count("ORVEL_STREAM_LOG")) env["ORVEL_STREAM_LOG"] = "info";
    if (!env.count("SDL_AUDIODRIVER")) env["SDL_AUDIODRIVER"] = "dummy";
    env["ORVEL_NO_KEEP_AWAKE"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {ORVEL_STREAM_BINARY, "watch", "--app-pid", std::to_string(appPid)},
        .env = std::move(env),
        .captureStderr = true});
  }

  static Json helloLine(const std::string& url, const std::string& token, const std::string& title = "Test",
                        std::optional<Json> window = std::nullopt) {
    Json d{{"url", url},          {"token", token},     {"streamer", "alice"}, {"title", title},
           {"fullscreen", false}, {"show_stats", true}, {"volume", 1.0},       {"decoder", "auto"}};
    if (window) d["window"] = *window;
    return {{"t", "hello"}, {"d", d}};
  }
  void hello(const std::string& url, const std::string& token, const std::string& title = "Test") {
    send(helloLine(url, token, title));
  }
  void send(const Json& line) { process_->writeLine(line.dump()); }
  void stop() { send({{"t", "stop"}}); }
  void closeInput() { process_->closeStdin(); }

  std::optional<Json> next(std::chrono::milliseconds limit) {
    auto line = process_->readLine(limit);
    if (!line) return std::nullopt;
    lines_.push_back(Json::parse(*line, nullptr, false));
    return lines_.back();
  }
  // Reads until a line with tag `t` that `accept` takes.
  std::optional<Json> until(const std::string& t, std::chrono::milliseconds limit,
                            const std::function<bool(const Json&)>& accept = {}) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!line) return std::nullopt;
      if ((*line)["t"] == t && (!accept || accept((*line)["d"]))) return line;
    }
    return std::nullopt;
  }
  // Every remaining line up to the end of output.
  void drain(std::chrono::milliseconds limit) {
    while (next(limit)) {
    }
  }
  std::optional<int> wait(std::chrono::milliseconds limit) { return process_->wait(limit); }
  std::string log() { return process_->stderrText(); }
  const std::vector<Json>& lines() const { return lines_; }
  std::size_t count(const std::string& t) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Json& l) { return l["t"] == t; }));
  }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<Json> lines_;
};

// A private sound server with one null sink "tests", and a recording of what it plays.
class SoundServer {
 public:
  SoundServer() {
    dir_ = std::filesystem::temp_directory_path() / ("orvel-watch-sound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    ChildProcess::Options options;
    options.argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--system=no", "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                    "--load=module-null-sink sink_name=tests rate=48000"};
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      options.env[name] = dir_.string();
    }
    options.pipeStdin = false;
    options.captureStderr = true;
    server_ = std::make_unique<ChildProcess>(std::move(options));
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    address_ = "unix:" + socket;
  }
  ~SoundServer() {
    recorder_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }
  // Records the sink's monitor as raw 32-bit float stereo at 48 kHz until stopRecording.
  void record() {
    recorder_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/parec", "-d", "tests.monitor", "--raw", "--format=float32le", "--rate=48000",
                 "--channels=2", recording()},
        .env = {{"PULSE_SERVER", address_}},
        .pipeStdin = false});
  }
  void stopRecording() { recorder_.reset(); }
  std::string recording() const { return (dir_ / "played.raw").string(); }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> recorder_;
};

// Onsets of 2 kHz bursts in raw 32-bit float stereo at 48 kHz, in sample frames. A burst that the
// output split with a short stretch of silence (a re-prime after the ring ran dry) counts once.
inline std::vector<std::size_t> clickOnsets(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<float> samples;
  float value = 0;
  while (file.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
  std::vector<std::size_t> onsets;
  bool loud = false;
  const double k = 2 * std::cos(2 * M_PI * 2000.0 / 48000.0);
  for (std::size_t frame = 0; frame + 480 <= samples.size() / 2; frame += 240) {
    double s1 = 0;
    double s2 = 0;
    for (std::size_t i = 0; i < 480; ++i) {
      const double s = samples[2 * (frame + i)] + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const bool now = s1 * s1 + s2 * s2 - k * s1 * s2 > 1000.0;
    if (now && !loud && (onsets.empty() || frame - onsets.back() > 9600)) onsets.push_back(frame);
    loud = now;
  }
  return onsets;
}

}  // namespace orvel::helper::watch::testing
