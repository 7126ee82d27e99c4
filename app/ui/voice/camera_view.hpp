#pragma once

// A camera in a tile. A friend's as the room client receives it: a reader thread takes the
// track's encoded VP8 pictures to a decoder. The user's own as the capture previews it, before
// encoding. The newest picture is painted filling the view (cover fit), mirrored when asked; the
// painted image shares the decoder's or the capture's buffer, nothing is copied per picture.

#include <gst/gst.h>

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace orvel::rtc {
class RemoteVideoTrack;
}
namespace orvel::voice {
class CameraTrack;
}

namespace orvel::ui::voice {

class CameraView : public QWidget {
  Q_OBJECT

 public:
  CameraView(std::shared_ptr<rtc::RemoteVideoTrack> track, bool mirror, QWidget* parent = nullptr);
  CameraView(std::shared_ptr<orvel::voice::CameraTrack> own, bool mirror,
             QWidget* parent = nullptr);
  ~CameraView() override;

  // Pictures decoded so far, and the newest one (null before the first).
  int pictures() const { return pictures_.load(); }
  QImage picture() const;
  bool mirrored() const { return mirror_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void read(std::stop_token stop);
  // Takes the sample: the newest picture, BGRx.
  void decoded(GstSample* sample);

  std::shared_ptr<rtc::RemoteVideoTrack> track_;
  std::shared_ptr<orvel::voice::CameraTrack> own_;
  std::uint64_t preview_ = 0;
  bool mirror_;
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  mutable std::mutex mutex_;
  QImage latest_;
  std::atomic<int> pictures_{0};
  std::jthread reader_;
};

}  // namespace orvel::ui::voice
