#pragma once

// The product's logo mark (a dark lightning bolt on a mint rounded square), painted by code so it
// is sharp at every size, and the wordmark: "Orvel" in the SpaceGrotesk variable font at weight
// 700, optionally with the mark above it.

#include <QColor>
#include <QPainterPath>
#include <QWidget>
#include <optional>

class QPainter;

namespace orvel::ui::theme {

// Paints the mark into `area`, stretched to it; the painter's state is left as it was.
void paintOrvelMark(QPainter& painter, const QRectF& area);

class Wordmark : public QWidget {
  Q_OBJECT

 public:
  // `size` is the font size in logical pixels; without a colour, the theme's text colour.
  Wordmark(double size, bool withMark, std::optional<QColor> color = std::nullopt,
           QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The weight axis value the name is drawn at (negative when the system sans stands in).
  double weightDrawn() const { return weight_; }
  // Whether the bundled variable font draws the name.
  bool variableFont() const { return !path_.isEmpty(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();
  double pixelSize() const;

  double size_;
  bool withMark_;
  std::optional<QColor> color_;
  QPainterPath path_;
  double weight_ = -1;
};

}  // namespace orvel::ui::theme
