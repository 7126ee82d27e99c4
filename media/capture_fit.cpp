/*
 * Copies BGRA rows into a texture, shrinking them first when they do not fit. fitIntoTexture asks
 * fittedSize for the covered area, copies or scales into the top-left corner, then has padTexture
 * zero the rest, so a reused texture keeps nothing of its former picture.
 */
#include "media/capture_fit.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace orvel::media {

ContentSize fittedSize(ContentSize content, ContentSize pool) {
  // An empty side gives 0 × 0, which also keeps the divisions below from dividing by zero;
  // fitIntoTexture then copies nothing and the whole texture is zeroed.
  if (content.width == 0 || content.height == 0) return {};
  if (content.width <= pool.width && content.height <= pool.height) return content;
  // The larger of the two shrink factors decides; compared as cross products to stay exact.
  const std::uint64_t byWidth = std::uint64_t{pool.width} * content.height;
  const std::uint64_t byHeight = std::uint64_t{pool.height} * content.width;
  ContentSize out;
  // 3840 × 1080 into 1920 × 1080: byWidth is 2073600 and byHeight 4147200, so the width is filled
  // and the height becomes 2073600 / 3840 = 540.
  if (byWidth <= byHeight) {
    out.width = pool.width;
    out.height = static_cast<std::uint32_t>(byWidth / content.width);
  } else {
    out.height = pool.height;
    out.width = static_cast<std::uint32_t>(byHeight / content.height);
  }
  // The divisions round down, so a very thin picture could vanish: 10000 × 1 into 100 × 100 gives
  // a height of 100 / 10000 = 0, raised to 1.
  out.width = std::max<std::uint32_t>(out.width, 1);
  out.height = std::max<std::uint32_t>(out.height, 1);
  return out;
}

void padTexture(BgraTexture& texture, ContentSize area) {
  const std::size_t rowBytes = std::size_t{texture.width} * 4;
  const std::size_t used = std::size_t{std::min(area.width, texture.width)} * 4;
  const std::uint32_t rows = std::min(area.height, texture.height);
  std::uint8_t* base = texture.pixels.data();
  if (used < rowBytes) {
    for (std::uint32_t y = 0; y < rows; ++y) {
      std::memset(base + std::size_t{y} * texture.stride + used, 0, rowBytes - used);
    }
  }
  for (std::uint32_t y = rows; y < texture.height; ++y) {
    std::memset(base + std::size_t{y} * texture.stride, 0, rowBytes);
  }
}

ContentSize fitIntoTexture(const std::uint8_t* source, std::size_t source_stride,
                           ContentSize content, BgraTexture& texture) {
  const ContentSize area = fittedSize(content, {texture.width, texture.height});
  if (area == content) {
    const std::size_t rowBytes = std::size_t{content.width} * 4;
    // Row by row, because the two strides may differ.
    for (std::uint32_t y = 0; y < content.height; ++y) {
      std::memcpy(texture.pixels.data() + std::size_t{y} * texture.stride,
                  source + std::size_t{y} * source_stride, rowBytes);
    }
  } else if (area.width > 0) {
    libyuv::ARGBScale(source, static_cast<int>(source_stride), static_cast<int>(content.width),
                      static_cast<int>(content.height), texture.pixels.data(),
                      static_cast<int>(texture.stride), static_cast<int>(area.width),
                      static_cast<int>(area.height), libyuv::kFilterBilinear);
  }
  padTexture(texture, area);
  return area;
}

}  // namespace orvel::media
