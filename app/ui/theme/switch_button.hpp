#pragma once

// The on/off switch every view draws the same: a pill with a knob, green while on. Disabled, it
// keeps its knob where the saved value puts it but loses its colour, so it never reads as on.

#include <QAbstractButton>

namespace orvel::ui::theme {

class SwitchButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SwitchButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace orvel::ui::theme
