#include "app/ui/theme/picture_reader.hpp"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/ui/theme/picture_format.hpp"

namespace orvel::ui::theme {

namespace {

// The size that holds at most `pixels`, keeping the aspect.
QSize withinPixels(QSize size, qint64 pixels) {
  const double area = static_cast<double>(size.width()) * size.height();
  if (area <= static_cast<double>(pixels)) return size;
  const double s = std::sqrt(static_cast<double>(pixels) / area);
  return QSize(std::max(1, static_cast<int>(size.width() * s)),
               std::max(1, static_cast<int>(size.height() * s)));
}

// Decodes at the size `want` gives for the file's own size, and at most `pixels` in all.
QImage read(const QByteArray& bytes, const std::function<QSize(QSize)>& want, qint64 pixels) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  readAsNamed(reader, bytes);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid()) {
    const QSize wanted = withinPixels(want(size), pixels);
    if (wanted != size) reader.setScaledSize(wanted);
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  // A reader that could not tell the size beforehand still keeps to the bounds.
  const QSize bounded = withinPixels(want(image.size()), pixels);
  if (bounded != image.size())
    image = image.scaled(bounded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

QImage readPicture(const QByteArray& bytes, int width, qint64 pixels) {
  return read(
      bytes,
      [width](QSize size) {
        if (size.width() <= width) return size;
        return QSize(width, std::max(1, size.height() * width / size.width()));
      },
      pixels);
}

QImage readCovering(const QByteArray& bytes, int side) {
  side = std::max(1, side);
  return read(
      bytes,
      [side](QSize size) {
        if (size.width() <= side || size.height() <= side) return size;
        return size.scaled(side, side, Qt::KeepAspectRatioByExpanding);
      },
      static_cast<qint64>(side) * side * 16);
}

}  // namespace orvel::ui::theme
