// A bare Qt Widgets window of the app's size, the yardstick of the start-up benchmark: it prints
// "window mapped" the first time the window is on screen and stays until it is terminated.

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

class MapWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !mapped_) {
      if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed()) {
        mapped_ = true;
        std::fputs("window mapped\n", stdout);
        std::fflush(stdout);
      }
    }
    return false;
  }

 private:
  bool mapped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare"));
  window.resize(1120, 720);
  MapWatch watch;
  window.winId();
  window.windowHandle()->installEventFilter(&watch);
  window.show();
  return app.exec();
}
