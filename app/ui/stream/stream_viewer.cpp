/*
 * Shows a watched stream with a notice and two control bars laid over the picture. The viewer
 * holds no playback state: its buttons send requests to the watch, the voice session or the
 * full-screen service, and their change signals lead to `refresh` or `refreshCall`, which redraw
 * the controls from what those objects report. The picture widget takes frames from its source
 * when it paints and applies its own zoom. A count shared by all viewers decides when the screen
 * is kept awake and when full screen is left.
 */
#include "app/ui/stream/stream_viewer.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QGestureEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPinchGesture>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/stream/in_app_watch.hpp"
#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/icon_button.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/picture_image.hpp"
#include "app/voice/picture_source.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::stream {

namespace {

using orvel::stream::InAppPhase;
using orvel::voice::CallPhase;

// The scale stays between 1, the whole area, and this limit.
constexpr double kMaxZoom = 4.0;
// The near-black ground under the picture.
constexpr QRgb kGround = 0xFF050607;
// The slider works in whole numbers, so a volume of 0.25 is position 250.
constexpr int kVolumeSteps = 1000;

// Shared by every viewer of the process: the keep-awake is held from the first open to the
// last close.
int& openCount() {
  // Returned by reference so that the constructor and destructor change the same counter. It has
  // no lock, which suits widgets, since they live on the GUI thread.
  static int count = 0;
  return count;
}

}  // namespace

QString statsLine(const proto::FromWatchStatus& status) {
  QStringList parts;
  // A full line reads "1920x1080 · 60 fps · 8000 kbps · AV1 · CPU".
  parts << QString::number(status.width) + QLatin1Char('x') + QString::number(status.height);
  parts << QString::number(std::lround(status.fps)) + QStringLiteral(" fps");
  parts << QString::number(status.kbps) + QStringLiteral(" kbps");
  // An unknown codec, or a decoder other than the CPU one, adds no part, so no stray separator
  // appears.
  if (status.codec == proto::VideoCodec::h264) parts << QStringLiteral("H.264");
  if (status.codec == proto::VideoCodec::av1) parts << QStringLiteral("AV1");
  if (status.decoder == proto::RunningDecoder::cpu) parts << QStringLiteral("CPU");
  return parts.join(QStringLiteral(" · "));
}

// --- the picture ---------------------------------------------------------------------------------

StreamPicture::StreamPicture(bool zoom, QWidget* parent) : QWidget(parent), zoomOn_(zoom) {
  setObjectName(QStringLiteral("stream-viewer-picture"));
  // Tells Qt not to clear the widget before painting, which obliges `paintEvent` to cover the
  // whole area each time, even without a picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (zoomOn_) grabGesture(Qt::PinchGesture);
}

void StreamPicture::setVideo(std::shared_ptr<orvel::voice::PictureSource> video) {
  // The viewer passes its source on every refresh, so an unchanged one must cost nothing and keep
  // its connection.
  if (video == video_) return;
  // Frames of the previous source stop triggering repaints before the new one is stored.
  disconnect(pictures_);
  video_ = std::move(video);
  // The queued connection runs `update` on this widget's thread whichever thread announces the
  // picture. Qt merges pending updates, so a burst of pictures may lead to a single paint of the
  // latest one.
  if (video_)
    pictures_ = connect(video_.get(), &orvel::voice::PictureSource::pictureArrived, this,
                        qOverload<>(&QWidget::update), Qt::QueuedConnection);
  // Also repaints when the source was removed, so the last picture does not stay on screen.
  update();
}

// Multiplies the current zoom by `factor` about a point in widget coordinates, then limits both
// scale and offset.
void StreamPicture::zoomBy(double factor, QPointF around) {
  if (!zoomOn_) return;
  const double scale = std::clamp(zoom_.m11() * factor, 1.0, kMaxZoom);
  // The factor that is left after clamping: at zoom 3 a factor of 2 would give 6, is held at 4,
  // and the step becomes 4/3. Using the raw factor would move the picture at the limit.
  const double step = scale / zoom_.m11();
  // The point under the fingers stays where it is.
  QTransform next = zoom_ * QTransform::fromTranslate(-around.x(), -around.y()) *
                    QTransform::fromScale(step, step) *
                    QTransform::fromTranslate(around.x(), around.y());
  // Fully zoomed out, all offset is dropped.
  if (scale == 1.0) next = QTransform();
  // No edge of the picture area comes inside the view.
  const double dx = std::clamp(next.dx(), width() * (1 - scale), 0.0);
  // At scale 2 an area 600 high is drawn 1200 high, so the offset may run from -600 to 0; beyond
  // that a gap would open at the bottom or top. Since the scale is at least 1, the lower bound
  // never exceeds the upper.
  const double dy = std::clamp(next.dy(), height() * (1 - scale), 0.0);
  // Rebuilt from scale and offset alone, so m11 stays the true zoom for the next call. For
  // example, doubling from 1 around (100, 50) gives the offset (-100, -50), and 2 × 100 - 100
  // leaves the point at 100.
  zoom_ = QTransform(scale, 0, 0, scale, dx, dy);
  update();
}

void StreamPicture::resetZoom() {
  zoom_ = QTransform();
  update();
}

bool StreamPicture::event(QEvent* event) {
  if (event->type() == QEvent::Gesture) {
    auto* gestures = static_cast<QGestureEvent*>(event);
    if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
      // The pinch reports its change since the previous event, which is why it is multiplied onto
      // the zoom. Its centre is in screen coordinates and has to be mapped into the widget first.
      zoomBy(pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
      return true;
    }
  }
  return QWidget::event(event);
}

void StreamPicture::wheelEvent(QWheelEvent* event) {
  // A wheel turn without Ctrl goes to the base class, so it remains available to the widgets
  // around the picture.
  if (!zoomOn_ || !(event->modifiers() & Qt::ControlModifier)) return QWidget::wheelEvent(event);
  // The power makes steps multiply evenly: a usual notch of 120 gives about 1.2, and the opposite
  // notch gives its inverse, so the two cancel out within the limits.
  zoomBy(std::pow(1.0015, event->angleDelta().y()), event->position());
  event->accept();
}

void StreamPicture::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!zoomOn_) return QWidget::mouseDoubleClickEvent(event);
  resetZoom();
  event->accept();
}

void StreamPicture::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new size after the first layout (a turn of the device, full screen): the zoom goes back
  // once that frame is out.
  if (laidOut_ && *laidOut_ != size()) QTimer::singleShot(0, this, &StreamPicture::resetZoom);
  // Recorded on every resize. The first one has nothing to compare with and so resets nothing.
  laidOut_ = size();
}

void StreamPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Drawn before the zoom is set, so the ground fills the widget at any scale and covers the bands
  // beside the picture.
  painter.fillRect(rect(), theme::color(kGround));
  // Without a source, or with a source that has no picture yet, the bare ground is the result.
  if (!video_) return;
  const QImage image = voice::imageOf(video_->picture());
  if (image.isNull()) return;
  // Whole inside the area, never mirrored.
  const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  // Centres the fitted picture: 1920x1080 in an area of 1000x1000 becomes 1000x562.5 with its top
  // at 218.75.
  const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2,
                      fitted.width(), fitted.height());
  painter.setTransform(zoom_);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
  // Counts paints that drew a picture; those that showed the ground alone are left out.
  ++painted_;
}

// --- the viewer ----------------------------------------------------------------------------------

int StreamViewer::openViewers() {
  return openCount();
}

// `voice` may be null, which leaves the call buttons hidden. The full-screen and keep-awake
// services are used without a check and must be present.
StreamViewer::StreamViewer(orvel::stream::InAppWatch& watch, bool touch,
                           orvel::voice::VoiceSession* voice, platform::PhoneServices services,
                           QWidget* parent)
    : QWidget(parent), watch_(&watch), voice_(voice), services_(std::move(services)) {
  setObjectName(QStringLiteral("stream-viewer"));
  setAttribute(Qt::WA_StyledBackground);
  // All layers share the one grid cell, so they overlap; the order in which the children are
  // created decides which lies on top.
  auto* stack = new QGridLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);

  // Back to front: the picture, the notice, the two bars.
  picture_ = new StreamPicture(touch, this);
  stack->addWidget(picture_, 0, 0);

  noticeBox_ = new QWidget(this);
  auto* noticeColumn = new QVBoxLayout(noticeBox_);
  notice_ = new QLabel(noticeBox_);
  notice_->setObjectName(QStringLiteral("stream-viewer-notice"));
  notice_->setAlignment(Qt::AlignCenter);
  noticeColumn->addWidget(notice_, 0, Qt::AlignHCenter);
  noticeColumn->addSpacing(theme::Theme::current().px(12));
  closeNotice_ = new QPushButton(QStringLiteral("Close"), noticeBox_);
  closeNotice_->setObjectName(QStringLiteral("stream-viewer-close-notice"));
  closeNotice_->setProperty("kind", "filled");
  noticeColumn->addWidget(closeNotice_, 0, Qt::AlignHCenter);
  stack->addWidget(noticeBox_, 0, 0, Qt::AlignCenter);

  topBar_ = new QWidget(this);
  topBar_->setObjectName(QStringLiteral("stream-viewer-top"));
  topBar_->setAttribute(Qt::WA_StyledBackground);
  auto* top = new QHBoxLayout(topBar_);
  close_ = new theme::IconButton(QStringLiteral("stream-viewer-close"), 48, 22, topBar_);
  close_->setGlyph(glyph::close, theme::colors::text, QStringLiteral("Close"));
  top->addWidget(close_);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  streamer_ = new theme::ElidedLabel(topBar_);
  streamer_->setObjectName(QStringLiteral("stream-viewer-streamer"));
  title_ = new theme::ElidedLabel(topBar_);
  title_->setObjectName(QStringLiteral("stream-viewer-title"));
  names->addWidget(streamer_);
  names->addWidget(title_);
  top->addLayout(names, 1);
  hide_ = new theme::IconButton(QStringLiteral("stream-viewer-hide"), 48, 22, topBar_);
  hide_->setGlyph(glyph::minimize2, theme::colors::text,
                  QStringLiteral("Back to Orvel – keeps watching"));
  top->addWidget(hide_);
  fullscreen_ = new theme::IconButton(QStringLiteral("stream-viewer-fullscreen"), 48, 22, topBar_);
  top->addWidget(fullscreen_);
  stack->addWidget(topBar_, 0, 0, Qt::AlignTop);

  bottomBar_ = new QWidget(this);
  bottomBar_->setObjectName(QStringLiteral("stream-viewer-bottom"));
  bottomBar_->setAttribute(Qt::WA_StyledBackground);
  auto* bottom = new QVBoxLayout(bottomBar_);
  statsLine_ = new QLabel(bottomBar_);
  statsLine_->setObjectName(QStringLiteral("stream-viewer-stats-line"));
  bottom->addWidget(statsLine_);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  mic_ = new theme::IconButton(QStringLiteral("stream-viewer-mic"), 48, 20, bottomBar_);
  deafen_ = new theme::IconButton(QStringLiteral("stream-viewer-deafen"), 48, 20, bottomBar_);
  // The gap is a widget and not layout spacing so that it can be hidden together with the call
  // buttons.
  callGap_ = new QWidget(bottomBar_);
  callGap_->setFixedWidth(theme::Theme::current().px(8));
  mute_ = new theme::IconButton(QStringLiteral("stream-viewer-mute"), 48, 20, bottomBar_);
  volume_ = new QSlider(Qt::Horizontal, bottomBar_);
  volume_->setObjectName(QStringLiteral("stream-viewer-volume"));
  volume_->setRange(0, kVolumeSteps);
  auto* statsLabel = new QLabel(QStringLiteral("Stats"), bottomBar_);
  stats_ = new QCheckBox(bottomBar_);
  stats_->setObjectName(QStringLiteral("stream-viewer-stats"));
  for (QWidget* w : {static_cast<QWidget*>(mic_), static_cast<QWidget*>(deafen_), callGap_,
                     static_cast<QWidget*>(mute_)})
    row->addWidget(w);
  row->addWidget(volume_, 1);
  // The row has no spacing of its own: the label stands apart from the slider and its box.
  row->addSpacing(theme::Theme::current().px(12));
  row->addWidget(statsLabel);
  row->addSpacing(theme::Theme::current().px(6));
  row->addWidget(stats_);
  row->addSpacing(theme::Theme::current().px(12));
  bottom->addLayout(row);
  stack->addWidget(bottomBar_, 0, 0, Qt::AlignBottom);

  // The buttons leave the widgets alone; what they show changes when the watch reports its new
  // state.
  connect(close_, &QToolButton::clicked, this, [this] {
    if (watch_) watch_->userClose();
  });
  connect(closeNotice_, &QPushButton::clicked, this, [this] {
    if (watch_) watch_->userClose();
  });
  connect(hide_, &QToolButton::clicked, this, [this] {
    if (watch_) watch_->hide();
  });
  connect(fullscreen_, &QToolButton::clicked, this, [this] {
    // Asks the service at the time of the click, so the toggle stays right when full screen was
    // left by other means.
    if (services_.fullscreen->active())
      services_.fullscreen->exit();
    else
      services_.fullscreen->enter();
  });
  connect(mute_, &QToolButton::clicked, this, [this] {
    if (watch_) watch_->setMuted(!watch_->muted());
  });
  connect(volume_, &QSlider::valueChanged, this, [this](int v) {
    if (watch_) watch_->setVolume(static_cast<double>(v) / kVolumeSteps);
  });
  connect(stats_, &QCheckBox::toggled, this, [this](bool on) {
    if (watch_) watch_->setShowStats(on);
  });
  connect(mic_, &QToolButton::clicked, this, [this] {
    if (voice_) voice_->toggleMute();
  });
  connect(deafen_, &QToolButton::clicked, this, [this] {
    if (voice_) voice_->toggleDeafen();
  });
  // The watch and the full-screen service share one handler. The voice session and its call go to
  // the smaller `refreshCall`, so a change in the call does not rework the stream's controls.
  connect(&watch, &orvel::stream::InAppWatch::changed, this, &StreamViewer::refresh);
  connect(services_.fullscreen.get(), &platform::Fullscreen::changes, this, &StreamViewer::refresh);
  if (voice) {
    connect(voice, &orvel::voice::VoiceSession::changed, this, &StreamViewer::refreshCall);
    connect(&voice->call(), &orvel::voice::CallController::changed, this,
            &StreamViewer::refreshCall);
  }
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &StreamViewer::restyle);

  // The first open viewer keeps the screen on; the app's lifecycle says when it is behind.
  if (openCount()++ == 0) services_.keepAwake->on();
  // Kept in `links_` so the destructor can cut it early. Qt would do so only in the base
  // destructor, when the members used by `followBackground` are already gone.
  links_.push_back(connect(qApp, &QGuiApplication::applicationStateChanged, this,
                           [this] { followBackground(); }));
  restyle();
  refresh();
  // Once it sits in its window.
  QTimer::singleShot(0, this, [this] { followBackground(); });
}

// Stops incoming callbacks first, then gives up this viewer's share of the process-wide count.
StreamViewer::~StreamViewer() {
  for (const auto& link : links_) disconnect(link);
  if (window_) window_->removeEventFilter(this);
  // The last viewer to close leaves full screen and gives the keep-awake up.
  if (--openCount() == 0) {
    // With a second viewer still open, closing this one leaves both full screen and the keep-awake
    // as they are.
    services_.fullscreen->exit();
    services_.keepAwake->off();
  }
}

bool StreamViewer::eventFilter(QObject* watched, QEvent* event) {
  // The same event announces minimizing and restoring, so the watch hears about both. The event
  // itself is passed on and not swallowed.
  if (watched == window_ && event->type() == QEvent::WindowStateChange) followBackground();
  return QWidget::eventFilter(watched, event);
}

void StreamViewer::followBackground() {
  // The window it shows in: its minimizing puts the app in the background here.
  if (!window_ && window()) {
    // Taken on the first call and kept while set, which is why the constructor delays that call:
    // until the viewer is placed, `window()` could name a different widget.
    window_ = window();
    window_->installEventFilter(this);
  }
  const auto state = QGuiApplication::applicationState();
  // An application that is merely inactive does not count as behind, so a visible viewer stays in
  // the foreground when another program has the focus.
  const bool behind = state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended ||
                      (window_ && window_->isMinimized());
  if (watch_) watch_->setBackground(behind);
}

void StreamViewer::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  streamer_->setFont(theme.font(16, QFont::DemiBold));
  title_->setFont(theme.font(13));
  statsLine_->setFont(theme.monoFont(12));
  // An alpha of 217 out of 255 leaves the bars about 85 percent opaque, with the picture faintly
  // visible through them.
  const QString band = QStringLiteral("rgba(14, 16, 19, 217)");
  // The selectors rely on the object names given in the constructor; renaming a widget there
  // silently loses its style here.
  setStyleSheet(QStringLiteral("QWidget#stream-viewer { background: %1; }"
                               "QWidget#stream-viewer-top, QWidget#stream-viewer-bottom "
                               "{ background: %2; }"
                               "QLabel#stream-viewer-streamer { color: %3; }"
                               "QLabel#stream-viewer-title, QLabel#stream-viewer-stats-line "
                               "{ color: %4; }"
                               "QLabel#stream-viewer-notice { color: %3; font-size: %5px; }")
                    .arg(theme::hex(kGround), band, theme::hex(theme::colors::text),
                         theme::hex(theme::colors::secondary))
                    .arg(theme.px(16)));
}

// Copies the watch's whole state onto the widgets. It can run at any time and any number of times,
// because it depends on no earlier call.
void StreamViewer::refresh() {
  if (!watch_) return;
  const auto& w = *watch_;
  picture_->setVideo(w.video());

  switch (w.phase()) {
    case InAppPhase::connecting:
      notice_->setText(QStringLiteral("Connecting…"));
      break;
    case InAppPhase::notReaching:
      notice_->setText(QStringLiteral("The stream is not reaching you"));
      break;
    case InAppPhase::ended:
      notice_->setText(QStringLiteral("Stream ended"));
      break;
    // The old notice text may stay, since the box around it is hidden in this phase.
    case InAppPhase::showing:
      break;
  }
  noticeBox_->setVisible(w.phase() != InAppPhase::showing);
  // Being unreachable is the one phase whose notice has a button, and therefore also the one whose
  // box accepts the mouse.
  closeNotice_->setVisible(w.phase() == InAppPhase::notReaching);
  // The passing notices let touches through to the picture.
  noticeBox_->setAttribute(Qt::WA_TransparentForMouseEvents, w.phase() != InAppPhase::notReaching);

  streamer_->setText(QString::fromStdString(w.streamer()));
  // An empty name or title is hidden, so it leaves no blank line in the bar.
  streamer_->setVisible(!w.streamer().empty());
  title_->setText(QString::fromStdString(w.title()));
  title_->setVisible(!w.title().empty());
  const bool full = services_.fullscreen->active();
  fullscreen_->setStandard(
      full ? QStyle::SP_TitleBarNormalButton : QStyle::SP_TitleBarMaxButton, theme::colors::text,
      full ? QStringLiteral("Leave full screen") : QStringLiteral("Full screen"));

  // Needs both the user's wish and a received status. This check is also what makes reading the
  // status below valid.
  const bool line = w.showStats() && w.lastStatus();
  statsLine_->setVisible(line);
  if (line) statsLine_->setText(statsLine(*w.lastStatus()));
  mute_->setStandard(w.muted() ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume,
                     w.muted() ? theme::colors::red : theme::colors::text,
                     w.muted() ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  {
    // Without the blocker, setting the slider would write its rounded value back to the watch: a
    // volume of 0.3337 becomes position 334 and would return as 0.334.
    const QSignalBlocker quiet(volume_);
    volume_->setValue(static_cast<int>(std::lround(w.volume() * kVolumeSteps)));
  }
  {
    // Blocked for the same reason: showing the state must not count as the user toggling it.
    const QSignalBlocker quiet(stats_);
    stats_->setChecked(w.showStats());
  }
  refreshCall();
}

void StreamViewer::refreshCall() {
  // A voice session may exist without a call, so its presence alone does not bring the buttons up.
  const bool inCall = voice_ && voice_->call().phase() != CallPhase::idle;
  for (QWidget* w : {static_cast<QWidget*>(mic_), static_cast<QWidget*>(deafen_), callGap_})
    w->setVisible(inCall);
  if (!inCall) return;
  const auto& call = voice_->call();
  // Deafening silences the microphone too: a user who is deafened but not muted still sees the
  // crossed microphone in red, while the headphone button follows the deafened state alone.
  const bool silenced = call.muted() || call.deafened();
  mic_->setGlyph(
      silenced ? glyph::micOff : glyph::mic, silenced ? theme::colors::red : theme::colors::text,
      silenced ? QStringLiteral("Unmute microphone") : QStringLiteral("Mute microphone"));
  deafen_->setGlyph(call.deafened() ? glyph::headphoneOff : glyph::headphones,
                    call.deafened() ? theme::colors::red : theme::colors::text,
                    call.deafened() ? QStringLiteral("Undeafen") : QStringLiteral("Deafen"));
}

}  // namespace orvel::ui::stream
