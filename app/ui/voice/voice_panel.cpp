/*
 * Shows the state of a voice call in a box that hides itself when there is nothing to say. The
 * widgets are built once; refresh() then reads the session, its call and the world anew and sets
 * their texts, looks and visibility. Signals of the session, the call, the health watch and the
 * theme lead to refresh(), while the buttons call the session and leave the redraw to such a
 * signal. The world has no signal here, so whoever changes it calls refresh().
 */
#include "app/ui/voice/voice_panel.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/voice/health_watch.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::ui::voice {

using orvel::voice::HealthWatch;
using orvel::voice::VoiceSession;

namespace {

QString labelSheet(double size, QRgb tint, int weight = 400) {
  return QStringLiteral("QLabel { font-size: %1px; font-weight: %2; color: %3; }")
      .arg(theme::Theme::current().textPx(size))
      .arg(weight)
      .arg(theme::hex(tint));
}

// The world's name of a channel, when the world holds it.
const proto::Channel* channelIn(const state::World& world, std::int64_t id) {
  // The pointer leads into the world's own list, so it holds as long as the caller keeps its
  // snapshot and no longer.
  for (const auto& c : world.channels)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

// --- clamped text --------------------------------------------------------------------------------

ClampedText::ClampedText(double size, QWidget* parent)
    : QWidget(parent),
      font_(theme::Theme::current().font(size)),
      color_(ui::theme::color(theme::colors::text)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ClampedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // A new text can need another number of lines. update() alone would repaint it at the old
  // height, so the layout is told to ask heightForWidth() again.
  updateGeometry();
  update();
}

void ClampedText::setColor(QColor c) {
  if (c == color_) return;
  color_ = c;
  update();
}

void ClampedText::setMaxLines(int lines) {
  if (lines == maxLines_) return;
  maxLines_ = lines;
  updateGeometry();
  update();
}

// Breaks the text with the same font that paints it. Lines before the last allowed one are taken
// as they break; the last one gets the whole rest of the text, elided to the width. With a limit
// of two, a text that would fill four lines gives its first line and then lines two to four cut
// down to one. No text or no width gives an empty list.
QStringList ClampedText::linesFor(int width) const {
  QStringList lines;
  if (text_.isEmpty() || width <= 0) return lines;
  QTextLayout layout(text_, font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (lines.size() < maxLines_) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides how much text the line takes, so it is set before textLength() is read.
    line.setLineWidth(width);
    if (lines.size() == maxLines_ - 1) {
      // The last line takes the rest, cut with an ellipsis.
      const QFontMetrics metrics(font_);
      lines << metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    lines << text_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

QStringList ClampedText::shownLines() const { return linesFor(width()); }

int ClampedText::heightForWidth(int width) const {
  // An empty text still counts as one line, so the row keeps its height when the text goes blank.
  // Two lines at a line spacing of 16 give a height of 32.
  const auto lines = std::max<qsizetype>(1, linesFor(width).size());
  return static_cast<int>(lines) * QFontMetrics(font_).lineSpacing();
}

QSize ClampedText::sizeHint() const {
  return {QFontMetrics(font_).horizontalAdvance(text_), heightForWidth(width() > 0 ? width() : 200)};
}

// No minimum width: in a narrow row the text gives way and wraps, and the fixed-size buttons
// beside it stay whole.
QSize ClampedText::minimumSizeHint() const { return {0, QFontMetrics(font_).lineSpacing()}; }

void ClampedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(color_);
  const int step = QFontMetrics(font_).lineSpacing();
  int y = 0;
  for (const auto& line : shownLines()) {
    painter.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += step;
  }
}

// --- notice line ---------------------------------------------------------------------------------

NoticeLine::NoticeLine(std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(theme::Theme::current().px(6));
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  text_->setStyleSheet(labelSheet(12, theme::colors::amber));
  mark_ = new QLabel(QString(QChar(glyph::close)), this);
  mark_->setFont(theme::Theme::current().iconFont(14));
  mark_->setStyleSheet(QStringLiteral("QLabel { font-family: \"%1\"; font-size: %2px; color: %3; }")
                           .arg(theme::iconFamily())
                           .arg(theme::Theme::current().px(14))
                           .arg(theme::hex(theme::colors::amber)));
  row->addWidget(text_, 1);
  row->addWidget(mark_, 0, Qt::AlignTop);
}

void NoticeLine::setText(const QString& text) { text_->setText(text); }
QString NoticeLine::text() const { return text_->text(); }

void NoticeLine::setTouch(bool touch) {
  setMinimumHeight(touch ? theme::Theme::current().px(48) : 0);
}

void NoticeLine::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on the release and within the line's bounds, so a press can be called off by moving away
  // before letting go.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && dismiss_)
    dismiss_();
}

void NoticeLine::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
       event->key() == Qt::Key_Space) &&
      dismiss_) {
    dismiss_();
    return;
  }
  QWidget::keyPressEvent(event);
}

// --- the panel -----------------------------------------------------------------------------------

VoicePanel::VoicePanel(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("voice-panel"));
  const theme::Theme& t = theme::Theme::current();
  const bool touch = inputs_.touch;
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  separator_ = new QWidget(this);
  separator_->setFixedHeight(1);
  separator_->setAutoFillBackground(true);
  separator_->setStyleSheet(
      QStringLiteral("background: %1;").arg(theme::hex(theme::colors::highlight)));
  column_->addWidget(separator_);

  auto* body = new QWidget(this);
  auto* inner = new QVBoxLayout(body);
  inner->setContentsMargins(t.px(12), t.px(8), t.px(8), t.px(8));
  inner->setSpacing(t.px(6));
  column_->addWidget(body);

  video_ = new QPushButton(body);
  video_->setObjectName(QStringLiteral("voice-video"));
  video_->setProperty("kind", "filled");
  if (touch) video_->setMinimumHeight(t.px(48));
  connect(video_, &QPushButton::clicked, this, [this] {
    if (inputs_.showVideo) inputs_.showVideo();
  });
  inner->addWidget(video_);

  controls_ = new QWidget(body);
  auto* row = new QHBoxLayout(controls_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(t.px(2));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(t.px(1));
  status_ = new ClampedText(13, controls_);
  status_->setObjectName(QStringLiteral("voice-status"));
  // Touch buttons leave the status less width: four at 48 take 192 before scaling, where the
  // desktop's four at 28 take 112. Twice the lines make up for it.
  status_->setMaxLines(touch ? 4 : 2);
  channel_ = new QLabel(controls_);
  channel_->setObjectName(QStringLiteral("voice-channel"));
  channel_->setStyleSheet(labelSheet(12, theme::colors::secondary));
  texts->addWidget(status_);
  texts->addWidget(channel_);
  row->addLayout(texts, 1);
  camera_ = iconButton(QStringLiteral("voice-camera"));
  mute_ = iconButton(QStringLiteral("mute"));
  deafen_ = iconButton(QStringLiteral("deafen"));
  leave_ = iconButton(QStringLiteral("leave"));
  // iconButton() makes the buttons children of the panel; adding them to this row moves them under
  // controls_, so they hide along with it.
  for (auto* b : {camera_, mute_, deafen_, leave_}) row->addWidget(b, 0, Qt::AlignVCenter);
  inner->addWidget(controls_);
  // session_ is read at the click, so these links outlast a change of session and do nothing once
  // it is gone.
  connect(camera_, &QToolButton::clicked, this, [this] {
    if (session_) session_->toggleCamera();
  });
  connect(mute_, &QToolButton::clicked, this, [this] {
    if (session_) session_->toggleMute();
  });
  connect(deafen_, &QToolButton::clicked, this, [this] {
    if (session_) session_->toggleDeafen();
  });
  connect(leave_, &QToolButton::clicked, this, [this] {
    if (session_) session_->leave();
  });

  healthHost_ = new QWidget(body);
  healthHost_->setObjectName(QStringLiteral("voice-health"));
  auto* healthBox = new QVBoxLayout(healthHost_);
  healthBox->setContentsMargins(0, 0, 0, 0);
  inner->addWidget(healthHost_);

  notice_ = new NoticeLine(
      [this] {
        if (session_) session_->dismissNotice();
      },
      body);
  notice_->setObjectName(QStringLiteral("voice-notice"));
  notice_->setTouch(touch);
  inner->addWidget(notice_);

  rejoin_ = new QWidget(body);
  rejoin_->setObjectName(QStringLiteral("rejoin-panel"));
  auto* rejoinRow = new QHBoxLayout(rejoin_);
  rejoinRow->setContentsMargins(0, 0, 0, 0);
  rejoinRow->setSpacing(t.px(6));
  rejoinButton_ = new QPushButton(rejoin_);
  rejoinButton_->setObjectName(QStringLiteral("rejoin-voice"));
  rejoinButton_->setProperty("kind", "filled");
  if (touch) rejoinButton_->setMinimumHeight(t.px(48));
  rejoinDismiss_ = iconButton(QStringLiteral("rejoin-dismiss"));
  rejoinDismiss_->setParent(rejoin_);
  setIcon(rejoinDismiss_, glyph::close, theme::colors::secondary, QStringLiteral("Not now"));
  rejoinRow->addWidget(rejoinButton_, 1);
  rejoinRow->addWidget(rejoinDismiss_);
  inner->addWidget(rejoin_);
  connect(rejoinButton_, &QPushButton::clicked, this, [this] {
    if (session_) session_->rejoin();
  });
  connect(rejoinDismiss_, &QToolButton::clicked, this, [this] {
    if (session_) session_->dismissRejoin();
  });

  streamHost_ = new QWidget(body);
  auto* streamBox = new QVBoxLayout(streamHost_);
  streamBox->setContentsMargins(0, 0, 0, 0);
  inner->addWidget(streamHost_);

  connect(&theme::Theme::current(), &theme::Theme::changed, this, &VoicePanel::refresh);
  // There is no session yet, so this first pass hides the panel until setSession() gives it one.
  refresh();
}

QToolButton* VoicePanel::iconButton(const QString& id) {
  auto* b = new QToolButton(this);
  b->setObjectName(id);
  b->setProperty("kind", "icon");
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  // 28 on the desktop, so the status beside the four buttons keeps one line.
  const int side = theme::Theme::current().px(inputs_.touch ? 48 : 28);
  b->setFixedSize(side, side);
  return b;
}

void VoicePanel::setIcon(QToolButton* button, char16_t g, QRgb tint, const QString& tip) {
  const QString text{QChar(g)};
  // The look includes the scale, so a scale change restyles the button.
  const QString look =
      theme::hex(tint) + QLatin1Char('@') + QString::number(theme::Theme::current().px(18));
  // refresh() comes here for each of the call's buttons on every change, and a new style sheet
  // makes Qt polish the button again, so an equal look ends here. The key in "look" is the tint
  // and the scaled icon size: when 18 scales to 27, the new key ends in @27, no longer matches the
  // one ending in @18, and the button is styled anew.
  if (button->text() == text && button->property("look").toString() == look &&
      button->toolTip() == tip)
    return;
  button->setProperty("look", look);
  button->setText(text);
  button->setProperty("tint", theme::hex(tint));
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setFont(theme::Theme::current().iconFont(18));
  button->setStyleSheet(QStringLiteral("QToolButton { font-family: \"%1\"; font-size: %2px; "
                                       "color: %3; padding: 0; border: none; }")
                            .arg(theme::iconFamily())
                            .arg(theme::Theme::current().px(18))
                            .arg(theme::hex(tint)));
}

void VoicePanel::setSession(VoiceSession* session) {
  // session_ turns null by itself when the session is destroyed, while sessionLinks_ keeps its old
  // entries. A null session that meets such leftovers therefore goes on to clear them; a null one
  // without leftovers, or the same session again, needs a redraw and no new links.
  if (session == session_.data() && (session || sessionLinks_.empty())) {
    refresh();
    return;
  }
  for (const auto& link : sessionLinks_) disconnect(link);
  sessionLinks_.clear();
  session_ = session;
  if (session) {
    sessionLinks_.push_back(connect(session, &VoiceSession::changed, this, &VoicePanel::refresh));
    sessionLinks_.push_back(
        connect(&session->call(), &orvel::voice::CallController::changed, this, &VoicePanel::refresh));
  }
  refresh();
}

void VoicePanel::setVideoShown(bool shown) {
  if (shown == videoShown_) return;
  videoShown_ = shown;
  refresh();
}

void VoicePanel::setStreamPart(QWidget* part) {
  // The panel owns the part: the old one is deleted when another or none replaces it. Giving the
  // same part again must stop here, or the delete would destroy the widget about to be added.
  if (part == streamPart_) return;
  delete streamPart_;
  streamPart_ = part;
  if (part) {
    part->setParent(streamHost_);
    streamHost_->layout()->addWidget(part);
  }
  refresh();
}

void VoicePanel::followHealth() {
  // Asked anew on each pass, since the answer can change from one to the next. The old link is cut
  // before the new one is made, so one watch at a time leads to refresh().
  HealthWatch* watch = inputs_.health ? inputs_.health() : nullptr;
  if (watch == health_.data()) return;
  disconnect(healthLink_);
  health_ = watch;
  if (watch) healthLink_ = connect(watch, &HealthWatch::changed, this, &VoicePanel::refresh);
}

void VoicePanel::refreshHealth(bool inCall) {
  std::optional<orvel::voice::HealthLineModel> model;
  if (inCall && health_ && inputs_.healthLine) model = health_->line();
  // An unchanged finding keeps its widget instead of being built again on every redraw. The second
  // half compares the finding with the widget: when the builder gave none for a finding, the two
  // disagree and the next pass asks it again.
  if (model == healthShown_ && (model.has_value() == (healthLineWidget_ != nullptr))) return;
  healthShown_ = model;
  delete healthLineWidget_;
  healthLineWidget_ = nullptr;
  if (model) {
    healthLineWidget_ = inputs_.healthLine(*model, *health_, inputs_.touch, healthHost_);
    if (healthLineWidget_) healthHost_->layout()->addWidget(healthLineWidget_);
  }
  healthHost_->setVisible(healthLineWidget_ != nullptr);
}

void VoicePanel::refresh() {
  VoiceSession* session = session_.data();
  if (!session || session->closed()) {
    setVisible(false);
    return;
  }
  // The snapshot is held to the end of the method, as the channel pointers taken from it below are
  // read after this line.
  const state::Snapshot world = inputs_.world ? inputs_.world() : state::emptyWorld();
  const auto& call = session->call();
  const CallLook look = CallLook::of(call);
  const bool inCall = look.phase != CallPhase::idle;
  const auto notice = session->notice();
  // Comes before refreshHealth(), which reads the watch chosen here.
  followHealth();

  if (!inCall) {
    std::optional<QString> rejoinName;
    // Out of a call a notice wins over the offer, so the two do not show together. The offer also
    // needs its channel to be in the world still and to be a voice channel; when the channel has
    // gone meanwhile, no button appears.
    if (!notice)
      if (const auto offer = session->rejoinOffer())
        if (const auto* c = channelIn(*world, *offer); c && c->kind == proto::ChannelKind::voice)
          rejoinName = QString::fromStdString(c->name);
    // video_ is cast because the braced list needs one type for its entries; the others are plain
    // QWidget pointers.
    for (auto* w : {separator_, static_cast<QWidget*>(video_), controls_, streamHost_})
      w->setVisible(false);
    refreshHealth(false);
    notice_->setVisible(notice.has_value());
    if (notice) notice_->setText(QString::fromStdString(*notice));
    rejoin_->setVisible(rejoinName.has_value());
    if (rejoinName) rejoinButton_->setText(QStringLiteral("Rejoin ") + *rejoinName);
    // Nothing to say: an empty box.
    setVisible(notice || rejoinName);
    return;
  }

  setVisible(true);
  separator_->setVisible(true);
  rejoin_->setVisible(false);
  const int cameras = cameraCount(call);
  video_->setVisible(!videoShown_ && cameras > 0);
  video_->setText(QStringLiteral("Video · ") + QString::number(cameras));

  controls_->setVisible(true);
  const QString status = voiceStatus(look, session->pttKeyLabel(), session->pttUnavailable().has_value());
  status_->setText(status);
  // Looks at the text as well as the phase, so that red goes with the words. Someone muted whose
  // microphone failed reads "Microphone unavailable": that is not red, and statusFine() refuses
  // it, so it ends up amber.
  const bool saysSilenced = look.phase == orvel::voice::CallPhase::connected &&
                            (status == QString::fromUtf8(kMuted) ||
                             status == QString::fromUtf8(kDeafened));
  const QRgb tint = saysSilenced                ? theme::colors::red
                    : statusFine(look, status) ? theme::colors::accent
                                               : theme::colors::amber;
  status_->setColor(theme::color(tint));
  status_->setProperty("tint", theme::hex(tint));
  const auto* channel = call.channel() ? channelIn(*world, *call.channel()) : nullptr;
  channel_->setText(channel ? QString::fromStdString(channel->name) : QStringLiteral("Voice"));

  const bool cameraOn = call.cameraOn();
  setIcon(camera_, cameraOn ? glyph::video : glyph::videoOff,
          cameraOn ? theme::colors::accent : theme::colors::secondary,
          cameraOn ? QStringLiteral("Camera off") : QStringLiteral("Camera on"));
  // Deafened counts as silenced even when the call is not muted: the microphone shows as off, in
  // red, and its tip says Unmute.
  const bool silenced = call.muted() || call.deafened();
  setIcon(mute_, silenced ? glyph::micOff : glyph::mic,
          silenced ? theme::colors::red : theme::colors::text,
          silenced ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  setIcon(deafen_, call.deafened() ? glyph::headphoneOff : glyph::headphones,
          call.deafened() ? theme::colors::red : theme::colors::text,
          call.deafened() ? QStringLiteral("Undeafen") : QStringLiteral("Deafen"));
  setIcon(leave_, glyph::phoneOff, theme::colors::red, QStringLiteral("Leave"));

  refreshHealth(true);
  notice_->setVisible(notice.has_value());
  if (notice) notice_->setText(QString::fromStdString(*notice));
  streamHost_->setVisible(streamPart_ != nullptr);
}

}  // namespace orvel::ui::voice
