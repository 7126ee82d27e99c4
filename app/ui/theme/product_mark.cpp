/*
 * Builds the mark and the name as vector shapes whose proportions are all factors of one pixel
 * size. The name is turned into a path at construction and again at each theme change, and both
 * the size hint and the painting read that stored path. When the path is empty, both fall back to
 * ordinary text in the theme's font. The factors 1.85 (mark), 0.35 (gap) and 1.15 (line height)
 * appear in sizing and in painting, so they have to change together.
 */
#include "app/ui/theme/product_mark.hpp"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

namespace {
const QString kName = QStringLiteral("Orvel");
}

void paintOrvelMark(QPainter& painter, const QRectF& area) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(area.topLeft());
  // The shapes below are in a 64 by 64 design space. Each axis has its own factor: an area of 128
  // by 64 doubles x and keeps y.
  painter.scale(area.width() / 64.0, area.height() / 64.0);
  QPainterPath square;
  square.addRoundedRect(QRectF(0, 0, 64, 64), 17, 17);
  painter.fillPath(square, color(colors::accent));
  const QPointF bolt[] = {{33.75, 14.5}, {16.25, 35.5}, {32, 35.5},
                          {30.25, 49.5}, {47.75, 28.5}, {32, 28.5}};
  // The outline has the fill's colour, so it thickens the bolt by 1.4 units on each side and lets
  // the round joins soften its corners.
  QPen pen(color(colors::page), 2.8);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(color(colors::page));
  painter.drawPolygon(bolt, 6);
  painter.restore();
}

Wordmark::Wordmark(double size, bool withMark, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), size_(size), withMark_(withMark), color_(std::move(color)) {
  setObjectName(QStringLiteral("wordmark"));
  setAccessibleName(kName);
  restyle();
  connect(&Theme::current(), &Theme::changed, this, &Wordmark::restyle);
}

double Wordmark::pixelSize() const {
  return Theme::current().pxF(size_);
}

void Wordmark::restyle() {
  const double px = pixelSize();
  path_ = variableTextPath(kName, px, 700, 0.015 * px);
  weight_ = path_.isEmpty() ? -1 : variableWeightUsed(700);
  updateGeometry();
  update();
}

QSize Wordmark::sizeHint() const {
  const double px = pixelSize();
  // The path's right edge, not its width, so that the space before the first letter counts too;
  // painting centres by the same edge.
  double textWidth = path_.isEmpty()
                         ? QFontMetricsF(Theme::current().font(size_, 700)).horizontalAdvance(kName)
                         : path_.boundingRect().right();
  const double textHeight = 1.15 * px;
  double width = textWidth;
  double height = textHeight;
  if (withMark_) {
    width = std::max(width, 1.85 * px);
    height += 1.85 * px + 0.35 * px;
  }
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void Wordmark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double px = pixelSize();
  double top = 0;
  if (withMark_) {
    const double mark = 1.85 * px;
    paintOrvelMark(painter, QRectF((width() - mark) / 2, 0, mark, mark));
    top = mark + 0.35 * px;
  }
  const QColor ink = color_.value_or(color(colors::text));
  // The baseline sits where a line of height 1.15 puts it.
  const double lineHeight = 1.15 * px;
  if (!path_.isEmpty()) {
    const QRectF bounds = path_.boundingRect();
    // Path y = 0 is the baseline, and 0.7 of the size stands for the letters' height. At 28 px the
    // line is 32.2 high and the baseline 25.9 below its top, which leaves 6.3 above and below the
    // letters.
    const double baseline = top + (lineHeight + px * 0.7) / 2;
    painter.translate((width() - bounds.right()) / 2, baseline);
    painter.fillPath(path_, ink);
    return;
  }
  painter.setPen(ink);
  QFont font = Theme::current().font(size_, 700);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.015 * px);
  painter.setFont(font);
  painter.drawText(QRectF(0, top, width(), lineHeight), Qt::AlignCenter, kName);
}

}  // namespace orvel::ui::theme
