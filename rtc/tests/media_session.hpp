#pragma once

// A publisher and a subscriber in one room of the stand-in server, with the publisher's feed of
// live-encoded H.264 and a tone, and what the subscriber got. Shared by the media tests and the
// transit benchmark.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rtc/tests/media_test_kit.hpp"
#include "rtc/room.hpp"
#include "rtc/tests/room_test_support.hpp"

namespace orvel::rtc::test_support {

// With ORVEL_RTC_TEST_LOG set, the room client's log lines go to standard error.
inline void logRoomClientIfAsked() {
  if (!std::getenv("ORVEL_RTC_TEST_LOG")) return;
  base::setLogSink({.enabled = {},
                    .write = [](base::LogLevel, std::string_view, std::string_view m,
                                std::span<const base::LogField> f) {
                      std::string line(m);
                      for (const auto& [k, v] : f) line += " " + std::string(k) + "=" + v;
                      fprintf(stderr, "rtc: %s\n", line.c_str());
                    }});
}

// The sid of the first track of `kind` that the subscriber got, waiting at most `limit`.
inline std::optional<std::string> awaitSubscribed(RoomEvents& events, TrackKind kind,
                                                  std::chrono::milliseconds limit,
                                                  std::vector<RoomEvent>* others = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = events.next(100ms);
    if (!e) continue;
    if (auto* s = std::get_if<event::TrackSubscribed>(&*e); s && s->publication.kind == kind)
      return s->publication.sid;
    if (others) others->push_back(std::move(*e));
  }
  return std::nullopt;
}

struct SentUnit {
  base::UnitBytes bytes;
  bool key = false;
  std::int64_t captured_us = 0;
};

// Feeds a video source (and optionally a sound source) in real time on a thread of its own:
// 30 pictures and 100 sound frames a second; a keyframe request from the network forces the
// next picture to be a keyframe.
class Feeder {
 public:
  // With `prepared` units the feeder sends those in a loop instead of encoding live (keyframe
  // requests are then only counted).
  Feeder(std::shared_ptr<bridge::VideoTrackSource> video, std::shared_ptr<NativeAudioSource> audio,
         std::chrono::milliseconds length, const std::vector<TestUnit>* prepared = nullptr)
      : video_(std::move(video)), audio_(std::move(audio)), length_(length), prepared_(prepared) {}
  ~Feeder() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The values each picture carries in its trailer; none: no values.
  std::function<std::optional<bridge::FrameMetadata>(int picture)> trailer;

  std::vector<SentUnit> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Monotonic times at which the source's keyframe flag was found set.
  std::vector<std::int64_t> keyframeFlags() {
    std::lock_guard lock(mutex_);
    return flags_;
  }

 private:
  void run() {
    H264TestEncoder encoder;
    ToneSource tone(440);
    const auto t0 = std::chrono::steady_clock::now();
    int picture = 0;
    int tick = 0;
    while (!stop_ && std::chrono::steady_clock::now() - t0 < length_) {
      std::this_thread::sleep_until(t0 + tick * 10ms);
      if (audio_) audio_->captureFrame(tone.nextFrame());
      // Keyframe requests are polled every 10 ms, between units.
      if (!video_) {
        ++tick;
        continue;
      }
      if (video_->takeKeyframeRequest()) {
        encoder.forceKey();
        std::lock_guard lock(mutex_);
        flags_.push_back(g_get_monotonic_time());
      }
      if (tick * 3 >= picture * 10) {
        auto unit = prepared_ && !prepared_->empty()
                        ? (*prepared_)[static_cast<std::size_t>(picture++) % prepared_->size()]
                        : encoder.encode(picture++);
        if (!unit.bytes.empty()) {
          // As an encoder hands it on: shared bytes, its size and its capture time.
          const base::EncodedUnit encoded{.bytes = base::shareBytes(std::move(unit.bytes)),
                                          .keyframe = unit.key,
                                          .codec = base::EncodedVideoCodec::H264,
                                          .width = static_cast<std::uint32_t>(encoder.width()),
                                          .height = static_cast<std::uint32_t>(encoder.height()),
                                          .capture_us = base::monotonicUs()};
          video_->captureEncodedUnit(encoded, trailer ? trailer(picture - 1) : std::nullopt);
          std::lock_guard lock(mutex_);
          sent_.push_back({encoded.bytes, unit.key, encoded.capture_us});
        }
      }
      ++tick;
    }
  }

  std::shared_ptr<bridge::VideoTrackSource> video_;
  std::shared_ptr<NativeAudioSource> audio_;
  std::chrono::milliseconds length_;
  const std::vector<TestUnit>* prepared_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SentUnit> sent_;
  std::vector<std::int64_t> flags_;
};

// Collects a remote video track's units on a thread of its own.
class UnitCollector {
 public:
  explicit UnitCollector(std::shared_ptr<RemoteVideoTrack> track) : track_(std::move(track)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto unit = track_->nextUnit(50ms);
        if (!unit) continue;
        std::lock_guard lock(mutex_);
        units_.push_back(std::move(*unit));
      }
    });
  }
  ~UnitCollector() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<RemoteVideoUnit> units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return units_.size();
  }

 private:
  std::shared_ptr<RemoteVideoTrack> track_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<RemoteVideoUnit> units_;
};

// Collects a remote audio track's samples on a thread of its own.
class SoundCollector {
 public:
  explicit SoundCollector(std::shared_ptr<RemoteAudioTrack> track) : track_(std::move(track)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto frame = track_->nextFrame(50ms);
        if (!frame) continue;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), frame->samples.begin(), frame->samples.end());
      }
    });
  }
  ~SoundCollector() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::shared_ptr<RemoteAudioTrack> track_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

// How the received units match the sent ones: from the first unit received on, each sent unit
// is looked for in order.
struct Match {
  std::size_t expected = 0;  // sent units from the first received one on
  std::size_t whole = 0;     // received byte for byte, in order
  std::vector<std::int64_t> transit_us;
};

// Units before the first keyframe received do not count: the subscriber joined mid-stream.
inline Match matchUnits(const std::vector<SentUnit>& sent, const std::vector<RemoteVideoUnit>& got) {
  Match m;
  auto key =
      std::find_if(got.begin(), got.end(), [](const RemoteVideoUnit& u) { return u.keyframe; });
  if (key == got.end()) return m;
  auto first = std::find_if(sent.begin(), sent.end(),
                            [&](const SentUnit& s) { return *s.bytes == *key->bytes; });
  if (first == sent.end()) return m;
  m.expected = static_cast<std::size_t>(sent.end() - first);
  auto s = first;
  for (auto it = key; it != got.end(); ++it) {
    const auto& unit = *it;
    auto hit =
        std::find_if(s, sent.end(), [&](const SentUnit& x) { return *x.bytes == *unit.bytes; });
    if (hit == sent.end()) continue;
    ++m.whole;
    m.transit_us.push_back(unit.received_us - hit->captured_us);
    s = hit + 1;
  }
  return m;
}

}  // namespace orvel::rtc::test_support
