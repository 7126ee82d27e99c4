/*
 * Decides which picked pictures join a message, from their leading bytes and the limits on size
 * and number, and works out names for pasted pictures and tile sizes for drawn ones. The functions
 * keep no state; the caller passes in how many pictures are already pending.
 */
#include "app/state/image_rules.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::state {

namespace {

// The length is tested first, so that short data is never read past its end.
bool startsAt(const QByteArray& bytes, qsizetype at, const char* sig, qsizetype n) {
  return bytes.size() >= at + n && std::memcmp(bytes.constData() + at, sig, n) == 0;
}

}  // namespace

std::optional<std::string> imageType(const QByteArray& bytes) {
  if (startsAt(bytes, 0, "\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (startsAt(bytes, 0, "\xff\xd8\xff", 3)) return "image/jpeg";
  if (startsAt(bytes, 0, "GIF87a", 6) || startsAt(bytes, 0, "GIF89a", 6)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, and are skipped.
  if (startsAt(bytes, 0, "RIFF", 4) && startsAt(bytes, 8, "WEBP", 4)) return "image/webp";
  return std::nullopt;
}

Admitted admitImages(std::size_t pendingNow, const std::vector<PickedImage>& picked,
                     const std::vector<std::string>& uploadTypes) {
  Admitted out;
  const auto refuse = [&](std::string text) {
    // Later refusals don't overwrite the first.
    if (!out.refusal) out.refusal = std::move(text);
  };
  for (const auto& image : picked) {
    // Must precede the type test: such a picture has no bytes and would be refused for its type
    // instead.
    if (image.tooLarge) {
      refuse(kTooLarge);
      continue;
    }
    const auto type = imageType(image.bytes);
    if (!type || (!uploadTypes.empty() &&
                  std::find(uploadTypes.begin(), uploadTypes.end(), *type) == uploadTypes.end())) {
      refuse(kWrongType);
      continue;
    }
    if (image.bytes.size() > kMaxImageBytes) {
      refuse(kTooLarge);
      continue;
    }
    // Only admitted pictures take up room: with 8 pending and four good ones picked, two go in.
    if (pendingNow + out.added.size() >= kMaxPendingImages) {
      refuse(kTooMany);
      continue;
    }
    out.added.push_back(PendingImage{image.name, image.bytes, *type});
  }
  return out;
}

std::string pastedName(const std::optional<std::string>& type) {
  std::string ext = "webp";
  if (type == "image/png") ext = "png";
  if (type == "image/jpeg") ext = "jpg";
  if (type == "image/gif") ext = "gif";
  return "pasted-image." + ext;
}

TileSize tileSize(std::int64_t width, std::int64_t height, std::optional<double> room) {
  const double limit = room ? std::min(*room, 360.0) : 360.0;
  double w = 240;
  double h = 160;
  if (width >= 1 && height >= 1) {
    w = static_cast<double>(width);
    h = static_cast<double>(height);
  }
  // 1000 by 500 without a given room: min(0.36, 0.64, 1) gives 360 by 180.
  const double s = std::min({limit / w, 320.0 / h, 1.0});
  // A very flat picture keeps at least one unit: 10000 by 10 becomes 360 by 1.
  return {std::max(w * s, 1.0), std::max(h * s, 1.0)};
}

}  // namespace orvel::state
