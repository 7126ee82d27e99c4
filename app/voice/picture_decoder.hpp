#pragma once

// A received video track decoded to pictures: a reader thread hands the track's encoded units
// to a decoder for the track's codec, and the newest picture is kept, BGRx, sharing the
// decoder's buffer (nothing is copied per picture). Friends' cameras and streams watched inside
// the app are drawn from it.

#include <gst/gst.h>

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/voice/picture_source.hpp"
#include "base/encoded_unit.hpp"

namespace orvel::rtc {
class RemoteVideoTrack;
}

namespace orvel::voice {

// The picture of a decoded BGRx sample, which it takes over; empty when the sample is unreadable.
Picture pictureOf(GstSample* sample);

class PictureDecoder : public PictureSource {
  Q_OBJECT

 public:
  // Without a codec, the first unit's codec chooses the decoder.
  PictureDecoder(std::shared_ptr<rtc::RemoteVideoTrack> track,
                 std::optional<base::EncodedVideoCodec> codec);
  ~PictureDecoder() override;

  // False when no decoder for the codec is installed (or no unit has come to name it).
  bool decoding() const { return decoding_.load(); }
  // The codec decoded, once known.
  std::optional<base::EncodedVideoCodec> codec() const;
  const std::shared_ptr<rtc::RemoteVideoTrack>& track() const { return track_; }
  Picture picture() const override;
  std::uint64_t pictures() const override { return pictures_.load(); }
  // Pictures decoded in the last second.
  double rate() const;
  // Stops reading the track for good; the last picture stays. A track has one reader: a
  // decoder that someone still holds must not take the units of the one that follows it.
  void stop();
  // While paused the track's units are dropped; after it, decoding starts again at a keyframe,
  // which is asked for.
  void setPaused(bool paused);

 private:
  void read(std::stop_token stop);
  // Builds the decoding pipeline for the codec; false when there is none.
  bool open(base::EncodedVideoCodec codec);
  void decoded(GstSample* sample);

  std::shared_ptr<rtc::RemoteVideoTrack> track_;
  // Set once, before the reader pushes the first unit.
  std::atomic<int> codec_{-1};
  std::atomic<bool> decoding_{false};
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  mutable std::mutex mutex_;
  Picture latest_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::atomic<std::uint64_t> pictures_{0};
  std::atomic<bool> paused_{false};
  // Reader thread only: decoding starts, and starts again after a pause, at a keyframe; one is
  // asked for at most once a second while it waits.
  bool awaitKey_ = true;
  std::chrono::steady_clock::time_point lastAsk_{};
  std::jthread reader_;
};

}  // namespace orvel::voice
