#include "app/ui/voice/camera_view.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <QPainter>
#include <chrono>

#include "app/log/logging.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/video_pane.hpp"
#include "app/voice/camera_track.hpp"
#include "rtc/media.hpp"

namespace orvel::ui::voice {

namespace {

const log::Logger& viewLog() {
  static const log::Logger log("voice");
  return log;
}

// Keeps a sample alive as long as an image shows its pixels.
struct MappedSample {
  GstSample* sample;
  GstBuffer* buffer;
  GstMapInfo map;
};

void releaseSample(void* data) {
  auto* mapped = static_cast<MappedSample*>(data);
  gst_buffer_unmap(mapped->buffer, &mapped->map);
  gst_sample_unref(mapped->sample);
  delete mapped;
}

}  // namespace

CameraView::CameraView(std::shared_ptr<rtc::RemoteVideoTrack> track, bool mirror, QWidget* parent)
    : QWidget(parent), track_(std::move(track)), mirror_(mirror) {
  setObjectName(QStringLiteral("camera-picture"));
  setProperty("mirrored", mirror);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(
      "appsrc name=src is-live=true format=time do-timestamp=true caps=video/x-vp8 "
      "! vp8dec ! videoconvert ! video/x-raw,format=BGRx "
      "! appsink name=sink max-buffers=1 drop=true sync=false emit-signals=false",
      &error);
  if (!pipeline_) {
    viewLog().warning(std::string("camera view: no decoder: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  if (error) g_error_free(error);
  source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
    if (GstSample* sample = gst_app_sink_pull_sample(appsink))
      static_cast<CameraView*>(self)->decoded(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_object_unref(sink);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  if (track_) reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
}

CameraView::CameraView(std::shared_ptr<orvel::voice::CameraTrack> own, bool mirror,
                       QWidget* parent)
    : QWidget(parent), own_(std::move(own)), mirror_(mirror) {
  setObjectName(QStringLiteral("camera-picture"));
  setProperty("mirrored", mirror);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (own_) preview_ = own_->addPreview([this](GstSample* sample) { decoded(sample); });
}

CameraView::~CameraView() {
  if (own_) own_->removePreview(preview_);
  // The reader first, then the decoder's threads: no picture arrives once the view goes.
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (source_) gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
}

void CameraView::read(std::stop_token stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    auto unit = track_->nextUnit(100ms);
    if (!unit) {
      if (track_->ended()) return;
      continue;
    }
    if (unit->codec != base::EncodedVideoCodec::VP8 || !unit->bytes || !source_) continue;
    // The buffer holds the unit's bytes, shared, until the decoder is done with them.
    auto* held = new base::UnitBytes(unit->bytes);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*held)->data()), (*held)->size(), 0,
        (*held)->size(), held, [](gpointer data) { delete static_cast<base::UnitBytes*>(data); });
    if (!unit->keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
  }
}

void CameraView::decoded(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  auto* mapped = new MappedSample{sample, buffer, {}};
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
      !gst_buffer_map(buffer, &mapped->map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    delete mapped;
    return;
  }
  // BGRx in memory is Qt's RGB32 on this little-endian machine.
  QImage image(static_cast<const uchar*>(mapped->map.data), GST_VIDEO_INFO_WIDTH(&info),
               GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
               QImage::Format_RGB32, releaseSample, mapped);
  {
    std::lock_guard lock(mutex_);
    latest_ = std::move(image);
  }
  ++pictures_;
  QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

QImage CameraView::picture() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void CameraView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme::color(theme::colors::page));
  const QImage image = picture();
  if (image.isNull() || width() <= 0 || height() <= 0) return;
  // Cover fit: the picture fills the view and its overflow is cut at the middle.
  const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
  const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2,
                      scaled.width(), scaled.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (mirror_) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(target, image);
}

// Beside the view, so that a program that brings its own renderer (the app's executable opens
// the views' pictures from its media library) links none of the decoding.
CameraRenderer& cameraRenderer() {
  static CameraRenderer renderer = defaultCameraRenderer;
  return renderer;
}

QWidget* defaultCameraRenderer(const CameraFeed& feed, bool mirror, QWidget* parent) {
  if (feed.remote) return new CameraView(feed.remote, mirror, parent);
  return new CameraView(feed.own, mirror, parent);
}

}  // namespace orvel::ui::voice
