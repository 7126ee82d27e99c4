// A bare Qt Widgets window of the app's size, the yardstick of the start-up benchmark: a main
// window with a list of 200 items and a line edit. It prints "window mapped" the first time the
// window is on screen and stays until it is terminated.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QVBoxLayout>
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
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("bare"));
  auto* central = new QWidget(&window);
  auto* layout = new QVBoxLayout(central);
  auto* list = new QListWidget(central);
  for (int i = 1; i <= 200; ++i) list->addItem(QStringLiteral("item %1").arg(i));
  layout->addWidget(list);
  layout->addWidget(new QLineEdit(central));
  window.setCentralWidget(central);
  window.resize(1120, 720);
  MapWatch watch;
  window.winId();
  window.windowHandle()->installEventFilter(&watch);
  window.show();
  return app.exec();
}
