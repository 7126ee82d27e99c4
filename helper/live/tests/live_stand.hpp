#pragma once

// What a live stream needs around it in a test or a benchmark, all real and on loopback: a private
// Xvfb, the stand-in room server and the stand-in Orvel server that mints the stream tokens, the
// helper `orvel-stream live` driven on its standard input as the app drives it, a stand-in for the
// app's process, and a viewer in the room that decodes what arrives. Runs inside a network
// namespace with only loopback.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media/x11/testing/child_process.hpp"
#include "media/x11/testing/xvfb_server.hpp"
#include "rtc/room.hpp"
#include "rtc/tests/room_test_support.hpp"

namespace orvel::helper::live::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using media::x11::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

inline std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The stand-in Orvel server, joined to the room server by its key and secret.
class OrvelServer {
 public:
  explicit OrvelServer(const rtc::test_support::RoomServerProcess& room)
      : node_({ORVEL_ORVEL_SERVER, "--port", "0", "--test-control", "--livekit-url", room.url(),
               "--room-api-key", rtc::test_support::kKey, "--room-api-secret",
               rtc::test_support::kSecret}) {
    std::smatch m;
    const auto line = node_.readLine();
    if (std::regex_search(line, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)"))) port_ = std::stoi(m[1]);
  }

  int port() const { return port_; }

  Json control(const std::string& path, const Json& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return {};
    }
    const std::string text = body.dump();
    const std::string req = "POST /_test/" + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                            "application/json\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text;
    (void)!::write(fd, req.data(), req.size());
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const auto at = resp.find("\r\n\r\n");
    return Json::parse(at == std::string::npos ? std::string("null") : resp.substr(at + 4), nullptr, false);
  }

  // One frame from a user's virtual socket; the frames the server answered with.
  Json act(const std::string& user, const std::string& type, const Json& data) const {
    return control("act", {{"username", user}, {"frame", {{"t", type}, {"d", data}}}})["received"];
  }

 private:
  rtc::test_support::NodeProcess node_;
  int port_ = 0;
};

struct StreamTokens {
  std::string room;
  std::string streamer;  // the publisher's token
  std::string viewer;    // a watcher's token for the same room
};

// Alice goes live in a voice channel and Bob asks to watch: the server mints both tokens.
inline StreamTokens mintStreamTokens(const OrvelServer& server) {
  StreamTokens tokens;
  const Json alice = server.control("user", {{"username", "alice"}});
  server.control("user", {{"username", "bob"}});
  const Json channel = server.control("channel", {{"name", "Games"}, {"kind", "voice"}});
  for (const char* user : {"alice", "bob"}) {
    server.act(user, "voice_join", {{"channel_id", channel["id"]}, {"livekit", true}});
  }
  auto tokenOf = [](const Json& frames) -> std::pair<std::string, std::string> {
    for (const auto& frame : frames) {
      if (frame["t"] == "stream_token") return {frame["d"]["room"], frame["d"]["token"]};
    }
    return {};
  };
  std::tie(tokens.room, tokens.streamer) = tokenOf(server.act("alice", "stream_start", {{"title", "Test"}}));
  tokens.viewer = tokenOf(server.act("bob", "stream_watch", {{"streamer", alice["user"]["id"]}})).second;
  return tokens;
}

// A process standing in for the app: its id goes to --app-pid; killing it is the app going away.
class AppStandIn {
 public:
  AppStandIn() : process_(ChildProcess::Options{.argv = {"/bin/sleep", "600"}, .pipeStdin = false}) {}
  pid_t pid() const { return process_.pid(); }
  void kill() { process_.stop(); }

 private:
  ChildProcess process_;
};

// The stream helper in live mode.
class LiveHelper {
 public:
  // `launcher`: words in front of the helper's own (a command that runs it elsewhere).
  LiveHelper(const std::string& display, pid_t appPid,
             std::map<std::string, std::optional<std::string>> env = {},
             std::vector<std::string> launcher = {}) {
    env["DISPLAY"] = display;
    env["ORVEL_STREAM_LOG"] = env.count("ORVEL_STREAM_LOG") ? env["ORVEL_STREAM_LOG"] : "info";
    launcher.insert(launcher.end(), {ORVEL_STREAM_BINARY, "live", "--app-pid", std::to_string(appPid)});
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = std::move(launcher),
        .env = std::move(env),
        .captureStderr = true});
  }

  void start(const std::string& url, const std::string& token, const std::string& source,
             int fps, int maxKbps, bool gameAudio, const std::string& encoder = "x264",
             std::optional<int> maxHeight = std::nullopt) {
    Json quality{{"fps", fps}, {"max_kbps", maxKbps}};
    if (maxHeight) quality["max_height"] = *maxHeight;
    send({{"t", "start"},
          {"d",
           {{"url", url},
            {"token", token},
            {"source", source},
            {"quality", quality},
            {"codec", "h264"},
            {"game_audio", gameAudio},
            {"encoder", encoder}}}});
  }
  void send(const Json& line) { process_->writeLine(line.dump()); }
  // Several lines in one write, so that they reach the helper together.
  void sendTogether(const std::vector<Json>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line.dump();
    process_->writeLine(text);
  }
  static Json qualityLine(int fps, int maxKbps) {
    return {{"t", "quality"}, {"d", {{"quality", {{"fps", fps}, {"max_kbps", maxKbps}}}}}};
  }
  void quality(int fps, int maxKbps) { send(qualityLine(fps, maxKbps)); }
  void stop() { send({{"t", "stop"}}); }

  // The next line on standard output, parsed; none on time-out or the end of output.
  std::optional<Json> next(std::chrono::milliseconds limit) {
    auto line = process_->readLine(limit);
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    return Json::parse(*line, nullptr, false);
  }
  // Reads until a line with tag `t` (and `state` when given) arrives.
  std::optional<Json> until(const std::string& t, std::chrono::milliseconds limit,
                            const std::string& state = {}) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!line) return std::nullopt;
      if ((*line)["t"] == t && (state.empty() || (*line)["d"]["state"] == state)) return line;
    }
    return std::nullopt;
  }
  std::optional<int> wait(std::chrono::milliseconds limit) { return process_->wait(limit); }
  pid_t pid() const { return process_->pid(); }
  // Standard error, once the helper has ended.
  std::string log() { return process_->stderrText(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> lines_;
};

// Decodes H.264 access units with libavcodec, one picture at a time.
class PictureDecoder {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    double luma = 0;  // mean of the luma plane's samples, 0 to 255
  };
  PictureDecoder() {
    // A viewer that joins mid-stream sees pictures it cannot decode until the next keyframe.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~PictureDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  std::vector<Picture> decode(std::span<const std::uint8_t> unit) {
    std::vector<std::uint8_t> padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(unit.size());
    std::vector<Picture> out;
    if (avcodec_send_packet(ctx_, packet_) < 0) return out;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (!frame_->decode_error_flags) {
        Picture p{frame_->width, frame_->height, 0};
        // Every fourth sample of every fourth row is plenty for a mean.
        double sum = 0;
        std::size_t count = 0;
        for (int y = 0; y < frame_->height; y += 4) {
          const std::uint8_t* row = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
          for (int x = 0; x < frame_->width; x += 4, ++count) sum += row[x];
        }
        p.luma = count ? sum / static_cast<double>(count) : 0;
        out.push_back(p);
      }
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// A watcher in the stream room: decodes the video as it arrives and keeps the sound with the
// time each 10 ms frame came.
class Viewer {
 public:
  struct Decoded {
    PictureDecoder::Picture picture;
    std::int64_t receivedUs = 0;  // the unit's arrival
    std::int64_t decodedUs = 0;   // the picture out of the decoder
  };
  struct Sound {
    std::vector<std::int16_t> samples;
    std::int64_t arrivedUs = 0;
  };

  Viewer(const std::string& url, const std::string& token) {
    auto pending = rtc::connect(url, token, rtc::ConnectOptions{});
    auto result = pending.wait_for(20s);
    if (result && std::holds_alternative<rtc::Joined>(*result)) joined_ = std::get<rtc::Joined>(std::move(*result));
  }
  ~Viewer() { stop(); }

  bool joined() const { return joined_.room != nullptr; }
  rtc::Room& room() { return *joined_.room; }

  // Follows the room's events until `limit`: takes the first video track (and audio track) that
  // arrive and records publications and unpublications.
  void follow(std::chrono::milliseconds limit, const std::function<bool()>& done = {}) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !(done && done())) {
      auto e = joined_.events->next(50ms);
      if (!e) continue;
      std::lock_guard lock(mutex_);
      if (auto* s = std::get_if<rtc::event::TrackSubscribed>(&*e)) {
        if (s->publication.kind == rtc::TrackKind::video) startVideo(s->publication.sid);
        if (s->publication.kind == rtc::TrackKind::audio) startAudio(s->publication.sid);
      } else if (auto* p = std::get_if<rtc::event::TrackPublished>(&*e)) {
        published_.push_back(p->publication.sid);
      } else if (auto* u = std::get_if<rtc::event::TrackUnpublished>(&*e)) {
        unpublished_.push_back(u->track_sid);
      }
    }
  }

  std::vector<Decoded> pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  std::vector<Sound> sound() {
    std::lock_guard lock(mutex_);
    return sound_;
  }
  std::vector<std::string> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<std::string> unpublished() {
    std::lock_guard lock(mutex_);
    return unpublished_;
  }
  std::vector<std::string> videoTracks() {
    std::lock_guard lock(mutex_);
    return videoTracks_;
  }
  std::size_t countPictures(int width, int height) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(pictures_.begin(), pictures_.end(), [&](const Decoded& d) {
      return d.picture.width == width && d.picture.height == height;
    }));
  }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void startVideo(const std::string& sid) {
    videoTracks_.push_back(sid);
    auto track = joined_.room->remoteVideoTrack(sid);
    threads_.emplace_back([this, track] {
      PictureDecoder decoder;
      while (!stop_ && !track->ended()) {
        auto unit = track->nextUnit(50ms);
        if (!unit) continue;
        for (const auto& picture : decoder.decode(unit->view())) {
          std::lock_guard lock(mutex_);
          pictures_.push_back({picture, unit->received_us, nowUs()});
        }
      }
    });
  }
  void startAudio(const std::string& sid) {
    auto track = joined_.room->remoteAudioTrack(sid);
    threads_.emplace_back([this, track] {
      while (!stop_ && !track->ended()) {
        auto frame = track->nextFrame(50ms);
        if (!frame) continue;
        std::lock_guard lock(mutex_);
        sound_.push_back({std::move(frame->samples), nowUs()});
      }
    });
  }

  rtc::Joined joined_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<Decoded> pictures_;
  std::vector<Sound> sound_;
  std::vector<std::string> published_;
  std::vector<std::string> unpublished_;
  std::vector<std::string> videoTracks_;
};

// The power of 2 kHz in the left channel of one frame of interleaved stereo.
inline double clickPower(const std::vector<std::int16_t>& stereo) {
  const double k = 2 * std::cos(2 * M_PI * 2000.0 / 48000.0);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    const double s = stereo[i] / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The whole stand.
struct LiveStand {
  media::x11::testing::XvfbServer x{1920, 1080};
  rtc::test_support::RoomServerProcess room;
  OrvelServer orvel{room};
  StreamTokens tokens = mintStreamTokens(orvel);
  AppStandIn app;
};

}  // namespace orvel::helper::live::testing
