/*
 * Shortens the text afresh at each paint, so a resize needs no stored short form.
 */
#include "app/ui/theme/elided_label.hpp"

#include <QPainter>

namespace orvel::ui::theme {

QSize ElidedLabel::minimumSizeHint() const {
  // Zero width lets a layout squeeze the label below its text's width.
  return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
  painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace orvel::ui::theme
