/*
 * Converts BGRA pictures in memory to I420: a full-size luma plane, then U and V at half width and
 * half height. read_back_i420 checks the sizes, lays the three planes out in the context's buffer
 * and has bgra_to_i420 fill them two rows at a time.
 */
#include "stream/readback.hpp"

#include <string>

namespace orvel::client {
namespace {

// Integer BT.601 weights scaled by 256, with 128 added for rounding. Black gives 16 and white (220
// * 255 + 128) >> 8 = 219, plus 16 = 235, so the result always fits a byte.
inline std::uint8_t lumaOf(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// One row of luma; written so the compiler can vectorise it.
void lumaRow(const std::uint8_t* __restrict src, std::uint32_t width, std::uint8_t* __restrict y) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = src + 4 * x;
    y[x] = lumaOf(p[0], p[1], p[2]);
  }
}

// Each output sample averages a block of two by two pixels; 8 source bytes are two BGRA pixels.
void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
               std::uint32_t halfWidth, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (std::uint32_t x = 0; x < halfWidth; ++x) {
    const std::uint8_t* a = top + 8 * x;
    const std::uint8_t* c = bottom + 8 * x;
    const int b = (a[0] + a[4] + c[0] + c[4]) >> 2;
    const int g = (a[1] + a[5] + c[1] + c[5]) >> 2;
    const int r = (a[2] + a[6] + c[2] + c[6]) >> 2;
    // The sum may be negative, so 128 moves it into byte range: pure blue gives 112 + 128 = 240,
    // and any grey gives 128.
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

}  // namespace

ReadbackContext create_readback_context() {
  return {};
}

void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::uint32_t halfWidth = width / 2;
  // Rows are taken in pairs because they share a chroma row; the last row of an odd height is not
  // converted.
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    const std::uint8_t* top = src + row * src_stride;
    const std::uint8_t* bottom = top + src_stride;
    lumaRow(top, width, y + std::size_t{row} * width);
    lumaRow(bottom, width, y + std::size_t{row + 1} * width);
    chromaRow(top, bottom, halfWidth, u + std::size_t{row / 2} * halfWidth,
              v + std::size_t{row / 2} * halfWidth);
  }
}

Result<I420View> read_back_i420(ReadbackContext& context, const BgraTexture& texture,
                                std::uint32_t texture_width, std::uint32_t texture_height,
                                std::uint32_t width, std::uint32_t height) {
  if (width > texture_width || height > texture_height) {
    return Error{"read-back of " + std::to_string(width) + "x" + std::to_string(height) +
                 " from a " + std::to_string(texture_width) + "x" + std::to_string(texture_height) +
                 " texture"};
  }
  // A texture smaller than it claims to be is never read past its end.
  if (texture_width > texture.width || texture_height > texture.height ||
      texture.stride < std::size_t{texture.width} * 4 ||
      texture.pixels.size() < std::size_t{texture.stride} * texture.height) {
    return Error{"Map: the picture is smaller than its description"};
  }
  // One and a half bytes per pixel: 4x2 takes 8 bytes of luma, 2 of U and 2 of V, 12 in all.
  const std::size_t size = std::size_t{width} * height * 3 / 2;
  // The buffer is reused between calls, and 0x80 goes only into bytes that resize adds.
  context.i420.resize(size, 0x80);
  std::uint8_t* y = context.i420.data();
  std::uint8_t* u = y + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
  bgra_to_i420(texture.pixels.data(), texture.stride, width, height, y, u, v);
  // The view points into the context's buffer, so it holds only until the next read-back with that
  // context, or until the context goes away.
  return I420View{{context.i420.data(), size}, width, height};
}

}  // namespace orvel::client
