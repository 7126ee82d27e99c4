#pragma once

// The user's own camera: captured through GStreamer (a V4L2 device, or the test picture), scaled
// to the asked size, encoded as VP8 and handed as encoded units to the track the room publishes.
// A capture big enough is encoded in simulcast layers too (the full size, half and a quarter:
// rtc::simulcastLayers), each by its own encoder. Keyframe requests (each layer's own) and the
// sender's target rate (shared out over the layers) come back from the room to the encoders.
// While someone previews it, each captured picture is also handed out as BGRx, before encoding.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/voice/transport_events.hpp"
#include "rtc/media.hpp"

namespace orvel::voice {

class CameraTrack {
 public:
  // Opens the device and starts the capture; blocks up to 5 s. Throws std::runtime_error whose
  // text names the kind of failure ("NotReadableError: ...", "NotFoundError: ...").
  static std::shared_ptr<CameraTrack> start(const CameraCaptureOptions& options);
  ~CameraTrack();
  CameraTrack(const CameraTrack&) = delete;
  CameraTrack& operator=(const CameraTrack&) = delete;

  rtc::LocalTrack localTrack() const;
  const CameraCaptureOptions& options() const { return options_; }

  // Paused, the capture stops; unpaused, it starts again.
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  // The camera position (front or back) the track reports.
  void setFront(bool front) { front_ = front; }
  bool front() const { return front_; }
  // Ends the capture for good.
  void stop();
  // Encoded pictures handed to the track so far.
  std::uint64_t units() const { return units_; }

  // Called on the capture thread with each captured picture (BGRx at the capture size), a sample
  // the preview owns.
  using Preview = std::function<void(GstSample*)>;
  // Pictures are converted for previews only while there is one.
  std::uint64_t addPreview(Preview preview);
  // Once it returns, that preview is never called again.
  void removePreview(std::uint64_t id);

 private:
  struct Layer {
    CameraTrack* track = nullptr;
    std::size_t index = 0;
    rtc::SimulcastLayer spec;
    GstElement* encoder = nullptr;
    std::uint64_t bitrate = 0;
  };

  explicit CameraTrack(const CameraCaptureOptions& options);
  void onUnit(Layer& layer, GstSample* sample);
  void onPreview(GstSample* sample);

  CameraCaptureOptions options_;
  std::shared_ptr<rtc::bridge::VideoTrackSource> source_;
  GstElement* pipeline_ = nullptr;
  // Lowest first; one when the capture is too small for simulcast.
  std::vector<std::unique_ptr<Layer>> layers_;
  GstElement* previewValve_ = nullptr;
  std::mutex mutex_;
  std::mutex previewMutex_;
  std::vector<std::pair<std::uint64_t, Preview>> previews_;
  std::uint64_t nextPreview_ = 1;
  bool stopped_ = false;
  std::atomic<bool> paused_{false};
  std::atomic<bool> front_{true};
  std::atomic<std::uint64_t> units_{0};
};

}  // namespace orvel::voice
