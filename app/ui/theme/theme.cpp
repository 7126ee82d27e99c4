/*
 * Turns logical sizes and the palette into fonts, device pixels and the application's generated
 * style sheet. Both scales live in one shared Theme object: each setter normalises its input,
 * drops a value equal to the stored one, and otherwise reinstalls the sheet before emitting
 * changed(). Until apply() has run once, the setters just store and signal, so a scale can be set
 * before the first sheet is built.
 */
#include "app/ui/theme/theme.hpp"

#include <QApplication>
#include <QScreen>
#include <cmath>

#include "app/settings/app_settings.hpp"
#include "app/ui/theme/fonts.hpp"

namespace orvel::ui::theme {

// The alpha byte inside rgb is replaced by opacity, so color(colors::accent, 0.10) is a faint tint
// although the constant itself is opaque. Opacity runs from 0 to 1.
QColor color(QRgb rgb, double opacity) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Drops the alpha byte: 0xFF34D399 and 0x0034D399 give the same string.
QString hex(QRgb rgb) {
  return QColor::fromRgb(rgb).name(QColor::HexRgb).toUpper();
}

// Built on the first call and never deleted, so no QObject is torn down by a static destructor
// after the application object is gone.
Theme& Theme::current() {
  static Theme* theme = new Theme;  // lives as long as the process, like the application
  return *theme;
}

void Theme::setScale(double scale) {
  const double snapped = settings::snapScale(scale);
  // Compared after snapping: an input that lands on the current step causes neither a restyle nor
  // a signal.
  if (snapped == scale_) return;
  scale_ = snapped;
  // scale_ is stored first because styleSheet() reads it through px(), and slots on changed() run
  // with the new sheet already installed.
  if (applied_) apply();
  emit changed();
}

void Theme::setTextScale(double scale) {
  const double clamped = clampTextScale(scale);
  // With 1.6 stored, a request for 2.0 clamps to 1.6 and ends here.
  if (clamped == textScale_) return;
  textScale_ = clamped;
  if (applied_) apply();
  emit changed();
}

double clampTextScale(double scale) {
  // Infinity ends up as 1 here, not as 1.6, and NaN needs the isfinite test because it would pass
  // a comparison with 0.
  if (!std::isfinite(scale) || scale <= 0) return 1.0;
  return std::min(scale, 1.6);
}

double desktopTextScale() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // 120 dots per inch give 1.25; 192 give 2.0, which clamps to 1.6. Without a primary screen the
  // scale is 1.
  return clampTextScale(screen ? screen->logicalDotsPerInch() / 96.0 : 1.0);
}

int Theme::px(double logical) const {
  // Rounds to the nearest pixel, halves away from zero: at scale 1.25, 10 becomes 12.5 and then
  // 13. Small sizes can round to 0, hence the floor of 1 in the font methods.
  return static_cast<int>(std::lround(logical * scale_));
}

QFont Theme::font(double size, int weight) const {
  QFont f = QApplication::font();
  // Qt rejects a pixel size of zero or less.
  f.setPixelSize(std::max(1, textPx(size)));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QFont Theme::iconFont(double size) const {
  QFont f(iconFamily());
  // px(), not textPx(): icons follow the UI scale and ignore the text scale.
  f.setPixelSize(std::max(1, px(size)));
  // Keeps Qt from borrowing a glyph from another family when the icon font lacks it.
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

QFont Theme::monoFont(double size) const {
  QFont f;
  f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("Menlo"),
                 QStringLiteral("Roboto Mono"), QStringLiteral("DejaVu Sans Mono"),
                 QStringLiteral("monospace")});
  // Guides Qt's choice when none of the listed families is installed.
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(std::max(1, textPx(size)));
  return f;
}

QString Theme::styleSheet() const {
  // One place for the look; every size goes through the scale.
  const auto p = [this](double logical) { return QString::number(px(logical)) + "px"; };
  // For font sizes; boxes use p. At UI scale 1.25 and text scale 1.2, tp(14) is 21px while p(8) is
  // 10px.
  const auto tp = [this](double logical) { return QString::number(textPx(logical)) + "px"; };
  const QString accent = hex(colors::accent);
  const QString text = hex(colors::text);
  const QString secondary = hex(colors::secondary);
  const QString page = hex(colors::page);
  const QString raised = hex(colors::raised);
  const QString red = hex(colors::red);
  // Between rules of equal specificity the later one wins, so the order of these lines matters.
  QString s;
  s += "QWidget { color: " + text + "; font-size: " + tp(14) + "; }\n";
  s += "QWidget[surface=\"page\"] { background: " + page + "; }\n";
  s += "QWidget[surface=\"raised\"] { background: " + raised + "; }\n";
  s += "QFrame[role=\"divider\"] { background: rgba(255,255,255,31); border: none; }\n";
  s += "QLabel { background: transparent; }\n";
  s += "QLabel[role=\"secondary\"] { color: " + secondary + "; }\n";
  s += "QLabel[role=\"error\"] { color: " + red + "; }\n";
  s += "QLabel[role=\"small\"] { font-size: " + tp(12) + "; }\n";
  s += "QLineEdit { background: " + raised + "; border: 1px solid #343A44; border-radius: " + p(8) +
       "; padding: " + p(8) + " " + p(10) + "; selection-background-color: " + accent +
       "; selection-color: " + page + "; lineedit-password-character: 8226; }\n";
  s += "QLineEdit:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s += "QToolTip { background: " + raised + "; color: " + text + "; border: 1px solid #343A44; }\n";
  // Buttons: no border at rest, the green ring when focused by the keyboard.
  s += "QPushButton, QToolButton { background: transparent; border: " + p(2) +
       " solid transparent; border-radius: " + p(8) + "; padding: " + p(6) + " " + p(12) + "; }\n";
  s += "QPushButton:hover, QToolButton:hover { background: rgba(255,255,255,13); }\n";
  s += "QPushButton:focus, QToolButton:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s += "QPushButton:disabled { color: #5A6170; }\n";
  s += "QPushButton[kind=\"filled\"] { background: " + accent + "; color: " + page +
       "; font-weight: 600; }\n";
  // The button itself is filled with the accent, so an accent ring would not show on it.
  s += "QPushButton[kind=\"filled\"]:focus { border: " + p(2) + " solid #C3F5E1; }\n";
  s += "QPushButton[kind=\"filled\"]:disabled { background: #2A6F57; color: " + page + "; }\n";
  s += "QPushButton[kind=\"outlined\"] { border: 1px solid #4A5160; }\n";
  // An attribute selector weighs as much as :focus, so the outlined rule above would otherwise
  // hide the general focus ring.
  s += "QPushButton[kind=\"outlined\"]:focus { border: " + p(2) + " solid " + accent + "; }\n";
  s +=
      "QPushButton[kind=\"link\"] { color: " + accent + "; padding: " + p(4) + " " + p(6) + "; }\n";
  s += "QPushButton[kind=\"link\"]:disabled { color: #2A6F57; }\n";
  s += "QToolButton[kind=\"icon\"] { padding: 0; }\n";
  // Slim dark scroll bars without arrow buttons, in every scrolling view.
  s += "QScrollBar:vertical { background: transparent; width: " + p(10) + "; margin: 0; }\n";
  s += "QScrollBar:horizontal { background: transparent; height: " + p(10) + "; margin: 0; }\n";
  // At scale 1 the margins leave 8 of the bar's 10 pixels, so a radius of 4 rounds the ends fully.
  // The minimum length keeps the handle easy to grab in long content.
  s += "QScrollBar::handle:vertical { background: #343A44; border-radius: " + p(4) +
       "; min-height: " + p(32) + "; margin: " + p(1) + "; }\n";
  s += "QScrollBar::handle:horizontal { background: #343A44; border-radius: " + p(4) +
       "; min-width: " + p(32) + "; margin: " + p(1) + "; }\n";
  s += "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n";
  s += "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n";
  s += "QScrollArea { background: transparent; border: none; }\n";
  // Matches the viewport and the content widget inside it, so the surface behind the scroll area
  // shows through.
  s += "QScrollArea > QWidget > QWidget { background: transparent; }\n";
  return s;
}

void Theme::apply() {
  applied_ = true;
  // The cast gives null when there is no application or one without widgets; the flag is still
  // set, so the next scale change tries again.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
    app->setStyleSheet(styleSheet());
}

}  // namespace orvel::ui::theme
