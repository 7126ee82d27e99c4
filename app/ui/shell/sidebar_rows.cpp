#include "app/ui/shell/sidebar_rows.hpp"

#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/shell/channel_editing.hpp"
#include "app/ui/shell/people_list.hpp"
#include "app/ui/theme/avatar.hpp"
#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/ui/voice/check_engine_icon.hpp"

namespace orvel::ui::shell {

QString unreadText(std::int64_t count) {
  return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

QString mentionText(std::int64_t count) {
  if (count == 1) return QStringLiteral("@");
  return count < 100 ? QStringLiteral("@") + QString::number(count) : QStringLiteral("@99+");
}

namespace {

QString icon(char16_t glyph) {
  return QString(QChar(glyph));
}

// The rows light up inside the column, 8 px from its sides.
QRect insetRect(const QWidget* row) {
  const theme::Theme& t = theme::Theme::current();
  return row->rect().adjusted(t.px(8), t.px(1), -t.px(8), -t.px(1));
}

void drawIcon(QPainter& painter, const QWidget* row, char16_t glyph, QColor tint) {
  const theme::Theme& t = theme::Theme::current();
  painter.setFont(t.iconFont(16));
  painter.setPen(tint);
  painter.drawText(QRect(t.px(16), 0, t.px(16), row->height()), Qt::AlignCenter, icon(glyph));
}

}  // namespace

void styleIconButton(QToolButton* button, char16_t glyph, double size, QRgb tint) {
  button->setText(icon(glyph));
  button->setFont(theme::Theme::current().iconFont(size));
  button->setStyleSheet(QStringLiteral("QToolButton { font-family: \"%1\"; font-size: %2px; "
                                       "color: %3; padding: 0; }"
                                       "QToolButton::menu-indicator { image: none; width: 0; }")
                            .arg(theme::iconFamily())
                            .arg(theme::Theme::current().px(size))
                            .arg(theme::hex(tint)));
}

void styleLabel(QLabel* label, double size, QRgb tint, int weight) {
  label->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; font-weight: %2; color: %3; }")
                           .arg(theme::Theme::current().textPx(size))
                           .arg(weight)
                           .arg(theme::hex(tint)));
}

// --- pill ----------------------------------------------------------------------------------------

Pill::Pill(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Pill::setLook(const QString& text, QColor background, QColor foreground) {
  if (text == text_ && background == background_ && foreground == foreground_) return;
  const bool resized = text != text_;
  text_ = text;
  background_ = background;
  foreground_ = foreground;
  if (resized) {
    updateGeometry();
    resize(sizeHint());
  }
  update();
}

QSize Pill::sizeHint() const {
  const theme::Theme& t = theme::Theme::current();
  const QFontMetrics metrics(t.font(11, QFont::Bold));
  const int height = t.px(18);
  return {std::max(height, metrics.horizontalAdvance(text_) + t.px(12)), height};
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(background_);
  const double radius = height() / 2.0;
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
  painter.setFont(theme::Theme::current().font(11, QFont::Bold));
  painter.setPen(foreground_);
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

// --- header --------------------------------------------------------------------------------------

SidebarHeader::SidebarHeader(proto::ChannelKind kind, bool touch, QWidget* parent)
    : QWidget(parent), touch_(touch) {
  const bool text = kind == proto::ChannelKind::text;
  title_ = sectionHeader(text ? QStringLiteral("Text") : QStringLiteral("Voice"), this);
  add_ = new QToolButton(this);
  add_->setObjectName(text ? QStringLiteral("new-text-channel")
                           : QStringLiteral("new-voice-channel"));
  add_->setToolTip(text ? QStringLiteral("New text channel") : QStringLiteral("New voice channel"));
  add_->setProperty("kind", "icon");
  styleIconButton(add_, glyph::plus, 16, theme::colors::secondary);
  add_->setCursor(Qt::PointingHandCursor);
}

QString SidebarHeader::title() const {
  return title_->text();
}

void SidebarHeader::setTouch(bool touch) {
  if (touch == touch_) return;
  touch_ = touch;
  resizeEvent(nullptr);
}

void SidebarHeader::resizeEvent(QResizeEvent*) {
  const theme::Theme& t = theme::Theme::current();
  // A finger-sized target in touch mode, compact otherwise.
  const int side = t.px(touch_ ? 48 : 24);
  add_->setGeometry(width() - t.px(touch_ ? 4 : 12) - side, height() - side - t.px(touch_ ? 0 : 4),
                    side, side);
  const int lineHeight = title_->sizeHint().height();
  title_->setGeometry(t.px(16), add_->geometry().center().y() - lineHeight / 2,
                      std::max(0, add_->x() - t.px(16)), lineHeight);
}

// --- channel rows --------------------------------------------------------------------------------

ChannelRow::ChannelRow(bool touch, platform::Clock* clock, QWidget* parent)
    : HoverRow(touch, clock, parent) {}

bool ChannelRow::unchanged(std::int64_t id, bool sameValues) {
  if (!first_ && id == id_ && sameValues) return true;
  first_ = false;
  id_ = id;
  return false;
}

QRect ChannelRow::backgroundRect() const {
  return insetRect(this);
}

void ChannelRow::resizeEvent(QResizeEvent* event) {
  HoverRow::resizeEvent(event);
  relayout();
}

void ChannelRow::paintRow(QPaintEvent* event, char16_t glyph, QColor iconTint, const QFont& font,
                          QColor nameTint, const QString& name,
                          std::initializer_list<const QWidget*> marks) {
  HoverRow::paintEvent(event);
  const theme::Theme& t = theme::Theme::current();
  QPainter painter(this);
  drawIcon(painter, this, glyph, iconTint);
  painter.setFont(font);
  painter.setPen(nameTint);
  int right = width() - t.px(16);
  for (const QWidget* mark : marks)
    if (mark) right = std::min(right, mark->x() - t.px(6));
  const int left = t.px(40);
  const int space = std::max(0, right - left);
  painter.drawText(QRect(left, 0, space, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font).elidedText(name, Qt::ElideRight, space));
}

// --- text channel --------------------------------------------------------------------------------

TextRow::TextRow(bool touch, platform::Clock* clock, QWidget* parent)
    : ChannelRow(touch, clock, parent) {}

QColor TextRow::nameColor() const {
  const bool loud = values_.unread > 0 && !values_.muted;
  return theme::color(values_.selected || loud ? theme::colors::white : theme::colors::text);
}

bool TextRow::nameBold() const {
  return values_.unread >= 1 && !values_.selected && !values_.muted;
}

void TextRow::setValues(std::int64_t id, const Values& values) {
  if (unchanged(id, values == values_)) return;
  values_ = values;
  const QString suffix = QString::number(id);
  setObjectName(QStringLiteral("channel-") + suffix);
  setFill(values.selected ? theme::color(theme::colors::white, 0.10) : QColor(Qt::transparent));

  if (values.muted && !mutedMark_) {
    mutedMark_ = new LineText(icon(glyph::bellOff), theme::Theme::current().iconFont(14),
                              theme::color(theme::colors::secondary), this);
    mutedMark_->show();
  } else if (!values.muted && mutedMark_) {
    delete std::exchange(mutedMark_, nullptr);
  }
  if (mutedMark_) mutedMark_->setObjectName(QStringLiteral("channel-muted-") + suffix);

  if (values.mentions > 0 && !mention_) {
    mention_ = new Pill(this);
    mention_->show();
  } else if (values.mentions <= 0 && mention_) {
    delete std::exchange(mention_, nullptr);
  }
  if (mention_) {
    mention_->setObjectName(QStringLiteral("mention-") + suffix);
    mention_->setLook(mentionText(values.mentions), theme::color(theme::colors::amber),
                      theme::color(theme::colors::onPill));
  }

  if (values.unread > 0 && !unread_) {
    unread_ = new Pill(this);
    unread_->show();
  } else if (values.unread <= 0 && unread_) {
    delete std::exchange(unread_, nullptr);
  }
  if (unread_) {
    unread_->setObjectName(QStringLiteral("unread-") + suffix);
    // A muted channel's count is quiet: grey on grey.
    if (values.muted)
      unread_->setLook(unreadText(values.unread), theme::color(theme::colors::highlight),
                       theme::color(theme::colors::text));
    else
      unread_->setLook(unreadText(values.unread), theme::color(theme::colors::accent),
                       theme::color(theme::colors::onPill));
  }
  relayout();
  update();
}

void TextRow::relayout() {
  const theme::Theme& t = theme::Theme::current();
  int x = width() - t.px(16);
  const int middle = height() / 2;
  // From the right end leftwards: the unread pill, the mention pill 4 px before it, the mark.
  if (unread_) {
    const QSize size = unread_->sizeHint();
    x -= size.width();
    unread_->setGeometry(x, middle - size.height() / 2, size.width(), size.height());
  }
  if (mention_) {
    if (unread_) x -= t.px(4);
    const QSize size = mention_->sizeHint();
    x -= size.width();
    mention_->setGeometry(x, middle - size.height() / 2, size.width(), size.height());
  }
  if (mutedMark_) {
    if (unread_ || mention_) x -= t.px(6);
    const QSize size = mutedMark_->sizeHint();
    x -= size.width();
    mutedMark_->setGeometry(x, middle - size.height() / 2, size.width(), size.height());
  }
}

void TextRow::paintEvent(QPaintEvent* event) {
  paintRow(event, glyph::hash, theme::color(theme::colors::secondary),
           theme::Theme::current().font(14, nameBold() ? QFont::DemiBold : QFont::Normal),
           nameColor(), values_.name, {mutedMark_, mention_, unread_});
}

// --- voice channel -------------------------------------------------------------------------------

VoiceRow::VoiceRow(bool touch, platform::Clock* clock, QWidget* parent)
    : ChannelRow(touch, clock, parent) {}

QColor VoiceRow::nameColor() const {
  return theme::color(values_.joined ? theme::colors::accent : theme::colors::text);
}

QColor VoiceRow::iconColor() const {
  return theme::color(values_.joined ? theme::colors::accent : theme::colors::secondary);
}

void VoiceRow::setValues(std::int64_t id, const Values& values) {
  if (unchanged(id, values == values_)) return;
  values_ = values;
  setObjectName(QStringLiteral("voice-") + QString::number(id));
  setFill(values.joined ? theme::color(theme::colors::highlight) : QColor(Qt::transparent));
  if (values.live > 0 && !live_) {
    live_ = new LineText(QString(), theme::Theme::current().font(12),
                         theme::color(theme::colors::accent), this);
    live_->show();
  } else if (values.live == 0 && live_) {
    delete std::exchange(live_, nullptr);
  }
  if (live_) {
    live_->setObjectName(QStringLiteral("live-count-") + QString::number(id));
    live_->setText(QStringLiteral("● ") + QString::number(values.live) + QStringLiteral(" live"));
  }
  relayout();
  update();
}

void VoiceRow::relayout() {
  if (!live_) return;
  const theme::Theme& t = theme::Theme::current();
  const QSize size = live_->sizeHint();
  live_->setGeometry(width() - t.px(16) - size.width(), (height() - size.height()) / 2,
                     size.width(), size.height());
}

void VoiceRow::paintEvent(QPaintEvent* event) {
  paintRow(event, glyph::volume, iconColor(), theme::Theme::current().font(14), nameColor(),
           values_.name, {live_});
}

// --- voice room member ---------------------------------------------------------------------------

MemberRow::MemberRow(bool touch, platform::Clock* clock, theme::AvatarFiles* files, QWidget* parent)
    : HoverRow(touch, clock, parent), files_(files) {
  label_ = new LineText(QString(), theme::Theme::current().font(13),
                        theme::color(theme::colors::text), this);
  if (files_) connect(files_, &theme::AvatarFiles::changed, this, qOverload<>(&QWidget::update));
}

int MemberRow::nameLine() const {
  // A streaming member's chip and Watch button take a line of their own under the name.
  return live_ ? height() - live_->sizeHint().height() - theme::Theme::current().px(kLiveGap)
               : height();
}

QRect MemberRow::avatarRect() const {
  const theme::Theme& t = theme::Theme::current();
  // Indented 28 px under the room's channel.
  const int side = t.px(22);
  return {t.px(8 + 28), (nameLine() - side) / 2, side, side};
}

void MemberRow::paintEvent(QPaintEvent* event) {
  HoverRow::paintEvent(event);
  QPainter painter(this);
  theme::paintAvatar(painter, avatarRect(), values_.name, values_.profile, files_, values_.speaking,
                     false, font());
}

QColor MemberRow::labelColor() const {
  if (!values_.speaking) return theme::color(theme::colors::text);
  if (values_.profile)
    if (const auto accent = theme::accentColor(values_.profile->accent)) return *accent;
  return theme::color(theme::colors::accent);
}

double MemberRow::opacity() const {
  return fade_ && fade_->isEnabled() ? fade_->opacity() : 1.0;
}

void MemberRow::setMember(std::int64_t channel, std::int64_t user, const Values& values) {
  setObjectName(QStringLiteral("member-%1-%2").arg(channel).arg(user));
  if (!first_ && user == user_ && values == values_) return;
  const bool marksChanged = first_ || user != user_ || values.name != values_.name ||
                            values.muted != values_.muted || values.deafened != values_.deafened ||
                            values.camera != values_.camera || values.trouble != values_.trouble;
  const bool speakingChanged = first_ || user != user_ || values.name != values_.name ||
                               values.speaking != values_.speaking;
  if (first_ || values.watching != values_.watching || values.name != values_.name) {
    // An eye right of the name while the member watches a stream.
    delete eye_;
    eye_ = nullptr;
    if (!values.watching.empty()) {
      QStringList names;
      for (const auto& n : values.watching) names << QString::fromStdString(n);
      eye_ = new QWidget(this);
      eye_->setObjectName(QStringLiteral("member-watching-") + QString::fromStdString(values.name));
      eye_->setToolTip(QStringLiteral("Watching ") + names.join(QStringLiteral(", ")));
      auto* icon = new LineText(QString(QChar(glyph::eye)), theme::Theme::current().iconFont(14),
                                theme::color(theme::colors::secondary), eye_);
      icon->setObjectName(QStringLiteral("watching-%1").arg(user));
      eye_->show();
    }
  }
  first_ = false;
  user_ = user;
  values_ = values;
  const QString name = QString::fromStdString(values_.name);
  label_->setText(QString::fromStdString(values_.label));
  label_->setColor(labelColor());

  if (speakingChanged) {
    // While speaking the avatar is keyed, inside its box.
    delete speakingBox_;
    speakingBox_ = nullptr;
    if (values_.speaking) {
      speakingBox_ = new QWidget(this);
      speakingBox_->setObjectName(QStringLiteral("speaking-%1").arg(user));
      speakingBox_->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* avatar = new QWidget(speakingBox_);
      avatar->setObjectName(QStringLiteral("member-speaking-") + name);
      avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
      speakingBox_->show();
    }
  }
  if (marksChanged) {
    for (QWidget* mark : marks_) delete mark;
    marks_.clear();
    const auto mark = [&](bool on, char16_t glyph, const QString& role) {
      if (!on) return;
      auto* box = new QWidget(this);
      box->setObjectName(QStringLiteral("member-") + role + QLatin1Char('-') + name);
      box->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* icon = new LineText(QString(QChar(glyph)), theme::Theme::current().iconFont(14),
                                theme::color(theme::colors::secondary), box);
      icon->setObjectName(role + QLatin1Char('-') + QString::number(user));
      box->show();
      marks_.push_back(box);
    };
    mark(values_.muted, glyph::micOff, QStringLiteral("muted"));
    mark(values_.deafened, glyph::headphoneOff, QStringLiteral("deafened"));
    mark(values_.camera, glyph::video, QStringLiteral("camera"));
    if (values_.trouble) {
      auto* engine = new voice::CheckEngineIcon(14, theme::color(theme::colors::amber), this);
      engine->setObjectName(QStringLiteral("member-check-engine-") + name);
      // What the amber mark means, with the figures when they are known.
      QString tip = QString::fromStdString(values_.label) + QStringLiteral("'s sound reaches you badly");
      if (values_.link) tip += QStringLiteral(": ") + QString::fromStdString(values_.link->line());
      engine->setToolTip(tip);
      engine->show();
      marks_.push_back(engine);
    }
  }
  if (values_.suspended && !fade_) {
    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setOpacity(0.45);
    setGraphicsEffect(fade_);
  }
  if (fade_) fade_->setEnabled(values_.suspended);
  // The link's figures, after the pointer rested on the row.
  setToolTip(values_.link ? linkTip(*values_.link) : QString());
  setProperty("linkKey", values_.link ? QStringLiteral("member-link-") + name : QString());
  // The rest before the link tip is timed by the row itself, so pointer moves must arrive.
  setMouseTracking(values_.link.has_value() && clock());
  relayout();
  update();
}

QString MemberRow::label() const {
  return label_->text();
}

void MemberRow::setLive(std::int64_t user, const std::optional<QString>& title,
                        std::function<void()> watch, bool touch, std::optional<bool> inApp) {
  if (title && !live_) {
    live_ = new LiveMarks(QStringLiteral("member-"), this);
    live_->show();
  } else if (!title && live_) {
    delete std::exchange(live_, nullptr);
  }
  if (live_) live_->set(user, *title, std::move(watch), touch, inApp);
  relayout();
}

bool MemberRow::event(QEvent* event) {
  const bool timed = values_.link.has_value() && clock() && !touch();
  switch (event->type()) {
    case QEvent::ToolTip:
      // Qt's own delay is not the row's: the tip comes from the rest timer.
      if (timed) return true;
      break;
    case QEvent::Enter:
    case QEvent::MouseMove:
      if (timed) armLinkTip();
      break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::Hide:
      linkTip_.cancel();
      if (linkTipShown_) QToolTip::hideText();
      linkTipShown_ = false;
      break;
    default:
      break;
  }
  return HoverRow::event(event);
}

void MemberRow::armLinkTip() {
  // Every move starts the rest again; a tip that is up follows the figures.
  linkTip_ = clock()->start(kLinkTipDelay, [this] {
    if (!values_.link) return;
    QToolTip::showText(QCursor::pos(), toolTip(), this);
    linkTipShown_ = true;
  });
}

void MemberRow::resizeEvent(QResizeEvent* event) {
  HoverRow::resizeEvent(event);
  relayout();
}

void MemberRow::relayout() {
  const theme::Theme& t = theme::Theme::current();
  const QRect avatar = avatarRect();
  if (speakingBox_) {
    speakingBox_->setGeometry(avatar);
    for (auto* child : speakingBox_->findChildren<QWidget*>()) child->setGeometry(0, 0, avatar.width(), avatar.height());
  }
  const int line = nameLine();
  // Marks at the row's end, right to left from its inner edge, on the name's line.
  const int end = width() - t.px(16);
  int right = end;
  const int side = t.px(14);
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    right -= side;
    (*it)->setGeometry(right, (line - side) / 2, side, side);
    for (auto* child : (*it)->findChildren<QWidget*>()) child->setGeometry(0, 0, side, side);
    right -= t.px(4);
  }
  const int textLeft = avatar.right() + 1 + t.px(8);
  if (live_) {
    // Under the name, so the name keeps the whole line.
    const QSize hint = live_->sizeHint();
    live_->setGeometry(textLeft, line, std::min(hint.width(), std::max(0, end - textLeft)),
                       hint.height());
  }
  const int lineHeight = label_->sizeHint().height();
  int labelRight = right;
  if (eye_) {
    // The eye follows the name, which gives way to it.
    const int nameRight = std::min(right - side - t.px(4), textLeft + label_->textWidth());
    eye_->setGeometry(nameRight + t.px(4), (line - side) / 2, side, side);
    for (auto* child : eye_->findChildren<QWidget*>()) child->setGeometry(0, 0, side, side);
    labelRight = nameRight;
  }
  label_->setGeometry(textLeft, (line - lineHeight) / 2, std::max(0, labelRight - textLeft),
                      lineHeight);
}

// --- volume entry --------------------------------------------------------------------------------

VolumeEntry::VolumeEntry(std::int64_t user, const std::string& name, double volume, double maximum,
                         std::function<void(double)> onChange, QWidget* parent)
    : QWidget(parent),
      maximum_(maximum),
      value_(std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, maximum)),
      onChange_(std::move(onChange)) {
  const theme::Theme& t = theme::Theme::current();
  setFixedWidth(t.px(220));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(t.px(16), t.px(8), t.px(16), t.px(4));
  column->setSpacing(t.px(2));
  auto* top = new QHBoxLayout();
  auto* title = new LineText(QString::fromStdString(name), t.font(13),
                             theme::color(theme::colors::text), this);
  percent_ = new QLabel(percentText(), this);
  percent_->setObjectName(QStringLiteral("volume-percent-%1").arg(user));
  styleLabel(percent_, 13, theme::colors::text);
  top->addWidget(title, 1);
  top->addWidget(percent_);
  column->addLayout(top);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("volume-%1").arg(user));
  // 40 steps of 5 %.
  slider_->setRange(0, 40);
  slider_->setValue(static_cast<int>(std::lround(value_ / maximum_ * 40)));
  column->addWidget(slider_);
  connect(slider_, &QSlider::valueChanged, this, [this](int step) {
    value_ = maximum_ * step / 40.0;
    percent_->setText(percentText());
    if (onChange_) onChange_(value_);
  });
}

QString VolumeEntry::percentText() const {
  return QString::number(std::lround(value_ * 100)) + QStringLiteral(" %");
}

QColor gradeColor(orvel::voice::LinkGrade grade) {
  switch (grade) {
    case orvel::voice::LinkGrade::poor:
      return theme::color(theme::colors::red);
    case orvel::voice::LinkGrade::fair:
      return theme::color(theme::colors::amber);
    case orvel::voice::LinkGrade::good: break;
  }
  return theme::color(theme::colors::accent);
}

QString linkTip(const orvel::voice::FriendLink& link) {
  return QStringLiteral("<span style=\"color: %1\">●</span> %2")
      .arg(gradeColor(orvel::voice::gradeOf(link)).name(QColor::HexRgb).toUpper(),
           QString::fromStdString(link.line()).toHtmlEscaped());
}

// --- name field ----------------------------------------------------------------------------------

ChannelNameField::ChannelNameField(ChannelEditing& editing, QWidget* parent)
    : QWidget(parent), editing_(editing) {
  const theme::Theme& t = theme::Theme::current();
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(t.px(12), t.px(4), t.px(12), t.px(6));
  box->setSpacing(t.px(2));
  auto* line = new QHBoxLayout;
  line->setSpacing(t.px(4));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("channel-name-field"));
  field_->setPlaceholderText(QStringLiteral("channel name"));
  field_->setMaxLength(kMaxLength);
  field_->installEventFilter(this);
  cancel_ = new QToolButton(this);
  cancel_->setObjectName(QStringLiteral("channel-name-cancel"));
  cancel_->setToolTip(QStringLiteral("Cancel"));
  cancel_->setProperty("kind", "icon");
  styleIconButton(cancel_, glyph::close, 14, theme::colors::secondary);
  cancel_->setFocusPolicy(Qt::NoFocus);
  cancel_->setCursor(Qt::PointingHandCursor);
  line->addWidget(field_, 1);
  line->addWidget(cancel_);
  box->addLayout(line);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("channel-name-hint"));
  styleLabel(hint_, 12, theme::colors::secondary);
  hint_->setContentsMargins(t.px(4), 0, 0, 0);
  box->addWidget(hint_);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("channel-name-error"));
  styleLabel(error_, 12, theme::colors::red);
  error_->setContentsMargins(t.px(4), 0, 0, 0);
  error_->setWordWrap(true);
  error_->hide();
  box->addWidget(error_);

  connect(field_, &QLineEdit::textEdited, this,
          [this](const QString& text) { editing_.edit(text.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { editing_.submit(); });
  connect(cancel_, &QToolButton::clicked, this, [this] { editing_.cancel(); });
}

void ChannelNameField::setEdit(const state::ChannelEdit& edit) {
  if (first_) {
    first_ = false;
    generation_ = editing_.generation();
    // Typing replaces the old name.
    field_->setText(QString::fromStdString(edit.text));
    field_->selectAll();
    hint_->setText(edit.channel ? QStringLiteral("Enter renames")
                                : QStringLiteral("Enter creates"));
  }
  busy_ = edit.busy;
  field_->setReadOnly(edit.busy);
  const QString error = edit.error ? QString::fromStdString(*edit.error) : QString();
  if (error_->text() != error) error_->setText(error);
  error_->setVisible(edit.error.has_value());
}

void ChannelNameField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (focused_) return;
  focused_ = true;
  // After the turn that showed it: a menu that started the edit gives the focus back first.
  QTimer::singleShot(0, field_, [field = QPointer<QLineEdit>(field_)] {
    if (field) field->setFocus(Qt::OtherFocusReason);
  });
}

bool ChannelNameField::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    editing_.cancel();
    return true;
  }
  if (event->type() == QEvent::FocusOut) {
    // A menu over the window or another window in front is no "elsewhere".
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    // A field that goes because its edit was replaced cancels nothing.
    if (!busy_ && field_->isVisible() && editing_.generation() == generation_ &&
        reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
      // In a later turn: cancelling takes this field away.
      QTimer::singleShot(0, &editing_, [editing = &editing_, generation = generation_] {
        if (editing->generation() == generation && editing->current() && !editing->current()->busy)
          editing->cancel();
      });
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace orvel::ui::shell
