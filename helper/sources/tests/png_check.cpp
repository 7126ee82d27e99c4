/*
 * Turns a base64 thumbnail back into pixels for tests to inspect. decodeThumbnail decodes the
 * text, reads the PNG header and then the image as 8-bit RGB; a failure at any checked step gives
 * no result.
 */
#include "helper/sources/tests/png_check.hpp"

#include <spng.h>

#include <memory>

namespace orvel::helper::sources::testing {

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is allowed only as the third or fourth character of the last group, and nothing
      // but "=" may follow it: "AB=C" is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46 and gives the bytes 77, 97, 110. One
    // "=" leaves two bytes, two leave one.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<DecodedPng> decodeThumbnail(std::string_view base64) {
  const auto bytes = base64Decode(base64);
  if (!bytes) return std::nullopt;
  // The context reads from `bytes`, which must outlive it and does, being declared first. The
  // deleter covers the early returns.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (spng_set_png_buffer(ctx.get(), bytes->data(), bytes->size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  DecodedPng out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  // The header's own format, whatever RGB layout the pixels are decoded to below.
  out.colourType = ihdr.color_type;
  out.bitDepth = ihdr.bit_depth;
  out.interlace = ihdr.interlace_method;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0) return std::nullopt;
  out.rgb.resize(size);
  if (spng_decode_image(ctx.get(), out.rgb.data(), size, SPNG_FMT_RGB8, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace orvel::helper::sources::testing
