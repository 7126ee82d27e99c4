/*
 * Runs one live screen share, driven by text lines. A start line sets off goLive, which joins the
 * room, publishes the screen and, if asked, the game sound, then reports live and sends statistics
 * every second. A stop line, a lost room, a failure or the destructor leads to finish, which takes
 * everything down once. finish can run while a coroutine is suspended, so the coroutines look at
 * finished_ after each wait before they touch shared state. The object must be owned by a
 * shared_ptr before it takes a start line.
 */
#include "app/publish/publisher.hpp"

#include <cmath>
#include <stdexcept>

#include "app/log/logging.hpp"
#include "app/publish/game_sound.hpp"
#include "app/publish/screen_share.hpp"
#include "app/voice/off_thread.hpp"
#include "app/voice/room_link.hpp"
#include "base/log.hpp"
#include "media/sound_feed.hpp"
#include "proto/json_text.hpp"
#include "proto/wire_union.hpp"
#include "rtc/connect_options.hpp"

namespace orvel::publish {

using namespace std::chrono_literals;

namespace {

constexpr auto kJoinLimit = 20s;
constexpr std::string_view kLogTarget = "orvel_publish";

// Only the type name of an error reaches the printed lines, so this type and the next let a reader
// tell a failed capture from failed game sound.
class ScreenShareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GameSoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The print names only the error's type; its text goes to the process's log.
std::string typeOf(const std::exception& error) {
  base::logEvent(base::LogLevel::warn, kLogTarget, "publisher step failed",
                 {{"type", log::errorTypeName(error)}, {"error", error.what()}});
  return log::errorTypeName(error);
}

}  // namespace

// Fits the asked quality into 1080 lines and 30 fps, with a 16:9 picture whose sides are both
// even. A limit of 721 gives 720 and 1280; a limit of 480 gives 853 after rounding, which drops to
// 852.
HeadsetCapture headsetCapture(const proto::StreamQuality& quality) {
  std::uint32_t height = std::min<std::uint32_t>(quality.maxHeight.value_or(1080), 1080);
  height -= height % 2;
  auto width = static_cast<std::uint32_t>(std::lround(height * 16.0 / 9.0));
  width -= width % 2;
  return {.fps = std::min<std::uint32_t>(quality.fps, 30), .height = height, .width = width};
}

// Bytes times eight over milliseconds is kilobits per second: 250,000 bytes in 1,000 ms give
// 2,000.
std::uint32_t sampleKbps(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> lastBytes,
                         std::optional<platform::Millis> elapsed) {
  // The first reading has nothing to compare with, and a counter that went backwards would wrap
  // around in the unsigned subtraction; both count as 0.
  if (!bytes || !lastBytes || !elapsed || elapsed->count() < 1 || *bytes < *lastBytes) return 0;
  return static_cast<std::uint32_t>(
      std::llround(static_cast<double>(*bytes - *lastBytes) * 8.0 / static_cast<double>(elapsed->count())));
}

Publisher::Publisher(Deps deps) : deps_(std::move(deps)) {}

Publisher::~Publisher() {
  // Gone without an end: everything stops, with no line for anyone.
  deps_.output = nullptr;
  // finish calls say without checking it, so it gets an empty function; output may be null because
  // send checks it.
  deps_.say = [](const std::string&) {};
  finish(std::nullopt);
}

template <class Kind>
void Publisher::send(const Kind& message) {
  if (deps_.output) deps_.output(proto::dumpJson(proto::writeFrame(message)));
}

// A line that cannot be read is reported and dropped, and the share goes on.
void Publisher::take(const std::string& line) {
  proto::ToLive message;
  try {
    message = proto::readUnion<proto::ToLive>(proto::parseJson(line));
  } catch (const std::exception& error) {
    deps_.say("line not understood: " + log::errorTypeName(error));
    return;
  }
  if (auto* start = std::get_if<proto::ToLiveStart>(&message)) {
    // A publisher goes live at most once: a second start, or one after the end, is dropped
    // silently.
    if (started_ || finished_) return;
    started_ = true;
    // The publisher and the start message are parameters, not captures, because the lambda object
    // is gone after this statement while its coroutine may still be suspended.
    [](std::shared_ptr<Publisher> self, proto::ToLiveStart s) -> QCoro::Task<> {
      co_await self->goLive(std::move(s));
    }(shared_from_this(), *start);
    return;
  }
  // A stop before any start also ends the publisher for good.
  if (std::holds_alternative<proto::ToLiveStop>(message)) {
    finish(std::nullopt);
    return;
  }
  const std::string kind = std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Known kinds carry their tag in the type; the unknown kind carries the one it was read
        // with.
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
  try {
    auto options = rtc::connectOptions();
    if (auto* error = std::get_if<std::string>(&options)) throw voice::RoomError(*error);
    deps_.say("going live: " + std::to_string(capture.width) + "x" + std::to_string(capture.height) +
              " at " + std::to_string(capture.fps) + " fps, " + std::to_string(targetKbps_) +
              " kbps, game sound " + (start.gameAudio ? "on" : "off"));
    // finish sets cancelled_, which lets a stop abandon the connect before the time limit.
    auto joining = voice::RoomLink::connect(start.url, start.token, std::get<rtc::ConnectOptions>(options),
                                            kJoinLimit, cancelled_);
    auto room = co_await std::move(joining);
    // finish ran while room_ was still empty and had no room to close, so this one is closed here.
    if (finished_) {
      room->close();
      co_return;
    }
    room_ = room;
    std::weak_ptr<Publisher> weak = weak_from_this();
    // The publisher owns the room, so a strong pointer in the listener would keep both alive in a
    // circle. It is connected before start() so that no event from there on is missed.
    QObject::connect(room.get(), &voice::RoomLink::roomEvent, room.get(),
                     [weak](const rtc::RoomEvent& event) {
                       auto self = weak.lock();
                       const auto* gone = std::get_if<rtc::event::Disconnected>(&event);
                       if (!self || !gone || self->finished_) return;
                       self->deps_.say("room disconnected: " + std::string(rtc::disconnectReasonName(gone->reason)));
                       self->finish("lost");
                     });
    room->start();

    auto sharing = shareScreen(capture, start.quality.maxKbps);
    co_await std::move(sharing);
    if (finished_) co_return;
    deps_.say("screen share published");
    // publishGameSound handles its own failures, so the share goes live without sound if that step
    // fails.
    if (start.gameAudio) {
      auto sounding = publishGameSound();
      co_await std::move(sounding);
    }
    if (finished_) co_return;
    send(proto::FromLiveState{.state = proto::LiveState::live});
    stats_ = deps_.clock->startRepeating(1s, [weak] {
      auto self = weak.lock();
      if (!self || self->reading_) return;  // the last reading is still under way
      [](std::shared_ptr<Publisher> s) -> QCoro::Task<> { co_await s->statsTick(); }(self);
    });
  } catch (const std::exception& error) {
    if (finished_) co_return;  // a stop during the connect abandons it
    const std::string type = typeOf(error);
    deps_.say("go live failed: " + type);
    // The error goes out ahead of the ended line that finish sends.
    send(proto::FromLiveError{.message = "Go live failed: " + type});
    finish("failed");
  }
}

QCoro::Task<> Publisher::shareScreen(HeadsetCapture capture, std::uint32_t maxKbps) {
  // Opening runs off this thread; its error is thrown so that it arrives at the co_await and ends
  // in goLive's handler.
  auto opening = voice::offThread([capture, maxKbps] {
    auto share = ScreenShare::start({.width = capture.width, .height = capture.height, .fps = capture.fps},
                                    maxKbps);
    if (!share) throw ScreenShareError(share.error());
    return std::shared_ptr<ScreenShare>(share.take());
  });
  auto share = co_await std::move(opening);
  if (finished_) co_return;  // the share stops as it goes
  // The local copy keeps the room alive during the publish even if finish empties room_ meanwhile.
  auto room = room_;
  // The bitrate is widened to 64 bits before it is turned from kilobits into bits.
  const rtc::TrackPublishOptions options{
      .video_encoding = rtc::VideoEncoding{std::uint64_t{maxKbps} * 1000, static_cast<double>(capture.fps)},
      .simulcast = false,
      .video_codec = base::EncodedVideoCodec::H264,
      .source = static_cast<int>(rtc::TrackSource::screen_share),
      .video_encoder_backend = rtc::kEncoderBackendPreencoded};
  auto publishing = room->publish(rtc::localVideoTrack("screen", share->source()), options);
  const auto publication = co_await std::move(publishing);
  if (finished_) co_return;
  // statsTick and finish use this id to find the track; until it is set, there are no statistics
  // and nothing to unpublish.
  videoSid_ = publication.sid;
  share->attach();
  screen_ = std::move(share);
}

// A failure ends here with a line, and gameSound_ stays false, which the statistics then report.
QCoro::Task<> Publisher::publishGameSound() {
  try {
    auto opening = voice::offThread([] {
      auto sound = GameSound::open();
      if (!sound) throw GameSoundError(sound.error());
      return std::shared_ptr<GameSound>(sound.take());
    });
    auto sound = co_await std::move(opening);
    if (finished_) co_return;
    auto room = room_;
    auto publishing = room->publish(rtc::localAudioTrack("game-audio", sound->source()),
                                    media::gameSoundPublishOptions());
    co_await std::move(publishing);
    if (finished_) co_return;
    sound_ = std::move(sound);
    gameSound_ = true;
    deps_.say("game sound published");
  } catch (const std::exception& error) {
    deps_.say("game sound not published: " + typeOf(error));
  }
}

QCoro::Task<> Publisher::statsTick() {
  auto keep = shared_from_this();
  auto room = room_;
  auto screen = screen_;
  // Also stops a tick that comes after finish, which has emptied both pointers.
  if (!room || !screen || videoSid_.empty()) co_return;
  reading_ = true;
  // The room and the id are copied in because the work runs on another thread. The 900 ms limit
  // fits within the one-second tick.
  auto reading = voice::offThread([room, sid = videoSid_]() -> std::optional<rtc::TrackStats> {
    return room->room().trackStats(sid, 900ms);
  });
  std::optional<rtc::TrackStats> stats;
  // A failed reading counts as a missing one. The exception must not skip the reset of reading_,
  // or the timer would pass over every later tick.
  try {
    stats = co_await std::move(reading);
  } catch (const std::exception&) {
  }
  reading_ = false;
  // The last values stay as they are, so the next rate is taken over the longer gap.
  if (finished_ || !stats) co_return;  // that second is skipped
  const auto now = deps_.clock->now();
  const auto bytes = stats->rtp.number("bytesSent");
  const std::optional<std::uint64_t> sent =
      bytes ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*bytes)) : std::nullopt;
  const std::optional<platform::Millis> elapsed =
      lastTime_ ? std::optional<platform::Millis>(now - *lastTime_) : std::nullopt;
  const std::uint32_t kbps = sampleKbps(sent, lastBytes_, elapsed);
  // The sender's own figures where it has them, else those of the frames handed to the track.
  const std::uint64_t frames = screen->framesSent();
  // Rounded to one decimal: 59 frames in 2,000 ms give 295, then 29.5.
  const double framesPerSecond =
      elapsed && elapsed->count() > 0
          ? std::round(static_cast<double>(frames - lastFrames_) * 10000.0 / static_cast<double>(elapsed->count())) / 10
          : 0.0;
  const auto number = [&](const char* name, double otherwise) {
    return stats->rtp.number(name).value_or(otherwise);
  };
  // Updated only after both rates are worked out. A reading without bytesSent stores nothing, so
  // the next bitrate is 0 as well.
  lastBytes_ = sent;
  lastTime_ = now;
  lastFrames_ = frames;
  send(proto::FromLiveStats{.codec = proto::VideoCodec::h264,
                            .width = static_cast<std::uint32_t>(number("frameWidth", screen->width())),
                            .height = static_cast<std::uint32_t>(number("frameHeight", screen->height())),
                            .fps = static_cast<float>(number("framesPerSecond", framesPerSecond)),
                            .kbps = kbps,
                            .targetKbps = targetKbps_,
                            .keyframes = 0,
                            .gameAudio = gameSound_});
}

// The first call wins and its reason is the one reported. The flag is set before the teardown, so
// a disconnect event raised by closing the room does not lead back in.
void Publisher::finish(std::optional<std::string> reason) {
  if (finished_) return;
  finished_ = true;
  cancelled_->store(true);
  stats_.cancel();
  // Emptying the members first means that suspended coroutines and late ticks find no room or
  // share to use.
  auto room = std::exchange(room_, nullptr);
  auto screen = std::exchange(screen_, nullptr);
  auto sound = std::exchange(sound_, nullptr);
  try {
    if (sound) sound->stop();
    if (screen) {
      screen->stop();
      // Unpublishing needs the room, so it comes before the close.
      if (room && !videoSid_.empty()) room->room().unpublishTrack(videoSid_);
    }
  } catch (const std::exception& error) {
    deps_.say("screen share stop: " + log::errorTypeName(error));
  }
  // Kept apart from the block above so that a failure to stop the share does not leave the room
  // open.
  try {
    if (room) room->close();
    room.reset();  // the listener goes with the room
  } catch (const std::exception& error) {
    deps_.say("room close: " + log::errorTypeName(error));
  }
  deps_.say("ended (" + reason.value_or("asked") + ")");
  // Sent after the teardown. An asked-for end carries no reason; the word "asked" appears only in
  // the printed line.
  send(proto::FromLiveState{.state = proto::LiveState::ended, .reason = std::move(reason)});
}

}  // namespace orvel::publish
