#pragma once

#include <QImage>

#include "app/voice/picture_source.hpp"

namespace orvel::ui::voice {

// The picture as an image that shares its pixels (and keeps them) for as long as it lives.
inline QImage imageOf(const orvel::voice::Picture& picture) {
  if (!picture) return {};
  // BGRx in memory is Qt's RGB32 on this little-endian machine.
  auto* hold = new std::shared_ptr<const void>(picture.hold);
  return QImage(
      picture.bgrx, picture.width, picture.height, picture.stride, QImage::Format_RGB32,
      [](void* data) { delete static_cast<std::shared_ptr<const void>*>(data); }, hold);
}

}  // namespace orvel::ui::voice
