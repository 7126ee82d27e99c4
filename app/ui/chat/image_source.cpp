/*
 * Gets images from a file dialog or the clipboard as encoded bytes ready for sending. Picked files
 * go through readPicked(), which applies the size limit, and typed clipboard data goes through
 * sendableImage(), which turns unrecognised formats into PNG where it can. Neither coroutine
 * suspends: the dialog blocks until it is closed.
 */
#include "app/ui/chat/image_source.hpp"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <stdexcept>

namespace orvel::ui::chat {

QCoro::Task<std::vector<state::PickedImage>> SystemImageSource::pickImages(QWidget* parent) {
  const QStringList files = QFileDialog::getOpenFileNames(
      parent, QString(), QString(), QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)"));
  std::vector<QString> paths(files.begin(), files.end());
  // A cancelled dialog gives an empty list and so an empty result. An exception from readPicked()
  // passes on to whoever awaits this.
  co_return readPicked(paths);
}

QCoro::Task<std::optional<QByteArray>> SystemImageSource::pasteImage() {
  try {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) co_return std::nullopt;
    // Bytes of a known type as they are (a GIF keeps its animation).
    for (const char* type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
      const QByteArray bytes = data->data(QString::fromLatin1(type));
      if (!bytes.isEmpty()) co_return sendableImage(bytes);
    }
    // Reached when the clipboard has no encoded bytes of the types above, only a decoded image,
    // which is then encoded as PNG.
    if (!data->hasImage()) co_return std::nullopt;
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull()) co_return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) co_return std::nullopt;
    co_return png;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Returns a reference to the pointer itself, so assigning to it replaces the source for all later
// callers.
std::shared_ptr<ImageSource>& imageSource() {
  static std::shared_ptr<ImageSource> source = std::make_shared<SystemImageSource>();
  return source;
}

// Gives one entry per path, in order. A file over the limit keeps its name but has no bytes, while
// one that cannot be opened throws and ends the whole batch.
std::vector<state::PickedImage> readPicked(const std::vector<QString>& paths) {
  std::vector<state::PickedImage> out;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    state::PickedImage image;
    image.name = info.fileName().toStdString();
    // Checked before opening, so an oversized file is never loaded.
    if (info.size() > state::kMaxImageBytes) {
      image.tooLarge = true;
    } else {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString());
      // Read no more than the limit allows, in case the file grew since it was measured.
      image.bytes = file.read(state::kMaxImageBytes + 1);
      // The one extra byte tells the cases apart: a file of exactly the limit passes, and one byte
      // more marks it too large.
      if (image.bytes.size() > state::kMaxImageBytes) {
        image.bytes.clear();
        image.tooLarge = true;
      }
    }
    out.push_back(std::move(image));
  }
  return out;
}

// Recognised types come back untouched. Anything else is decoded and its first frame written as
// PNG; if either step fails, the original bytes are returned.
QByteArray sendableImage(const QByteArray& bytes) {
  if (state::imageType(bytes)) return bytes;
  QBuffer in;
  in.setData(bytes);
  in.open(QIODevice::ReadOnly);
  QImageReader reader(&in);
  const QImage first = reader.read();
  if (first.isNull()) return bytes;
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  QImageWriter writer(&out, "PNG");
  if (!writer.write(first) || png.isEmpty()) return bytes;
  return png;
}

}  // namespace orvel::ui::chat
