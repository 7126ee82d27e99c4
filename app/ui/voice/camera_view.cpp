/*
 * Shows a camera's newest picture from one of two sources: a decoder fed by a friend's track, or a
 * preview callback on the user's own capture. The constructor settles the source, and the
 * accessors then choose by whether a decoder exists. Both sources ask for repaints through queued
 * calls, and painting fetches the newest picture itself, so pictures that arrive between two
 * paints are skipped.
 */
#include "app/ui/voice/camera_view.hpp"

#include <QPainter>

#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/voice/camera_track.hpp"
#include "rtc/media.hpp"

namespace orvel::ui::voice {

CameraView::CameraView(std::shared_ptr<rtc::RemoteVideoTrack> track, bool mirror, QWidget* parent)
    : QWidget(parent), mirror_(mirror) {
  setObjectName(QStringLiteral("camera-picture"));
  setProperty("mirrored", mirror);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Qt no longer clears the background, so paintEvent must fill the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  decoder_ = std::make_unique<orvel::voice::PictureDecoder>(std::move(track),
                                                            base::EncodedVideoCodec::VP8);
  connect(decoder_.get(), &orvel::voice::PictureDecoder::pictureArrived, this,
          qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

CameraView::CameraView(std::shared_ptr<orvel::voice::CameraTrack> own, bool mirror,
                       QWidget* parent)
    : QWidget(parent), own_(std::move(own)), mirror_(mirror) {
  setObjectName(QStringLiteral("camera-picture"));
  setProperty("mirrored", mirror);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (own_) {
    preview_ = own_->addPreview([this](GstSample* sample) {
      auto picture = orvel::voice::pictureOf(sample);
      if (!picture) return;
      {
        std::lock_guard lock(mutex_);
        previewed_ = std::move(picture);
      }
      ++previews_;
      // Queued, so that update() runs on the widget's own thread, as Qt requires.
      QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
    });
  }
}

CameraView::~CameraView() {
  // The preview callback captures `this`, so it is unregistered before the members it writes are
  // destroyed.
  if (own_) own_->removePreview(preview_);
  // The decoder's threads end before the view: no picture arrives once it goes.
  decoder_.reset();
}

int CameraView::pictures() const {
  return decoder_ ? static_cast<int>(decoder_->pictures()) : previews_.load();
}

QImage CameraView::picture() const {
  if (decoder_) return imageOf(decoder_->picture());
  std::lock_guard lock(mutex_);
  return imageOf(previewed_);
}

void CameraView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme::color(theme::colors::page));
  const QImage image = picture();
  if (image.isNull() || width() <= 0 || height() <= 0) return;
  // Cover fit: the picture fills the view and its overflow is cut at the middle.
  const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
  // A 320 × 180 picture in a 160 × 160 view scales to about 284 × 160, so x starts near -62 and y
  // at 0.
  const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2,
                      scaled.width(), scaled.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (mirror_) {
    // Together these map x to width() - x; the centred target keeps its place.
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(target, image);
}

// Beside the view, so that a program that brings its own renderer (the app's executable opens
// the views' pictures from its media library) links none of the decoding.
CameraRenderer& cameraRenderer() {
  // Returned by reference, so assigning to the result replaces the renderer for later calls.
  static CameraRenderer renderer = defaultCameraRenderer;
  return renderer;
}

QWidget* defaultCameraRenderer(const CameraFeed& feed, bool mirror, QWidget* parent) {
  if (feed.remote) return new CameraView(feed.remote, mirror, parent);
  return new CameraView(feed.own, mirror, parent);
}

}  // namespace orvel::ui::voice
