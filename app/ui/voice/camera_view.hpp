#pragma once

// A camera in a tile. A friend's as the room client receives it, its VP8 pictures decoded by
// the picture decoder; the user's own as the capture previews it, before encoding. The newest
// picture is painted filling the view (cover fit), mirrored when asked; the painted image shares
// the decoder's or the capture's buffer, nothing is copied per picture.

#include <QImage>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/ui/voice/picture_image.hpp"
#include "app/voice/picture_decoder.hpp"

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
  int pictures() const;
  QImage picture() const;
  bool mirrored() const { return mirror_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::unique_ptr<orvel::voice::PictureDecoder> decoder_;
  std::shared_ptr<orvel::voice::CameraTrack> own_;
  std::uint64_t preview_ = 0;
  bool mirror_;
  // The own camera's newest preview picture.
  mutable std::mutex mutex_;
  orvel::voice::Picture previewed_;
  std::atomic<int> previews_{0};
};

}  // namespace orvel::ui::voice
