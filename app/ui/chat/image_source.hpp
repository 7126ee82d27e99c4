#pragma once

// Where pictures to send come from: the desktop's file dialog and the clipboard. `imageSource`
// is a hook that tests replace; it holds the system source.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#ifndef Q_MOC_RUN
#include "app/state/image_rules.hpp"
#endif

class QWidget;

namespace orvel::ui::chat {

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The files chosen in the open dialog (several may be); empty when cancelled. Failures reach
  // the caller.
  virtual QCoro::Task<std::vector<state::PickedImage>> pickImages(QWidget* parent) = 0;
  // The clipboard's picture in a sendable form, or none (no picture, an empty one, any failure).
  virtual QCoro::Task<std::optional<QByteArray>> pasteImage() = 0;
};

class SystemImageSource : public ImageSource {
 public:
  QCoro::Task<std::vector<state::PickedImage>> pickImages(QWidget* parent) override;
  QCoro::Task<std::optional<QByteArray>> pasteImage() override;
};

std::shared_ptr<ImageSource>& imageSource();

// Reads chosen files: up to 8388608 bytes a file is read whole, a larger one is only marked too
// large. Read failures reach the caller.
std::vector<state::PickedImage> readPicked(const std::vector<QString>& paths);

// Bytes of one of the four known types as they are; anything else decoded and written as PNG
// (its first frame); the bytes that came in when that cannot be done.
QByteArray sendableImage(const QByteArray& bytes);

}  // namespace orvel::ui::chat
