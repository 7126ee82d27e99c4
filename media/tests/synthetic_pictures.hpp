#pragma once

// Moving BGRA test pictures: a gradient with a box that travels, so every frame differs; and a
// fine-grained texture that pans by three pixels a picture, as a game's camera does.

#include <cstdint>
#include <memory>

#include "media/captured_frame.hpp"

namespace orvel::media::testing {

inline std::shared_ptr<BgraTexture> syntheticPicture(std::uint32_t width, std::uint32_t height,
                                                      int index) {
  auto texture = BgraTexture::make(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool box = x >= static_cast<std::uint32_t>(index * 8) % width &&
                       x < static_cast<std::uint32_t>(index * 8) % width + 64 && y >= 100 &&
                       y < 164;
      row[4 * x + 0] = static_cast<std::uint8_t>(box ? 30 : x + index);
      row[4 * x + 1] = static_cast<std::uint8_t>(box ? 200 : y);
      row[4 * x + 2] = static_cast<std::uint8_t>(box ? 60 : x ^ y);
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

inline std::shared_ptr<BgraTexture> panningPicture(std::uint32_t width, std::uint32_t height,
                                                   int index) {
  auto texture = BgraTexture::make(width, height);
  const std::uint32_t shift = static_cast<std::uint32_t>(index) * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Coarse blobs with grain on top, the same world wherever the window looks at it.
      const std::uint32_t wx = x + shift;
      std::uint32_t h = (wx / 16) * 374761393u + (y / 16) * 668265263u;
      h = (h ^ (h >> 13)) * 1274126177u;
      std::uint32_t g = wx * 2246822519u + y * 3266489917u;
      g = (g ^ (g >> 15)) * 2654435761u;
      const int v = static_cast<int>((h >> 24) & 0xBF) + static_cast<int>((g >> 26) & 0x3F);
      row[4 * x + 0] = static_cast<std::uint8_t>(v);
      row[4 * x + 1] = static_cast<std::uint8_t>((v + static_cast<int>(y)) & 0xFF);
      row[4 * x + 2] = static_cast<std::uint8_t>(255 - v);
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

}  // namespace orvel::media::testing
