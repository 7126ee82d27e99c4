#pragma once

// The full-window viewer of a stream watched inside the app (phone and headset builds): the
// decoded picture fitted whole (zoomable on touch builds), a notice while connecting, not
// reaching or ended, a top bar with close, the streamer and title, hide and full screen, and a
// bottom bar with the statistics line, the call's microphone and deafen buttons, the stream's
// mute and volume and the statistics switch. Everything it shows comes from the in-app watch;
// every control calls one of its operations.

#include <QPointer>
#include <QTransform>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/platform/phone_services.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/stream/in_app_watch.hpp"
#include "app/voice/voice_session.hpp"
#include "proto/helper_lines.hpp"
#endif

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace orvel::ui::theme {
class ElidedLabel;
class IconButton;
}  // namespace orvel::ui::theme

namespace orvel::ui::stream {

// "1920x1080 · 60 fps · 8000 kbps · H.264", with " · CPU" where the status names the CPU
// decoder; the codec only when known.
QString statsLine(const proto::FromWatchStatus& status);

// The picture area: the video drawn whole inside it, bars where the aspect differs. With zoom
// on, a pinch (or Ctrl and the wheel) zooms from 1 to 4 times and a double tap goes back.
class StreamPicture : public QWidget {
  Q_OBJECT

 public:
  StreamPicture(bool zoom, QWidget* parent = nullptr);
  void setVideo(std::shared_ptr<orvel::voice::PictureSource> video);
  const std::shared_ptr<orvel::voice::PictureSource>& video() const { return video_; }
  double scale() const { return zoom_.m11(); }
  void zoomBy(double factor, QPointF around);
  void resetZoom();
  // Pictures painted so far.
  int painted() const { return painted_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool zoomOn_;
  std::shared_ptr<orvel::voice::PictureSource> video_;
  QMetaObject::Connection pictures_;
  QTransform zoom_;
  std::optional<QSize> laidOut_;
  int painted_ = 0;
};

class StreamViewer : public QWidget {
  Q_OBJECT

 public:
  StreamViewer(orvel::stream::InAppWatch& watch, bool touch, orvel::voice::VoiceSession* voice,
               platform::PhoneServices services, QWidget* parent = nullptr);
  ~StreamViewer() override;

  orvel::stream::InAppWatch* watch() const { return watch_; }
  StreamPicture* picture() const { return picture_; }
  // Viewers open in this process.
  static int openViewers();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void refreshCall();
  void restyle();
  void followBackground();

  QPointer<orvel::stream::InAppWatch> watch_;
  QPointer<orvel::voice::VoiceSession> voice_;
  platform::PhoneServices services_;
  StreamPicture* picture_;
  QLabel* notice_;
  QWidget* noticeBox_;
  QPushButton* closeNotice_;
  QWidget* topBar_;
  theme::IconButton* close_;
  theme::ElidedLabel* streamer_;
  theme::ElidedLabel* title_;
  theme::IconButton* hide_;
  theme::IconButton* fullscreen_;
  QWidget* bottomBar_;
  QLabel* statsLine_;
  theme::IconButton* mic_;
  theme::IconButton* deafen_;
  QWidget* callGap_;
  theme::IconButton* mute_;
  QSlider* volume_;
  QCheckBox* stats_;
  QPointer<QWidget> window_;
  std::vector<QMetaObject::Connection> links_;
};

}  // namespace orvel::ui::stream
