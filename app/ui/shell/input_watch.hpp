#pragma once

// Tells the controller of the user's key and pointer input and of the main window hiding and
// showing, for the idle source fed by the app's own input. It only listens: every event goes
// on to its receiver.

#include <QObject>

namespace orvel::controller {
class AppController;
}  // namespace orvel::controller

namespace orvel::ui::shell {

class InputWatch : public QObject {
 public:
  InputWatch(controller::AppController& controller, QObject& window, QObject* parent = nullptr)
      : QObject(parent), controller_(controller), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  controller::AppController& controller_;
  QObject& window_;
};

}  // namespace orvel::ui::shell
