/*
 * Allocates zeroed picture memory with tightly packed rows and reads the monotonic clock for
 * picture times.
 */
#include "stream/captured_frame.hpp"

#include <ctime>

namespace orvel::client {

std::shared_ptr<BgraTexture> BgraTexture::make(std::uint32_t width, std::uint32_t height) {
  auto texture = std::make_shared<BgraTexture>();
  texture->width = width;
  texture->height = height;
  texture->stride = width * 4;
  // The size is widened before multiplying, so stride times height cannot overflow 32 bits.
  texture->pixels.assign(std::size_t{texture->stride} * height, 0);
  return texture;
}

std::int64_t system_time_100ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // For example, 2 s and 500 ns give 20,000,005.
  return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

}  // namespace orvel::client
