/*
 * Turns a three-quarter arc around the widget's centre. Showing the widget starts a timer, each
 * tick advances the angle and asks for a repaint, and hiding it stops the timer, so a hidden
 * spinner causes no wake-ups.
 */
#include "app/ui/theme/spinner.hpp"

#include <QPainter>
#include <QTimerEvent>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

Spinner::Spinner(double size, double stroke, QWidget* parent)
    : QWidget(parent), size_(size), stroke_(stroke) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&Theme::current(), &Theme::changed, this, [this] { updateGeometry(); });
}

QSize Spinner::sizeHint() const {
  const int side = Theme::current().px(size_);
  return QSize(side, side);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double stroke = Theme::current().pxF(stroke_);
  const double side = std::min(width(), height());
  QPen pen(color(colors::accent), stroke);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // The pen straddles the arc's line, so the box is inset by half a stroke to keep the outer edge
  // inside the widget.
  const QRectF box((width() - side) / 2 + stroke / 2, (height() - side) / 2 + stroke / 2,
                   side - stroke, side - stroke);
  // Qt counts arcs in sixteenths of a degree, counter-clockwise, hence the minus for a clockwise
  // turn.
  painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != turn_.timerId()) return QWidget::timerEvent(event);
  // 12 degrees every 33 ms is 30 ticks, about one second, per turn.
  angle_ = (angle_ + 12) % 360;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  turn_.start(33, this);
}

void Spinner::hideEvent(QHideEvent*) {
  turn_.stop();
}

}  // namespace orvel::ui::theme
