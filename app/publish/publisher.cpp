#include "app/publish/publisher.hpp"

#include <cmath>

#include "app/log/logging.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"

namespace orvel::publish {

using namespace std::chrono_literals;

HeadsetCapture headsetCapture(const proto::StreamQuality& quality) {
  std::uint32_t height = std::min<std::uint32_t>(quality.maxHeight.value_or(1080), 1080);
  height -= height % 2;
  auto width = static_cast<std::uint32_t>(std::lround(height * 16.0 / 9.0));
  width -= width % 2;
  return {.fps = std::min<std::uint32_t>(quality.fps, 30), .height = height, .width = width};
}

namespace {

// The screen at the capture size, H.264 only, with the encoder that is always there.
proto::ToLiveStart mediaStart(const proto::ToLiveStart& start, const HeadsetCapture& capture,
                              const std::string& screen) {
  proto::ToLiveStart line;
  line.url = start.url;
  line.token = start.token;
  line.source = screen;
  line.quality.fps = capture.fps;
  line.quality.maxKbps = start.quality.maxKbps;
  line.quality.maxHeight = capture.height;
  line.codec = proto::VideoCodec::h264;
  line.gameAudio = start.gameAudio;
  line.encoder = proto::StreamEncoder::x264;
  return line;
}

}  // namespace

Publisher::Publisher(Deps deps) : deps_(std::move(deps)) {}

Publisher::~Publisher() {
  if (media_) stream::closeDetached(std::exchange(media_, nullptr));
}

template <class Kind>
void Publisher::send(const Kind& message) {
  if (deps_.output) deps_.output(proto::dumpJson(proto::writeFrame(message)));
}

void Publisher::take(const std::string& line) {
  proto::ToLive message;
  try {
    message = proto::readUnion<proto::ToLive>(proto::parseJson(line));
  } catch (const std::exception& error) {
    deps_.say("line not understood: " + log::errorTypeName(error));
    return;
  }
  if (auto* start = std::get_if<proto::ToLiveStart>(&message)) {
    if (started_ || finished_) return;
    started_ = true;
    [](std::shared_ptr<Publisher> self, proto::ToLiveStart s) -> QCoro::Task<> {
      co_await self->goLive(std::move(s));
    }(shared_from_this(), *start);
    return;
  }
  if (std::holds_alternative<proto::ToLiveStop>(message)) {
    finish(std::nullopt);
    return;
  }
  const std::string kind = std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (requires { M::kTag; })
          return std::string(M::kTag);
        else
          return m.tag;
      },
      message);
  deps_.say(kind + " not taken while live");
}

QCoro::Task<> Publisher::goLive(proto::ToLiveStart start) {
  auto keep = shared_from_this();
  const HeadsetCapture capture = headsetCapture(start.quality);
  targetKbps_ = start.quality.maxKbps;
  deps_.say("going live: " + std::to_string(capture.width) + "x" + std::to_string(capture.height) +
            " at " + std::to_string(capture.fps) + " fps, " + std::to_string(targetKbps_) +
            " kbps, game sound " + (start.gameAudio ? "on" : "off"));
  try {
    std::vector<std::string> args{"live", "--app-pid", std::to_string(deps_.pid)};
    auto process = co_await deps_.media->start(std::move(args));
    if (finished_) {
      stream::closeDetached(process);
      co_return;
    }
    std::weak_ptr<Publisher> weak = weak_from_this();
    media_ = stream::HelperLink<proto::FromLive>::make(
        process,
        [weak](const proto::FromLive& m) {
          if (auto self = weak.lock()) self->fromMedia(m);
        },
        [weak] {
          if (auto self = weak.lock()) self->finish("lost");
        },
        *deps_.clock);
    media_->send(mediaStart(start, capture, deps_.screen));
  } catch (const std::exception& error) {
    deps_.say("go live failed: " + log::errorTypeName(error));
    send(proto::FromLiveError{.message = "Go live failed: " + log::errorTypeName(error)});
    finish("failed");
  }
}

void Publisher::fromMedia(const proto::FromLive& message) {
  if (finished_) return;
  if (const auto* state = std::get_if<proto::FromLiveState>(&message)) {
    if (state->state == proto::LiveState::live && !live_) {
      live_ = true;
      deps_.say("screen share published");
      stats_ = deps_.clock->startRepeating(1s, [this] { statsTick(); });
      send(proto::FromLiveState{.state = proto::LiveState::live});
    } else if (state->state == proto::LiveState::ended) {
      const std::string why = state->reason.value_or("");
      if (!live_) {
        deps_.say("go live failed: " + why);
        send(proto::FromLiveError{.message = "Go live failed: " + why});
        finish("failed");
      } else {
        deps_.say("room disconnected: " + why);
        finish("lost");
      }
    }
    return;
  }
  if (const auto* stats = std::get_if<proto::FromLiveStats>(&message)) {
    if (stats->gameAudio && !gameSound_) deps_.say("game sound published");
    gameSound_ = stats->gameAudio;
    lastSample_ = *stats;
    return;
  }
  if (const auto* error = std::get_if<proto::FromLiveError>(&message)) {
    // A problem that does not end the stream; the sound is the only one here.
    if (!gameSound_) deps_.say("game sound not published: " + error->message);
    send(*error);
  }
}

void Publisher::statsTick() {
  if (!lastSample_) return;  // nothing sent yet
  send(proto::FromLiveStats{.codec = proto::VideoCodec::h264,
                            .width = lastSample_->width,
                            .height = lastSample_->height,
                            .fps = lastSample_->fps,
                            .kbps = lastSample_->kbps,
                            .targetKbps = targetKbps_,
                            .keyframes = 0,
                            .gameAudio = gameSound_});
}

void Publisher::finish(std::optional<std::string> reason) {
  if (finished_) return;
  finished_ = true;
  stats_.cancel();
  if (auto media = std::exchange(media_, nullptr)) {
    media->send(proto::ToLiveStop{});
    stream::closeDetached(media);
  }
  deps_.say("ended (" + reason.value_or("asked") + ")");
  send(proto::FromLiveState{.state = proto::LiveState::ended, .reason = std::move(reason)});
}

}  // namespace orvel::publish
