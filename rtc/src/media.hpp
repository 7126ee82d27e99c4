#pragma once

// The room's media: local tracks to publish, remote tracks received, their options and statistics.
// The peer connections behind them live in peer_connection.cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "encoded_video_source.hpp"

namespace orvel::rtc {

enum class TrackSource : int;

// 48 kHz stereo 16-bit sound in 10 ms frames, no processing, no queue of its own.
class NativeAudioSource {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFrameSamples = kSampleRate / 100;  // per channel

  // Interleaved samples of one or more whole 10 ms frames; false when the track is not published
  // or the frame is not whole.
  bool capture_frame(std::span<const std::int16_t> interleaved);

  // For the sender: where frames go.
  using Sink = std::function<void(std::span<const std::int16_t>)>;
  void set_sink(Sink sink);

 private:
  std::mutex mutex_;
  Sink sink_;
};

enum class LocalTrackKind { audio, video };

struct LocalTrack {
  std::string name;
  LocalTrackKind kind = LocalTrackKind::video;
  std::shared_ptr<bridge::VideoTrackSource> video;
  std::shared_ptr<NativeAudioSource> audio;
};
LocalTrack local_video_track(std::string name, std::shared_ptr<bridge::VideoTrackSource> source);
LocalTrack local_audio_track(std::string name, std::shared_ptr<NativeAudioSource> source);

enum class VideoCodec : int { h264 = 1, av1 = 3 };
inline constexpr int kEncoderBackendPreencoded = 6;

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bits per second
  double max_framerate = 0;
};
struct AudioEncoding {
  std::uint64_t max_bitrate = 0;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  bool simulcast = false;
  VideoCodec video_codec = VideoCodec::h264;
  int source = 0;  // TrackSource: 3 screen share, 4 screen-share audio
  bool dtx = true;
  bool red = true;
  int video_encoder_backend = 0;
};

struct LocalTrackPublication {
  std::string sid;
};
using PublishResult = std::variant<LocalTrackPublication, std::string>;

// One received access unit.
struct EncodedUnit {
  std::vector<std::uint8_t> bytes;
  std::uint32_t rtp_timestamp = 0;
  bool is_keyframe = false;
  bridge::EncodedVideoCodec codec = bridge::EncodedVideoCodec::H264;
  bool after_gap = false;  // some of the stream before it was lost; holds until the next key
  std::uint64_t frame_id = 0;
  std::int64_t received_us = 0;  // local monotonic clock
};

struct AudioFrame {
  std::vector<std::int16_t> samples;  // interleaved, 48 kHz stereo
};

// A bounded queue between the network thread and a reader.
template <class T>
class MediaQueue {
 public:
  explicit MediaQueue(std::size_t limit = 512) : limit_(limit) {}
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      if (items_.size() >= limit_) {
        items_.pop_front();
        ++overflow_;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<T> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty() || ended_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_ && items_.empty();
  }
  std::uint64_t overflow() const {
    std::lock_guard lock(mutex_);
    return overflow_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t limit_;
  std::uint64_t overflow_ = 0;
  bool ended_ = false;
};

class MediaSession;

// A remote video track's stream of encoded units, in order.
class RemoteVideoTrack {
 public:
  RemoteVideoTrack(std::string sid, std::weak_ptr<MediaSession> session);
  const std::string& sid() const { return sid_; }
  std::optional<EncodedUnit> next_unit(std::chrono::milliseconds limit) {
    return units_.next(limit);
  }
  bool ended() const { return units_.ended(); }
  // Asks the publisher for a keyframe (a PLI upstream).
  void request_keyframe();
  // Keyframe requests sent for gaps and by request_keyframe.
  std::uint64_t keyframe_requests() const;

  MediaQueue<EncodedUnit>& queue() { return units_; }

 private:
  friend class MediaSession;
  std::string sid_;
  std::weak_ptr<MediaSession> session_;
  MediaQueue<EncodedUnit> units_;
  mutable std::mutex mutex_;
  std::uint64_t keyframe_requests_ = 0;
  std::atomic<std::uint32_t> ssrc_{0};  // the sender's, once a packet came
  std::atomic<std::uint8_t> payload_{0};
};

class RemoteAudioTrack {
 public:
  explicit RemoteAudioTrack(std::string sid) : sid_(std::move(sid)) {}
  const std::string& sid() const { return sid_; }
  std::optional<AudioFrame> next_frame(std::chrono::milliseconds limit) {
    return frames_.next(limit);
  }
  MediaQueue<AudioFrame>& queue() { return frames_; }

 private:
  std::string sid_;
  MediaQueue<AudioFrame> frames_{1024};
};

// One statistics entry, with W3C names ("inbound-rtp", "packetsReceived", ...). Values the
// engine did not report are absent.
struct RtcStat {
  std::string id;
  std::string type;
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> texts;
  std::optional<double> number(const std::string& name) const {
    auto it = numbers.find(name);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> text(const std::string& name) const {
    auto it = texts.find(name);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace orvel::rtc
