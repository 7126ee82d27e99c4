/*
 * Computes each pixel from its coordinates and the index alone, so the same size and index give
 * the same picture again.
 */
#pragma once

// Moving BGRA test pictures: a gradient with a box that travels, so every frame differs.

#include <cstdint>
#include <memory>

#include "helper/media/captured_frame.hpp"

namespace orvel::helper::media::testing {

inline std::shared_ptr<BgraTexture> syntheticPicture(std::uint32_t width, std::uint32_t height,
                                                      int index) {
  auto texture = BgraTexture::make(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = texture->pixels.data() + std::size_t{y} * texture->stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      // The box is 64 pixels square and moves 8 columns per index, wrapping at the width. At width
      // 640, index 10 covers columns 80 to 143, and index 80 is back at 0.
      const bool box = x >= static_cast<std::uint32_t>(index * 8) % width &&
                       x < static_cast<std::uint32_t>(index * 8) % width + 64 && y >= 100 &&
                       y < 164;
      // The cast wraps at 256, so the gradient repeats across wide pictures.
      row[4 * x + 0] = static_cast<std::uint8_t>(box ? 30 : x + index);
      row[4 * x + 1] = static_cast<std::uint8_t>(box ? 200 : y);
      row[4 * x + 2] = static_cast<std::uint8_t>(box ? 60 : x ^ y);
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

}  // namespace orvel::helper::media::testing
