/*
 * Paints a checkable button as a track and knob, working everything out from the checked, enabled
 * and focus state at each repaint; the base class does the toggling. The checked state alone
 * places the knob, while the accent colour needs both checked and enabled.
 */
#include "app/ui/theme/switch_button.hpp"

#include <QPainter>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&Theme::current(), &Theme::changed, this, [this] { updateGeometry(); });
}

QSize SwitchButton::sizeHint() const {
  const Theme& theme = Theme::current();
  return QSize(theme.px(40), theme.px(24));
}

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const Theme& theme = Theme::current();
  const QRectF track =
      QRectF(rect()).adjusted(theme.pxF(2), theme.pxF(3), -theme.pxF(2), -theme.pxF(3));
  const bool lit = isChecked() && isEnabled();
  if (!isEnabled()) painter.setOpacity(0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(lit ? color(colors::accent) : QColor(0x3A, 0x40, 0x4B));
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // At scale 1 the track spans x 2 to 38 and is 18 high, so the knob is 14 wide and starts at 4
  // when off, at 22 when on.
  const double knob = track.height() - theme.pxF(4);
  const double x = isChecked() ? track.right() - theme.pxF(2) - knob : track.left() + theme.pxF(2);
  painter.setBrush(lit ? QColor(Qt::white) : color(colors::text));
  painter.drawEllipse(QRectF(x, track.top() + theme.pxF(2), knob, knob));
  if (hasFocus()) {
    // Undoes the half opacity of the disabled look, which would otherwise fade the ring.
    painter.setOpacity(1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color(colors::accent), theme.pxF(1.5)));
    // Inset by half of the 1.5 pen, so at scale 1 the ring's outer edge meets the widget's edge
    // unclipped.
    const QRectF ring = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

}  // namespace orvel::ui::theme
