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
#include <thread>

#include "base/encoded_unit.hpp"

namespace orvel::rtc {
class RemoteVideoTrack;
}

namespace orvel::voice {

// One decoded picture; the pixels live as long as `hold`.
struct Picture {
  std::shared_ptr<const void> hold;
  const std::uint8_t* bgrx = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  explicit operator bool() const { return bgrx != nullptr; }
};

// The picture of a decoded BGRx sample, which it takes over; empty when the sample is unreadable.
Picture pictureOf(GstSample* sample);

class PictureDecoder : public QObject {
  Q_OBJECT

 public:
  PictureDecoder(std::shared_ptr<rtc::RemoteVideoTrack> track, base::EncodedVideoCodec codec);
  ~PictureDecoder() override;

  // False when no decoder for the codec is installed.
  bool decoding() const { return pipeline_ != nullptr; }
  const std::shared_ptr<rtc::RemoteVideoTrack>& track() const { return track_; }
  Picture picture() const;
  std::uint64_t pictures() const { return pictures_.load(); }
  // Pictures decoded in the last second.
  double rate() const;

 signals:
  // From the decoder's thread, after each new picture.
  void pictureArrived();

 private:
  void read(std::stop_token stop);
  void decoded(GstSample* sample);

  std::shared_ptr<rtc::RemoteVideoTrack> track_;
  base::EncodedVideoCodec codec_;
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  mutable std::mutex mutex_;
  Picture latest_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::atomic<std::uint64_t> pictures_{0};
  std::jthread reader_;
};

}  // namespace orvel::voice
