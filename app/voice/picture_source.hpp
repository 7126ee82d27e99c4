#pragma once

// What a view draws a received video from: the newest decoded picture and a signal for each new
// one. The decoder behind it lives in the media library, so a view that only draws never links it.

#include <QObject>
#include <cstdint>
#include <memory>

namespace orvel::voice {

// One decoded picture; the pixels live as long as `hold`.
struct Picture {
  std::shared_ptr<const void> hold;
  const std::uint8_t* bgrx = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  explicit operator bool() const { return bgrx != nullptr; }
};

class PictureSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual Picture picture() const = 0;
  // Pictures decoded so far.
  virtual std::uint64_t pictures() const = 0;

 signals:
  // From the decoder's thread, after each new picture.
  void pictureArrived();
};

}  // namespace orvel::voice
