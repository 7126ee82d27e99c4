/*
 * Draws a fixed engine outline as a stroked path, scaled from a 24-unit grid to the widget's box.
 * The path is shared, while size and tint belong to each icon.
 */
#include "app/ui/voice/check_engine_icon.hpp"

#include <QPainter>
#include <algorithm>

namespace orvel::ui::voice {

const QPainterPath& CheckEngineIcon::path() {
  static const QPainterPath shared = [] {
    QPainterPath p;
    p.moveTo(9, 5);
    p.lineTo(13, 5);
    p.moveTo(11, 5);
    p.lineTo(11, 8);
    const QPointF outline[] = {{7, 8},   {15, 8},  {17, 10}, {17, 11}, {19, 11}, {19, 9},
                               {21, 9},  {21, 18}, {19, 18}, {19, 16}, {17, 16}, {15, 19},
                               {9, 19},  {7, 17},  {7, 15},  {5, 15},  {5, 17},  {3, 17},
                               {3, 10},  {5, 10},  {5, 12},  {7, 12}};
    p.moveTo(outline[0]);
    for (std::size_t i = 1; i < std::size(outline); ++i) p.lineTo(outline[i]);
    // Closes the body from (7, 12) back to (7, 8); the two strokes above it stay open subpaths.
    p.closeSubpath();
    return p;
  }();
  return shared;
}

CheckEngineIcon::CheckEngineIcon(double size, QColor tint, QWidget* parent)
    : QWidget(parent), size_(size), tint_(tint) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  const int side = theme::Theme::current().px(size_);
  setFixedSize(side, side);
}

QSize CheckEngineIcon::sizeHint() const {
  const int side = theme::Theme::current().px(size_);
  return {side, side};
}

void CheckEngineIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  // Centres the largest square that fits, so a box that is not square does not distort the mark.
  painter.translate((width() - side) / 2.0, (height() - side) / 2.0);
  painter.scale(side / 24.0, side / 24.0);
  // The width is in grid units and scales too: at 14 pixels it is about 1.2.
  QPen pen(tint_, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path());
}

}  // namespace orvel::ui::voice
