#pragma once

// Turns a BGRA picture into planar I420 with this system's fixed-point colour formula (video
// range, BT.601), into a buffer that is kept between frames.

#include <cstdint>
#include <span>
#include <vector>

#include "media/captured_frame.hpp"
#include "base/result.hpp"

namespace orvel::media {

using base::done;
using base::Error;
using base::Result;
using base::Status;

struct ReadbackContext {
  std::vector<std::uint8_t> i420;
};

// Y plane w × h bytes, then U and V planes of w/2 × h/2 bytes each.
struct I420View {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width{};
  std::uint32_t height{};
  const std::uint8_t* y() const { return bytes.data(); }
  const std::uint8_t* u() const { return y() + std::size_t{width} * height; }
  const std::uint8_t* v() const { return u() + std::size_t{width / 2} * (height / 2); }
};

ReadbackContext createReadbackContext();

// The top-left w × h of the texture (w, h even); the rest is not read.
Result<I420View> readBackI420(ReadbackContext& context, const BgraTexture& texture,
                                std::uint32_t texture_width, std::uint32_t texture_height,
                                std::uint32_t width, std::uint32_t height);

// The conversion itself, for even w and h; `src_stride` in bytes.
void bgraToI420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

}  // namespace orvel::media
