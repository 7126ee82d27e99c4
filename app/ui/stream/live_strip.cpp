/*
 * Turns live-stream state into text and small widgets. The strip creates its child widgets once
 * and afterwards just rewrites their texts and visibility from the live controller and a world
 * snapshot. Its Stop button and error line call straight into the controller and change nothing on
 * screen themselves; the new state appears when the owner calls `rebuild` again. The chip and the
 * watch button instead follow the theme, running the same styling function at construction and on
 * every theme change.
 */
#include "app/ui/stream/live_strip.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "app/platform/capabilities.hpp"
#include "app/ui/theme/elided_label.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::stream {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// A line that does one thing when tapped anywhere on it.
class TapLine : public QWidget {
 public:
  TapLine(std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release inside the line, so a press that is dragged off and let go elsewhere does
    // nothing. An empty action is tolerated.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
      onTap_();
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

QIcon glyphIcon(char16_t code, double size, QRgb rgb) {
  const theme::Theme& theme = theme::Theme::current();
  QPixmap icon(theme.px(size), theme.px(size));
  // A new pixmap has undefined contents, so it is cleared before the glyph is drawn on it. The
  // colour is baked into the pixels: a caller that wants another colour has to build another icon.
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setFont(theme.iconFont(size));
  painter.setPen(theme::color(rgb));
  painter.drawText(icon.rect(), Qt::AlignCenter, QString(QChar(code)));
  // Painting has to finish before the icon takes its copy of the pixmap.
  painter.end();
  return QIcon(icon);
}

QString codecDisplayName(proto::VideoCodec codec) {
  switch (codec) {
    case proto::VideoCodec::h264:
      return QStringLiteral("H.264");
    case proto::VideoCodec::av1:
      return QStringLiteral("AV1");
    case proto::VideoCodec::unknown:
      break;
  }
  // Reached from `unknown` and also from a value outside the listed cases, since the switch has no
  // default.
  return QStringLiteral("?");
}

QString liveStatsLine(const proto::FromLiveStats& stats) {
  // The frame rate is rounded to the nearest whole number, so 59.94 is shown as 60 fps.
  return codecDisplayName(stats.codec) + QStringLiteral(" · ") +
         QString::number(static_cast<long long>(std::lround(stats.fps))) +
         QStringLiteral(" fps · ") + QString::number(stats.kbps) + QStringLiteral(" kbps");
}

QString watchersLine(const std::vector<std::string>& names) {
  // Tests the list, not the names in it: a list holding one empty name still takes the "Watching:
  // " form.
  if (names.empty()) return QStringLiteral("Nobody watching yet");
  QStringList parts;
  for (const auto& name : names) parts << q(name);
  return QStringLiteral("Watching: ") + parts.join(QStringLiteral(", "));
}

// --- the chip ------------------------------------------------------------------------------------

LiveChip::LiveChip(QWidget* parent) : QLabel(QStringLiteral("LIVE"), parent) {
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &LiveChip::restyle);
  // The signal reports later changes alone, so the first styling is applied by hand.
  restyle();
}

void LiveChip::restyle() {
  const theme::Theme& theme = theme::Theme::current();
  setFont(theme.font(10, QFont::Bold));
  // The first `arg` fills both places of %1, which keeps the text and the border in the same red.
  setStyleSheet(QStringLiteral("color: %1; border: 1px solid %1; border-radius: %2px; "
                               "padding: 0px %3px; background: transparent;")
                    .arg(theme::hex(theme::colors::red))
                    .arg(theme.px(4))
                    .arg(theme.px(4)));
}

LiveChip* liveChipFor(std::int64_t userId, const QString& title, QWidget* parent) {
  auto* chip = new LiveChip(parent);
  chip->setObjectName(QStringLiteral("live-") + QString::number(userId));
  if (!title.isEmpty()) chip->setToolTip(title);
  return chip;
}

// --- the watch button ----------------------------------------------------------------------------

WatchButton::WatchButton(const QString& title, std::function<void()> onWatch, bool touch,
                         std::optional<bool> inApp, QWidget* parent)
    : QPushButton(QStringLiteral("Watch"), parent), onWatch_(std::move(onWatch)), touch_(touch) {
  // Reads the member, because the parameter was already moved from in the initialiser list.
  // Without an action the button is shown disabled.
  setEnabled(static_cast<bool>(onWatch_));
  // An explicit `inApp` wins over the build's capability; either way it affects the tooltip alone,
  // and an absent title is needed for it to show.
  setToolTip(tooltipFor(title, inApp.value_or(platform::Capabilities::current().inAppWatch)));
  setProperty("kind", "outlined");
  setCursor(Qt::PointingHandCursor);
  connect(this, &QPushButton::clicked, this, [this] {
    if (onWatch_) onWatch_();
  });
  connect(&theme::Theme::current(), &theme::Theme::changed, this, &WatchButton::restyle);
  restyle();
}

QString WatchButton::tooltipFor(const QString& title, bool inApp) {
  if (!title.isEmpty()) return QStringLiteral("Watch ") + title;
  return inApp ? QStringLiteral("Watch in the app") : QStringLiteral("Watch in a new window");
}

void WatchButton::restyle() {
  // Sizes are read from the theme again on each run, so a change of scale reaches the font, the
  // minimum size and the padding together.
  const theme::Theme& theme = theme::Theme::current();
  const double text = touch_ ? 13 : 11;
  const double padding = touch_ ? 12 : 6;
  setFont(theme.font(text, QFont::DemiBold));
  if (touch_) {
    setMinimumSize(theme.px(48), theme.px(32));
  } else {
    // A minimum width of 0 sets no explicit floor outside touch layouts; just the height is held
    // up.
    setMinimumSize(0, theme.px(20));
  }
  setStyleSheet(QStringLiteral("QPushButton { padding: 0px %1px; color: %2; border: 1px solid %2; "
                               "border-radius: %3px; }")
                    .arg(theme.px(padding))
                    .arg(theme::hex(theme::colors::accent))
                    .arg(theme.px(6)));
}

// --- the strip -----------------------------------------------------------------------------------

LiveStrip::LiveStrip(orvel::stream::LiveController& live, state::Snapshot world, QWidget* parent)
    : QWidget(parent), live_(live) {
  // The style sheet below selects by this name, so the background stays on the strip and does not
  // spread to its children. The styled-background attribute makes a plain widget subclass paint
  // it.
  setObjectName(QStringLiteral("live-strip"));
  setAttribute(Qt::WA_StyledBackground);
  const theme::Theme& theme = theme::Theme::current();
  setStyleSheet(QStringLiteral("QWidget#live-strip { background: %1; border-radius: %2px; }")
                    .arg(theme::hex(theme::colors::highlight))
                    .arg(theme.px(8)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(theme.px(8), theme.px(8), theme.px(8), theme.px(8));
  column->setSpacing(theme.px(4));

  auto* row = new QHBoxLayout();
  row->setSpacing(theme.px(4));
  row->addWidget(new LiveChip(this));
  title_ = new theme::ElidedLabel(this);
  title_->setObjectName(QStringLiteral("live-title"));
  title_->setFont(theme.font(13, QFont::DemiBold));
  // The stretch gives the title all the width the chip and the Stop button leave over.
  row->addWidget(title_, 1);
  stop_ = new QPushButton(this);
  stop_->setObjectName(QStringLiteral("live-stop"));
  stop_->setToolTip(QStringLiteral("Stop streaming"));
  stop_->setProperty("kind", "outlined");
  stop_->setIcon(glyphIcon(glyph::square, 10, theme::colors::red));
  stop_->setText(QStringLiteral("Stop"));
  // Compact, so the stream's title keeps its room in the narrow sidebar.
  stop_->setStyleSheet(QStringLiteral("QPushButton { padding: %1px %2px; }")
                           .arg(theme.px(2))
                           .arg(theme.px(5)));
  connect(stop_, &QPushButton::clicked, this, [this] { live_.stop(); });
  row->addWidget(stop_);
  column->addLayout(row);

  stats_ = new theme::ElidedLabel(this);
  stats_->setObjectName(QStringLiteral("live-stats"));
  stats_->setProperty("role", "secondary");
  stats_->setFont(theme.font(12));
  column->addWidget(stats_);

  viewers_ = new QLabel(this);
  viewers_->setObjectName(QStringLiteral("live-viewers"));
  viewers_->setProperty("role", "secondary");
  viewers_->setFont(theme.font(12));
  viewers_->setWordWrap(true);
  // Caps the watcher list at two lines plus 2 pixels: a line spacing of 15 gives 32. It must
  // follow `setFont`, because the metrics come from the font set at that moment.
  viewers_->setMaximumHeight(viewers_->fontMetrics().lineSpacing() * 2 + 2);
  column->addWidget(viewers_);

  // The whole line dismisses the notice, including a click on its text or on the cross, which is a
  // plain label without a handler of its own.
  error_ = new TapLine([this] { live_.dismissError(); }, this);
  error_->setObjectName(QStringLiteral("live-strip-error"));
  auto* errorRow = new QHBoxLayout(error_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorText_ = new QLabel(error_);
  errorText_->setProperty("role", "error");
  errorText_->setWordWrap(true);
  errorText_->setFont(theme.font(12));
  errorRow->addWidget(errorText_, 1);
  auto* dismiss = new QLabel(QString(QChar(glyph::close)), error_);
  dismiss->setFont(theme.iconFont(12));
  dismiss->setToolTip(QStringLiteral("Dismiss"));
  dismiss->setProperty("role", "secondary");
  errorRow->addWidget(dismiss);
  column->addWidget(error_);

  // Runs last, since `rebuild` uses the labels and the error line without checking them.
  rebuild(std::move(world));
}

void LiveStrip::rebuild(state::Snapshot world) {
  std::string title;
  // Two things can be absent here: the snapshot itself, and the user inside it. Both are tested
  // before the id is read.
  const auto* me = world ? &world->me : nullptr;
  // While the stream is starting, the title is not looked up even if the world already lists a
  // stream for this user, so the placeholder stays until the phase moves on.
  if (live_.phase() != orvel::stream::LivePhase::starting && me && *me) {
    if (const auto* stream = world->streams.find((*me)->id)) title = stream->title;
  }
  // The placeholder also stands in for a stream that is live without a title, and for a user or
  // stream the world does not hold.
  title_->setText(title.empty() ? QStringLiteral("Going live…") : q(title));

  // Without statistics the line is hidden rather than emptied, so it takes no height in the
  // column.
  if (const auto& stats = live_.stats()) {
    stats_->setText(liveStatsLine(*stats));
    stats_->show();
  } else {
    stats_->hide();
  }

  std::vector<std::string> names;
  // Without a world each viewer still adds an entry, an empty one, so the line does not claim that
  // nobody is watching.
  for (const auto viewer : live_.viewers()) names.push_back(world ? world->nameOf(viewer) : "");
  viewers_->setText(watchersLine(names));

  if (const auto& notice = live_.notice()) {
    errorText_->setText(q(*notice));
    error_->show();
  } else {
    error_->hide();
  }
}

}  // namespace orvel::ui::stream
