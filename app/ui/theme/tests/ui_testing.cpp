#include "app/ui/theme/tests/ui_testing.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>

namespace orvel::ui::testing {

QApplication& guiApp() {
  static QApplication* app = [] {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "orvel-ui-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

QByteArray encodedPicture(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QByteArray encodedPicture(QSize size, QColor colour, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return encodedPicture(image, format);
}

bool pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode,
              const QString& text) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers, scanCode, 0, 0, text);
  QCoreApplication::sendEvent(target, &event);
  return event.isAccepted();
}

}  // namespace orvel::ui::testing

namespace {

// The QApplication comes first: helpers of lower folders make a plain core application when
// none exists yet.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { orvel::ui::testing::guiApp(); }
};

[[maybe_unused]] const auto* const kGui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

// Font configuration and the fonts it found stay for the life of the process.
// The sanitizer runtime looks these up by name, so they stay visible although our code is hidden.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so.1\n";
}
