#pragma once

// A button that shows one glyph of the icon font (or one of the style's standard icons) in a
// tint, with its tooltip as its accessible name, on a square touch target.

#include <QStyle>
#include <QToolButton>

namespace orvel::ui::theme {

class IconButton : public QToolButton {
  Q_OBJECT

 public:
  // `side` and `glyphSize` in logical pixels.
  IconButton(const QString& id, double side, double glyphSize, QWidget* parent = nullptr);

  void setGlyph(char16_t glyph, QRgb tint, const QString& tip);
  void setStandard(QStyle::StandardPixmap icon, QRgb tint, const QString& tip);
  QRgb tint() const { return tint_; }

 private:
  void restyle();
  void setTip(const QString& tip);

  double side_;
  double glyphSize_;
  QRgb tint_ = 0;
};

}  // namespace orvel::ui::theme
