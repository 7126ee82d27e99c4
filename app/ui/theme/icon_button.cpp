/*
 * A flat tool button whose picture is either a character of the icon font or a tinted pixmap. Each
 * setter clears the other form, records the tint and ends in restyle, which works out sizes and
 * style sheet from the theme. The theme's changed signal runs restyle again.
 */
#include "app/ui/theme/icon_button.hpp"

#include <QPainter>

#include "app/ui/theme/fonts.hpp"
#include "app/ui/theme/theme.hpp"

namespace orvel::ui::theme {

IconButton::IconButton(const QString& id, double side, double glyphSize, QWidget* parent)
    : QToolButton(parent), side_(side), glyphSize_(glyphSize) {
  setObjectName(id);
  setProperty("kind", "icon");
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  connect(&Theme::current(), &Theme::changed, this, &IconButton::restyle);
  restyle();
}

void IconButton::setTip(const QString& tip) {
  setToolTip(tip);
  setAccessibleName(tip);
}

void IconButton::setGlyph(char16_t glyph, QRgb tint, const QString& tip) {
  tint_ = tint;
  // A tool button by default shows its icon in place of its text, so an icon left from setStandard
  // would hide the glyph.
  setIcon(QIcon());
  setText(QString(QChar(glyph)));
  setProperty("tint", hex(tint));
  setTip(tip);
  restyle();
}

void IconButton::setStandard(QStyle::StandardPixmap icon, QRgb tint, const QString& tip) {
  tint_ = tint;
  setText({});
  // The standard pictures come in the style's own colours: tinted here to match the glyphs.
  QPixmap picture = style()->standardIcon(icon).pixmap(Theme::current().px(glyphSize_));
  QPainter painter(&picture);
  // SourceIn keeps the picture's alpha and replaces its colour, so soft edges stay soft.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), color(tint));
  // Painting must be over before the pixmap is copied into the icon.
  painter.end();
  setIcon(QIcon(picture));
  setProperty("tint", hex(tint));
  setTip(tip);
  restyle();
}

void IconButton::restyle() {
  const Theme& theme = Theme::current();
  setFixedSize(theme.px(side_), theme.px(side_));
  setIconSize(QSize(theme.px(glyphSize_), theme.px(glyphSize_)));
  // A tint of 0 counts as not set and gives the normal text colour.
  setStyleSheet(QStringLiteral("QToolButton { font-family: \"%1\"; font-size: %2px; color: %3; "
                               "padding: 0; border: none; background: transparent; }"
                               "QToolButton:focus { border: %4px solid %5; border-radius: %6px; }")
                    .arg(iconFamily())
                    .arg(theme.px(glyphSize_))
                    .arg(hex(tint_ ? tint_ : colors::text))
                    .arg(theme.px(2))
                    .arg(hex(colors::accent))
                    .arg(theme.px(6)));
}

}  // namespace orvel::ui::theme
