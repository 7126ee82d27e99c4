#pragma once

// A small progress spinner: an arc in the accent colour that turns while it is shown.

#include <QBasicTimer>
#include <QWidget>

namespace orvel::ui::theme {

class Spinner : public QWidget {
 public:
  // `size` and `stroke` in logical pixels.
  Spinner(double size, double stroke, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double size_;
  double stroke_;
  int angle_ = 0;
  QBasicTimer turn_;  // purely visual
};

}  // namespace orvel::ui::theme
