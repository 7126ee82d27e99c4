/*
 * Allocates zeroed heap textures and reads the clock for picture times.
 */
#include "media/captured_frame.hpp"

#include <ctime>

namespace orvel::media {

std::shared_ptr<BgraTexture> BgraTexture::make(std::uint32_t width, std::uint32_t height) {
  auto texture = std::make_shared<BgraTexture>();
  texture->width = width;
  texture->height = height;
  texture->stride = width * 4;
  const std::size_t size = std::size_t{texture->stride} * height;
  auto bytes = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]());
  texture->pixels = std::span<std::uint8_t>(bytes.get(), size);
  // The span owns nothing; storage keeps the array alive and still frees it as an array, though
  // its type is now void.
  texture->storage = std::move(bytes);
  return texture;
}

std::int64_t systemTime100ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // 2 s and 500 ns give 20000000 + 5 = 20000005.
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

}  // namespace orvel::media
