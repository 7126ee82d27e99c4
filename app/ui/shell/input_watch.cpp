/*
 * Sorts the events it is handed by type: keys, buttons, the wheel and button-free moves count as
 * input, while hiding and showing count for one object alone, the window given at construction.
 */
#include "app/ui/shell/input_watch.hpp"

#include <QEvent>
#include <QMouseEvent>

#include "app/controller/app_controller.hpp"

namespace orvel::ui::shell {

bool InputWatch::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
      controller_.noteInput();
      break;
    case QEvent::MouseMove:
      // Hover counts; a drag with a button held does not.
      if (static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) controller_.noteInput();
      break;
    case QEvent::Hide:
    case QEvent::Show:
      // Child widgets and popups hide and show too, so the source is checked.
      if (watched == &window_) controller_.offScreen(event->type() == QEvent::Hide);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace orvel::ui::shell
