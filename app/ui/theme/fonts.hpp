#pragma once

// The fonts bundled into the app: the "SpaceGrotesk" variable font of the wordmark and the Lucide
// outline icon font. Each loads on first use; a font that cannot be loaded is logged once and
// the system sans stands in.

#include <QPainterPath>
#include <QString>
#include <QStringList>
#include <optional>

namespace orvel::ui::theme {

// The family name the wordmark asks for; it resolves to the bundled variable font.
inline constexpr const char* kWordmarkFamily = "SpaceGrotesk";

// Font files registered with the application: the wordmark's variable font (any of its files
// will do) and the icon font. Each loads on its first use; a file that cannot be loaded is
// logged once and gives no family, so the system sans stands in.
class FontSet {
 public:
  FontSet(QStringList wordmarkFiles, QString iconFile);
  // The wordmark family resolves to the loaded variable font.
  bool wordmarkLoaded();
  bool iconsLoaded();
  // The icon font's family, or the system sans when it could not be loaded.
  QString iconFamily();

 private:
  QStringList wordmarkFiles_;
  QString iconFile_;
  std::optional<bool> wordmark_;
  std::optional<QString> icons_;  // empty: not loaded
};

// Registers the bundled fonts with the application (once); true when both loaded.
bool loadFonts();
// The family of the icon font; the system sans when it could not be loaded.
QString iconFamily();

// `text` as outlines of the variable font at its weight axis `weight` (wght), at `pixelSize`,
// with `letterSpacing` pixels after each character; the baseline at y = 0, the first glyph's
// origin at x = 0. Empty when the font could not be loaded.
QPainterPath variableTextPath(const QString& text, double pixelSize, double weight,
                              double letterSpacing);
// The weight axis value a path of `weight` was drawn at (the font clamps to its range); none
// (negative) without the font.
double variableWeightUsed(double weight);

}  // namespace orvel::ui::theme
