#pragma once

// The one theme of the app: it owns the UI scale, and every size, colour and font of the views
// comes from it. Sizes are given in logical pixels of the scaled page and turned into device
// pixels here; a scale change re-applies the generated style sheet to every open window at once
// and tells the views that keep metrics of their own.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

namespace orvel::ui::theme {

// Colours that mark a state mean the same in every view.
namespace colors {
inline constexpr QRgb accent = 0xFF34D399;     // online, unread, joined, speaking, focus ring
inline constexpr QRgb amber = 0xFFF5B942;      // away, mentions, waiting, joining
inline constexpr QRgb red = 0xFFF87171;        // do not disturb, errors, muted, leave
inline constexpr QRgb text = 0xFFC3C9D3;       // normal text
inline constexpr QRgb secondary = 0xFF8B93A1;  // secondary text
inline constexpr QRgb onPill = 0xFF0E1013;     // text on coloured pills
inline constexpr QRgb page = 0xFF0E1013;       // page and canvas
inline constexpr QRgb raised = 0xFF14171C;     // dialogs, drawer, cards
inline constexpr QRgb highlight = 0xFF232830;  // highlights
inline constexpr QRgb bannerAmber = 0xFF3A2E12;
inline constexpr QRgb white = 0xFFFFFFFF;
inline constexpr QRgb spoiler = 0xFF3A3F47;   // covered spoilers and hidden code blocks
inline constexpr QRgb codeBg = 0xFF232830;    // inline code
inline constexpr QRgb border = 0xFF343A44;    // fields and boxes
inline constexpr QRgb disabled = 0xFF5A6170;  // disabled text
}  // namespace colors

QColor color(QRgb rgb, double opacity = 1.0);
// "#34D399"
QString hex(QRgb rgb);

class Theme : public QObject {
  Q_OBJECT

 public:
  // The app's theme; views read it wherever they are.
  static Theme& current();

  double scale() const { return scale_; }
  // Snaps the scale; a change re-applies the style sheet and tells the views.
  void setScale(double scale);

  // The desktop's text scale, clamped (see clampTextScale); it sizes text only, never the
  // layout. A change re-applies the style sheet and tells the views.
  double textScale() const { return textScale_; }
  void setTextScale(double scale);

  // Logical pixels of the scaled page to device pixels.
  int px(double logical) const;
  double pxF(double logical) const { return logical * scale_; }
  // A text size in logical pixels to device pixels: the UI scale and the text scale.
  int textPx(double logical) const { return px(logical * textScale_); }

  // The system sans at `size` logical pixels, times the text scale.
  QFont font(double size, int weight = QFont::Normal) const;
  // The Lucide outline icon font at `size` logical pixels.
  QFont iconFont(double size) const;
  // A monospace font at `size` logical pixels times the text scale (code in messages).
  QFont monoFont(double size) const;

  // The whole style sheet of the app at the current scale.
  QString styleSheet() const;
  // Puts the style sheet on the application (once at start, then on every scale change).
  void apply();
  bool applied() const { return applied_; }

 signals:
  void changed();

 private:
  Theme() = default;
  double scale_ = 1.0;
  double textScale_ = 1.0;
  bool applied_ = false;
};

// The platform's text scale as it counts here: larger than 1.6 counts as 1.6; below that it
// applies unchanged; a scale that is not a positive number counts as 1.
double clampTextScale(double scale);
// The desktop's text scale: its logical dots per inch (Xft.dpi on X11) over 96, clamped.
double desktopTextScale();

}  // namespace orvel::ui::theme
