#pragma once

// A capture keeps the texture size it started with. Content that is smaller than the texture
// goes into its top-left corner with black around it; content that is larger is scaled down,
// keeping its proportions, until it fits.

#include <cstdint>

#include "media/captured_frame.hpp"

namespace orvel::media {

struct ContentSize {
  std::uint32_t width{};
  std::uint32_t height{};
  bool operator==(const ContentSize&) const = default;
};

// Where content of `content` size lands in a texture of `pool` size.
ContentSize fittedSize(ContentSize content, ContentSize pool);

// Writes BGRA rows of `content` size (`source_stride` bytes apart) into `texture` by the rule
// above and blacks out the rest. Gives the area the content covers.
ContentSize fitIntoTexture(const std::uint8_t* source, std::size_t source_stride,
                           ContentSize content, BgraTexture& texture);

// Blacks out everything of the texture right of and below `area`.
void padTexture(BgraTexture& texture, ContentSize area);

}  // namespace orvel::media
