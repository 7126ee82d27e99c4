#pragma once

// The receive side of watching a stream inside the app: one connection to one stream's media
// room through the room client the calls use. It follows the streamer's screen share and its
// sound (nobody else's: another member who publishes into the room is never shown), decodes the
// picture, turns the receiver's figures into the `status` figures of the watch lines, sets the
// stream's volume, pauses and resumes the video, can resubscribe it, and closes the room
// cleanly. Nothing is published from it.
//
// Two companions: `ByteRate` turns a growing byte count into kilobits per second, and
// `PhoneAudioHold` is the counted hold, shared by every stream room of the app, on the device's
// audio session.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/clock.hpp"
#include "app/stream/completion.hpp"
#include "proto/helper_lines.hpp"
#include "rtc/room.hpp"

namespace orvel::voice {
class CallAudio;
class PictureDecoder;
class PictureSource;
class RoomLink;
}  // namespace orvel::voice

namespace orvel::stream {

class ByteRate {
 public:
  // Kilobits per second since the previous sample; 0 for the first one, when the counter went
  // back, or when no time passed. No count: 0, and nothing is kept.
  std::uint32_t kbps(std::optional<double> bytes, std::chrono::microseconds at);
  void reset();

 private:
  std::optional<double> bytes_;
  std::optional<std::chrono::microseconds> at_;
};

// The media client's management of the device's audio session. A failure is thrown.
class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // Manual: the app manages the session; automatic: the client does.
  virtual void setManual(bool manual) = 0;
  virtual void stopNative() = 0;
};

// The desktop's sound server mixes every stream by itself: there is no session to hand over.
class DesktopAudioSession final : public AudioSession {
 public:
  void setManual(bool manual) override { manual_ = manual; }
  void stopNative() override { ++stops_; }
  bool manual() const { return manual_; }
  int stops() const { return stops_; }

 private:
  bool manual_ = false;
  int stops_ = 0;
};

class PhoneAudioHold {
 public:
  // `inCall` is true while the user's voice call is not idle.
  PhoneAudioHold(std::shared_ptr<AudioSession> session, std::function<bool()> inCall);
  // The first take switches the session to manual.
  void take();
  // The last release switches it back to automatic and, with no call running, stops the
  // client's native audio management. Nothing at count 0.
  void release();
  int count() const { return count_; }

 private:
  std::shared_ptr<AudioSession> session_;
  std::function<bool()> inCall_;
  int count_ = 0;
};

struct StreamRoomDisconnected {
  bool roomDeleted = false;  // the server deleted the room: the stream is over
};
struct StreamVideoSubscribed {
  std::shared_ptr<voice::PictureSource> video;
};
struct StreamVideoUnsubscribed {};
struct StreamAudioSubscribed {};
struct StreamAudioUnsubscribed {};
using StreamRoomEvent =
    std::variant<StreamRoomDisconnected, StreamVideoSubscribed, StreamVideoUnsubscribed,
                 StreamAudioSubscribed, StreamAudioUnsubscribed>;

// What an in-app watch asks of its room. Events go to the one listener, on the event loop.
class StreamRoom {
 public:
  virtual ~StreamRoom() = default;
  void listen(std::function<void(const StreamRoomEvent&)> listener) {
    listener_ = std::move(listener);
  }
  void stopListening() { listener_ = nullptr; }

  // Joins the room; throws on failure, and with "stream room used" when it was used before.
  virtual QCoro::Task<> connect(std::string url, std::string token) = 0;
  // The figures of the shown video, or none.
  virtual QCoro::Task<std::optional<proto::FromWatchStatus>> stats() = 0;
  virtual void setAudioVolume(double volume) = 0;
  virtual QCoro::Task<> setVideoEnabled(bool on) = 0;
  // Drops and takes again the screen-share video.
  virtual QCoro::Task<> resubscribeVideo() = 0;
  // Leaves and frees the room, once.
  virtual QCoro::Task<> dispose() = 0;

 protected:
  void emitEvent(const StreamRoomEvent& event) {
    if (listener_) listener_(event);
  }

 private:
  std::function<void(const StreamRoomEvent&)> listener_;
};

// A room whose join fails with `why`: the in-app watch's room where the room client is missing.
std::shared_ptr<StreamRoom> unavailableStreamRoom(std::string why);

// "h264" and "av1" after the last "/" of a mime type, in any case; none for anything else.
std::optional<proto::VideoCodec> codecOfMime(const std::string& mime);

class LiveKitStreamRoom final : public StreamRoom {
 public:
  static constexpr platform::Millis kClientLimit{10000};
  static constexpr platform::Millis kDisconnectLimit{3000};
  static constexpr platform::Millis kResubscribeGap{500};

  // `streamer` is the user whose stream this is: only that member's screen share and sound are
  // taken. `hold` is the app's audio hold, where the build has one.
  LiveKitStreamRoom(std::int64_t streamer, std::shared_ptr<PhoneAudioHold> hold,
                    platform::Clock& clock);
  ~LiveKitStreamRoom() override;

  QCoro::Task<> connect(std::string url, std::string token) override;
  QCoro::Task<std::optional<proto::FromWatchStatus>> stats() override;
  void setAudioVolume(double volume) override;
  QCoro::Task<> setVideoEnabled(bool on) override;
  QCoro::Task<> resubscribeVideo() override;
  QCoro::Task<> dispose() override;

  bool disposed() const { return disposed_; }
  const std::shared_ptr<voice::PictureDecoder>& video() const { return video_; }

 private:
  struct Publication {
    std::string sid;
    bool video = false;
  };
  // The streamer's screen share and its sound, by the member who published them.
  bool fromStreamer(const std::string& identity) const;
  std::vector<Publication> streamerPublications(bool videoOnly) const;
  void takeWanted();
  void onRoomEvent(const rtc::RoomEvent& event);
  void videoSubscribed(const rtc::TrackPublicationInfo& publication);
  void audioSubscribed(const rtc::TrackPublicationInfo& publication);
  void applyVolume();
  void add(const StreamRoomEvent& event);

  std::int64_t streamer_;
  std::shared_ptr<PhoneAudioHold> hold_;
  platform::Clock& clock_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  ByteRate byteRate_;
  std::shared_ptr<voice::RoomLink> link_;
  std::shared_ptr<voice::PictureDecoder> video_;
  std::string videoSid_;
  std::string videoMime_;
  std::string audioSid_;
  std::shared_ptr<voice::CallAudio> sound_;
  bool soundFailed_ = false;
  double volume_ = 1.0;
  bool videoEnabled_ = true;
  bool used_ = false;
  bool holdTaken_ = false;
  bool disposed_ = false;
  Completion disconnected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::stream
