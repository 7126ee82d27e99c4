#pragma once

// A one-line label cut with "…" to its width; text() keeps the whole text.

#include <QLabel>

namespace orvel::ui::theme {

class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // Any width will do: the text is cut to it.
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace orvel::ui::theme
