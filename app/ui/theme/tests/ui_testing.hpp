#pragma once

// Offscreen view tests: the application object, controls found by object name, and key
// presses built by hand (test key clicks carry no scan code).

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QWidget>
#include <stdexcept>
#include <string>

namespace orvel::ui::testing {

// The process's QApplication on the offscreen platform, made on first use.
QApplication& guiApp();

// A picture's file bytes in `format` ("PNG", "JPEG", ...): the image as it is, or one of one colour.
QByteArray encodedPicture(const QImage& image, const char* format = "PNG");
QByteArray encodedPicture(QSize size, QColor colour, const char* format = "PNG");

// The visible-or-not child of `root` with this object name; throws when there is none.
template <class W = QWidget>
W* find(const QObject* root, const QString& name) {
  W* found = root->findChild<W*>(name);
  if (!found) throw std::runtime_error("no control named " + name.toStdString());
  return found;
}

// The child with this name that is visible on screen (the open one of a shared name).
template <class W = QWidget>
W* findShown(const QObject* root, const QString& name) {
  for (W* w : root->findChildren<W*>(name))
    if (w->isVisible()) return w;
  throw std::runtime_error("no visible control named " + name.toStdString());
}

// Sends a key press with a native scan code to `target` through the application, as the
// window system would; answers whether it was accepted by someone.
bool pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode = 0,
              const QString& text = {});

}  // namespace orvel::ui::testing
