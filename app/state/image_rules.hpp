#pragma once

// What may be sent as a picture, and how big a picture is drawn: the type test by the first
// bytes, the limits of one message, and the tile size in a message row.

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/pending_image.hpp"

namespace orvel::state {

inline constexpr std::int64_t kMaxImageBytes = 8388608;  // 8 MiB; one byte more is refused
inline constexpr std::size_t kMaxPendingImages = 10;

inline constexpr const char* kTooLarge = "Image is larger than 8 MB.";
inline constexpr const char* kWrongType = "Only PNG, JPEG, GIF and WebP images can be sent.";
inline constexpr const char* kTooMany = "At most 10 images per message.";

// A picture as a picker, the clipboard or a drop delivered it. A too-large one carries no bytes.
struct PickedImage {
  std::string name;
  QByteArray bytes;
  bool tooLarge = false;
};

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; none otherwise.
std::optional<std::string> imageType(const QByteArray& bytes);

struct Admitted {
  std::vector<PendingImage> added;
  std::optional<std::string> refusal;  // the first one of the batch
};

// Checks a batch against the limits: each picture's size and type (the server's upload types
// when it lists any), and room for at most 10 pending. Pictures after a refused one still go in
// when they pass.
Admitted admitImages(std::size_t pendingNow, const std::vector<PickedImage>& picked,
                     const std::vector<std::string>& uploadTypes);

// The name of a pasted picture: "pasted-image." and png, jpg, gif, or webp for anything else.
std::string pastedName(const std::optional<std::string>& type);

// Logical size of a picture's tile: at most 360 wide (or the room there is) and 320 high, never
// enlarged; 240 by 160 when the size is not known.
struct TileSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const TileSize&, const TileSize&) = default;
};
TileSize tileSize(std::int64_t width, std::int64_t height, std::optional<double> room);

}  // namespace orvel::state
