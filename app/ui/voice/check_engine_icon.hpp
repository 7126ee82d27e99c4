#pragma once

// The small engine-shaped warning mark beside a friend whose sound reaches the user badly.

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include "app/ui/theme/theme.hpp"

namespace orvel::ui::voice {

class CheckEngineIcon : public QWidget {
  Q_OBJECT

 public:
  // `size`: the square box in logical pixels.
  explicit CheckEngineIcon(double size = 14, QColor tint = theme::color(theme::colors::amber),
                           QWidget* parent = nullptr);
  QColor tint() const { return tint_; }
  QSize sizeHint() const override;

  // The outline on its 24 × 24 grid, built once for every icon.
  static const QPainterPath& path();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
  QColor tint_;
};

}  // namespace orvel::ui::voice
