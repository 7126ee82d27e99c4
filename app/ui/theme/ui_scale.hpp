#pragma once

// The UI-scale rules the views share: which keys step the scale, the label of a scale and the
// window's minimum size at a scale; and the window-wide scale keys.

#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

class QKeyEvent;

namespace orvel::ui::theme {

// X11 key code of the main row's 0 key, whatever character the layout gives it.
inline constexpr quint32 kZeroKeyScanCode = 19;

// +1 for "=", "+" and the keypad's plus; -1 for "-" and the keypad's minus; 0 for "0", the
// keypad's 0 and the main row's physical 0 key; none for every other key. Only the 0 has the
// physical fallback: plus and minus go by their character alone.
std::optional<int> scaleShortcut(int key, quint32 scanCode);

// "105 %"
QString scaleLabel(double scale);

// 720 × 480 times the snapped scale, rounded.
QSize minWindowSize(double scale);

// Ctrl with plus, minus or 0, and neither Alt nor Meta (Shift may be held): presses and
// repeats step the scale and are handled; everything else passes untouched. Installed on the
// application, so the keys work everywhere in the window, text fields included.
class ScaleShortcuts : public QObject {
 public:
  explicit ScaleShortcuts(std::function<void(int direction)> step, QObject* parent = nullptr)
      : QObject(parent), step_(std::move(step)) {}

  // The direction a key press asks for, or none.
  static std::optional<int> directionOf(const QKeyEvent& event);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(int)> step_;
};

}  // namespace orvel::ui::theme
