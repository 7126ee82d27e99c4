#include "app/ui/theme/ui_scale.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <cmath>

#include "app/settings/app_settings.hpp"

namespace orvel::ui::theme {

std::optional<int> scaleShortcut(int key, quint32 scanCode) {
  switch (key) {
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      return 1;
    case Qt::Key_Minus:
      return -1;
    case Qt::Key_0:
      return 0;
    default:
      break;
  }
  if (scanCode == kZeroKeyScanCode) return 0;
  return std::nullopt;
}

QString scaleLabel(double scale) {
  return QString::number(std::lround(settings::snapScale(scale) * 100)) + QStringLiteral(" %");
}

QSize minWindowSize(double scale) {
  const double s = settings::snapScale(scale);
  return QSize(static_cast<int>(std::lround(720 * s)), static_cast<int>(std::lround(480 * s)));
}

std::optional<int> ScaleShortcuts::directionOf(const QKeyEvent& event) {
  const auto mods = event.modifiers();
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier)))
    return std::nullopt;
  return scaleShortcut(event.key(), event.nativeScanCode());
}

bool ScaleShortcuts::eventFilter(QObject* watched, QEvent* event) {
  // A key press reaches the filter once per receiver on its way up; the window's own copy is
  // where it is handled, and once handled it goes no further.
  if (event->type() == QEvent::ShortcutOverride) {
    if (directionOf(*static_cast<QKeyEvent*>(event))) {
      event->accept();  // the press comes to us, not to a shortcut or a text field's override
      return true;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  const auto direction = directionOf(*static_cast<QKeyEvent*>(event));
  if (!direction) return false;
  if (step_) step_(*direction);
  return true;
}

}  // namespace orvel::ui::theme
