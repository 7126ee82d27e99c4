/*
 * Turns pointer and key events into the row's tap, secondary tap and long press, and paints its
 * background and focus ring. A left press sets pressed_ and starts the hold timer; a drag ends
 * both, and the timer running out sets held_. The release then decides: it is a tap only if the
 * press still stands, was not held and ends inside the row.
 */
#include "app/ui/shell/hover_row.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::shell {

// An explicit false also wins over a build switch that is on.
bool useTouch(std::optional<bool> choice, const platform::Capabilities& caps) {
  return choice.value_or(caps.touch);
}

bool useWatchInApp(std::optional<bool> choice, const platform::Capabilities& caps) {
  return choice.value_or(caps.inAppWatch);
}

HoverRow::HoverRow(bool touch, platform::Clock* clock, QWidget* parent)
    : QWidget(parent), touch_(touch), clock_(clock) {
  setCursor(Qt::PointingHandCursor);
  // Focus comes by Tab and not by click, so clicking a row does not bring up the focus ring.
  setFocusPolicy(Qt::TabFocus);
  // Moves then arrive only while a button is down, which is all the drag check needs.
  setMouseTracking(false);
  if (touch_) setMinimumHeight(theme::Theme::current().px(kTouchHeight));
}

void HoverRow::setTouch(bool touch) {
  if (touch == touch_) return;
  touch_ = touch;
  setMinimumHeight(touch_ ? theme::Theme::current().px(kTouchHeight) : 0);
}

void HoverRow::setFill(QColor fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

QColor HoverRow::background() const {
  if (!hovered_) return fill_;
  // White at 13/255 over the fill.
  const QColor light = theme::color(theme::colors::white, 13.0 / 255.0);
  // Transparent is stored as black with zero alpha; blending with it would darken the light, so
  // the plain light is returned.
  if (fill_.alpha() == 0) return light;
  const double a = light.alphaF();
  // Each colour channel moves towards white by the light's alpha: 100 of 255 becomes 100 * 242/255
  // + 13, about 108. An opaque fill stays opaque.
  return QColor::fromRgbF(static_cast<float>(fill_.redF() * (1 - a) + a),
                          static_cast<float>(fill_.greenF() * (1 - a) + a),
                          static_cast<float>(fill_.blueF() * (1 - a) + a),
                          static_cast<float>(fill_.alphaF() + a * (1 - fill_.alphaF())));
}

void HoverRow::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  update();
}

void HoverRow::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  setHovered(true);
}

void HoverRow::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHovered(false);
  hold_.cancel();
}

void HoverRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    // An ignored press would pass to the parent, and the release that triggers the secondary tap
    // would follow it there.
    event->accept();
    return;
  }
  pressed_ = true;
  held_ = false;
  pressedAt_ = event->globalPosition().toPoint();
  if (clock_ && onLongPress) {
    hold_ = clock_->start(kLongPress, [this] {
      // Set before the callback, so the release that follows is not taken for a tap as well.
      held_ = true;
      const QPoint at = pressedAt_;
      if (onLongPress) onLongPress(at);
    });
  }
  event->accept();
}

void HoverRow::mouseMoveEvent(QMouseEvent* event) {
  // A drag is no press: the finger or pointer moved away.
  if (pressed_ && (event->globalPosition().toPoint() - pressedAt_).manhattanLength() >
                      theme::Theme::current().px(18)) {
    pressed_ = false;
    hold_.cancel();
  }
  event->accept();
}

void HoverRow::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->globalPosition().toPoint();
  if (event->button() == Qt::RightButton) {
    event->accept();
    if (onSecondaryTap) onSecondaryTap(at);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  event->accept();
  hold_.cancel();
  // Worked out before the flags are reset, and onTap runs last, so the callback finds the gesture
  // finished.
  const bool tap = pressed_ && !held_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  held_ = false;
  if (tap && onTap) onTap();
}

void HoverRow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (onTap) onTap();
      event->accept();
      return;
    case Qt::Key_Menu:
      // The keyboard has no pointer position, so the left edge at half height is used: (0, 24) in
      // a row 48 high.
      if (onSecondaryTap) onSecondaryTap(mapToGlobal(QPoint(0, height() / 2)));
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void HoverRow::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void HoverRow::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

void HoverRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(backgroundRect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = theme::Theme::current().pxF(6);
  const QColor bg = background();
  if (bg.alpha() > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(bg);
    painter.drawRoundedRect(area, radius, radius);
  }
  if (hasFocus()) {
    // The keyboard focus ring.
    painter.setPen(QPen(theme::color(theme::colors::accent), theme::Theme::current().pxF(2)));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so insetting by half its unscaled width of 2 keeps the ring
    // within the background's edge.
    painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius, radius);
  }
}

}  // namespace orvel::ui::shell
