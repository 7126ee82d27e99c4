/*
 * Turns a voice message into what a message row paints. voiceNoteLook takes a snapshot of the
 * player and the attachment, voicePillGeometry lays the boxes out for the width on offer, and
 * paintVoicePill draws the one into the other, leaving the waveform to paintBars. Nothing is kept
 * between calls, so moving playback shows only when a new look is built.
 */
#include "app/ui/chat/voice_note.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/sound/voice_player.hpp"
#include "app/ui/theme/lucide_glyphs.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::chat {

// Minutes are not carried into hours. Rounding comes before the split, so 59,500 ms becomes 60
// seconds and reads "1:00", not "0:60".
QString clock(std::int64_t ms) {
  // std::llround rounds halves away from zero.
  const auto seconds = std::llround(static_cast<double>(ms) / 1000.0);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

std::array<int, kVoiceBars> reduceLevels(const std::vector<int>& levels) {
  std::array<int, kVoiceBars> bars{};
  const std::size_t n = levels.size();
  if (n == 0) return bars;
  for (std::size_t i = 0; i < kVoiceBars; ++i) {
    // With 100 levels, bar 1 covers indexes 2 to 4. With 10 levels, bars 0 to 3 all read index 0.
    // Keeping `end` at least `start + 1` gives max_element a non-empty range, since its result is
    // dereferenced.
    const std::size_t start = std::min(i * n / kVoiceBars, n - 1);
    const std::size_t end = std::min(std::max((i + 1) * n / kVoiceBars, start + 1), n);
    bars[i] = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(start),
                                levels.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return bars;
}

std::array<int, kVoiceBars> reduceLevels(const QByteArray& levels) {
  std::vector<int> values;
  values.reserve(static_cast<std::size_t>(levels.size()));
  // Where char is signed, a byte of 0xFF would read as -1; going through unsigned char keeps it at
  // 255.
  for (char c : levels) values.push_back(static_cast<unsigned char>(c));
  return reduceLevels(values);
}

VoiceNoteLook voiceNoteLook(const sound::VoicePlayer& player, const proto::Attachment& a) {
  VoiceNoteLook look;
  const QString id = QString::fromStdString(a.id);
  const auto meta = player.metaOf(id);
  const auto failure = player.failureOf(id);
  look.current = player.current() == id;
  look.playing = look.current && player.playing();
  look.failed = failure.has_value();
  // The player's own metadata wins over the duration in the attachment; with neither, the duration
  // is 0 and progress stays 0 instead of dividing by zero.
  const std::int64_t duration = meta ? meta->durationMs : a.durationMs.value_or(0);
  const std::int64_t position = look.current ? player.position().count() : 0;
  if (duration >= 1)
    look.progress = std::clamp(static_cast<double>(position) / static_cast<double>(duration), 0.0, 1.0);
  // Without metadata the bars stay at zero, which paintBars still draws as a row of 3 px stubs.
  if (meta) look.bars = reduceLevels(meta->waveform);
  if (failure)
    look.time = *failure;
  else
    look.time = clock(look.current ? position : duration);
  return look;
}

VoicePillGeometry voicePillGeometry(double maxWidth) {
  const theme::Theme& t = theme::Theme::current();
  VoicePillGeometry g;
  const double pad = t.pxF(4);
  const double button = t.pxF(28);
  g.play = QRectF(pad, pad, button, button);
  g.wave = QRectF(g.play.right() + t.pxF(6), pad + (button - t.pxF(kWaveHeight)) / 2,
                  t.pxF(kWaveWidth), t.pxF(kWaveHeight));
  g.time = QRectF(g.wave.right() + t.pxF(10), pad, t.pxF(kWaveWidth), button);
  g.pill = QRectF(0, 0, std::min(maxWidth, g.time.right() + t.pxF(12)), button + 2 * pad);
  // Shrunk to the row: the time gives way first, then the waveform.
  if (g.time.right() > g.pill.right()) g.time.setRight(std::max(g.time.left(), g.pill.right() - pad));
  // If pxF returned its argument, the waveform would span 38 to 197 and the time 207 to 366. A
  // maxWidth of 300 cuts the time at 296 and leaves the waveform whole; 150 leaves the time no
  // width and cuts the waveform at 146.
  if (g.wave.right() > g.pill.right()) g.wave.setRight(std::max(g.wave.left(), g.pill.right() - pad));
  return g;
}

void paintBars(QPainter& painter, QRectF rect, const std::array<int, kVoiceBars>& bars,
               double progress, double scale) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Bars keep their size and pitch in a narrowed box, so the clip cuts off the last ones.
  painter.setClipRect(rect);
  const QColor green(0x34, 0xD3, 0x99);
  const QColor grey(0x8B, 0x93, 0xA1);
  const double height = rect.height() / scale;
  for (int i = 0; i < kVoiceBars; ++i) {
    // Level 0 gives 3 px and 255 the full height, before scaling.
    const double h = bars[static_cast<std::size_t>(i)] * (height - 3) / 255.0 + 3;
    const QRectF bar(rect.left() + 4.0 * i * scale, rect.center().y() - h * scale / 2, 3 * scale,
                     h * scale);
    // A bar turns green once progress reaches its middle: at 0.5, bar 19 (0.4875) is green and bar
    // 20 (0.5125) is grey.
    painter.setBrush((i + 0.5) / kVoiceBars <= progress ? green : grey);
    painter.drawRoundedRect(bar, 1.5 * scale, 1.5 * scale);
  }
  painter.restore();
}

void paintVoicePill(QPainter& painter, const VoicePillGeometry& g, const VoiceNoteLook& look,
                    double scale) {
  const theme::Theme& t = theme::Theme::current();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Only as wide as the time that shows.
  painter.setFont(t.font(12));
  const double timeW = std::min(g.time.width(), QFontMetricsF(painter.font()).horizontalAdvance(look.time) + 1);
  QRectF pill = g.pill;
  pill.setRight(std::min(g.pill.right(), g.time.left() + timeW + t.pxF(12)));
  painter.setPen(QPen(theme::color(theme::colors::border), 1));
  painter.setBrush(theme::color(theme::colors::raised));
  // The 1 px pen is centred on the outline, so the half-pixel inset keeps the border inside the
  // pill.
  painter.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), pill.height() / 2, pill.height() / 2);

  painter.setPen(Qt::NoPen);
  painter.setBrush(look.failed ? theme::color(theme::colors::secondary, 0.4)
                               : theme::color(theme::colors::accent));
  painter.drawEllipse(g.play);
  painter.setFont(t.iconFont(14));
  painter.setPen(theme::color(theme::colors::page));
  painter.drawText(g.play, Qt::AlignCenter, QString(QChar(look.playing ? glyph::pause : glyph::play)));

  paintBars(painter, g.wave, look.bars, look.progress, scale);

  // The icon font set for the button is still active, so the text font has to be set again before
  // measuring and drawing.
  painter.setFont(t.font(12));
  painter.setPen(theme::color(theme::colors::secondary));
  const QRectF timeRect(g.time.left(), g.time.top(), timeW, g.time.height());
  painter.drawText(timeRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(painter.font()).elidedText(look.time, Qt::ElideRight, g.time.width()));
  painter.restore();
}

}  // namespace orvel::ui::chat
