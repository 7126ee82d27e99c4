#pragma once

// Reads a thumbnail back: Base64, then PNG.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvel::helper::sources::testing {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colourType = 0;
  std::uint8_t bitDepth = 0;
  std::uint8_t interlace = 0;
  std::vector<std::uint8_t> rgb;  // three bytes a pixel

  std::vector<std::uint8_t> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// None when the text is not padded standard Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// None when the text is not Base64 of a PNG.
std::optional<DecodedPng> decodeThumbnail(std::string_view base64);

}  // namespace orvel::helper::sources::testing
