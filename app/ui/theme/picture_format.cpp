/*
 * Takes the codec name from the detected image type and ties a reader to it.
 */
#include "app/ui/theme/picture_format.hpp"

#include <QImageReader>

#include "app/state/image_rules.hpp"

namespace orvel::ui::theme {

QByteArray pictureFormat(const QByteArray& bytes) {
  const auto type = state::imageType(bytes);  // "image/png", ...
  // "image/png" gives "png": the part after the slash.
  return type ? QByteArray::fromStdString(type->substr(type->find('/') + 1)) : QByteArray();
}

void readAsNamed(QImageReader& reader, const QByteArray& bytes) {
  const QByteArray format = pictureFormat(bytes);
  if (format.isEmpty()) return;
  reader.setFormat(format);
  // With detection left on, the reader could still turn to other codecs.
  reader.setAutoDetectImageFormat(false);
}

}  // namespace orvel::ui::theme
