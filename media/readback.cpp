/*
 * Converts the top-left part of a BGRA picture into one tightly packed I420 buffer, two rows at a
 * time. readBackI420 checks the sizes, resizes the buffer kept in the context and works out the
 * plane pointers; bgraToI420 then passes each pair of rows to lumaRow twice and to chromaRow once.
 * Both row functions do whole groups of pixels with SSE2 and the remainder in scalar code, with
 * the same integer arithmetic, so a pixel's result does not depend on its column. The returned
 * view points into the context's buffer, so the next call on that context invalidates it.
 */
#include "media/readback.hpp"

#include <emmintrin.h>

#include <cstring>
#include <string>

namespace orvel::media {
namespace {

// The weights add up to 220 and 128 rounds the shift, so the result stays within 16 to 235 and the
// cast loses nothing. White gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235; black gives 16.
inline std::uint8_t lumaOf(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// [a0 + a1, a2 + a3, b0 + b1, b2 + b3] of two vectors of four 32-bit sums.
inline __m128i addPairs(__m128i a, __m128i b) {
  // SSE2 has no 32-bit integer shuffle that takes lanes from two registers, so the float one is
  // borrowed. The casts only relabel the bits; no float arithmetic touches the sums.
  const __m128 fa = _mm_castsi128_ps(a);
  const __m128 fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Four luma values (as 32-bit lanes) of the four BGRA pixels in `p`.
inline __m128i luma4(__m128i p) {
  const __m128i zero = _mm_setzero_si128();
  // The order follows the bytes in memory, B, G, R, A, with alpha weighted 0. The multiply-add
  // leaves 25b + 129g and 66r in neighbouring lanes, which addPairs then joins into one sum for
  // each pixel.
  const __m128i coefficients = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(p, zero), coefficients);
  const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(p, zero), coefficients);
  const __m128i sum = _mm_add_epi32(addPairs(low, high), _mm_set1_epi32(128));
  return _mm_add_epi32(_mm_srli_epi32(sum, 8), _mm_set1_epi32(16));
}

void lumaRow(const std::uint8_t* src, std::uint32_t width, std::uint8_t* y) {
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i a = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x)));
    const __m128i b = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16)));
    // Both packs saturate, but luma lies within 16 to 235, so they only narrow. The store writes
    // exactly eight bytes and so stays inside the row.
    const __m128i words = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(words, words));
  }
  // Takes the last width % 8 pixels, since another 32-byte load could run past the row.
  for (; x < width; ++x) {
    const std::uint8_t* p = src + 4 * x;
    y[x] = lumaOf(p[0], p[1], p[2]);
  }
}

// B, G, R, A of one 2 x 2 block (lanes 0 to 3, 16 bits), from two pixels of each row.
inline __m128i blockAverage(__m128i top, __m128i bottom) {
  // Four bytes add up to at most 1020, so 16-bit lanes suffice. The byte shift lays the right
  // pixel's sums over the left one's; only the low four lanes then hold a full block. The division
  // cuts down, as in chromaRow's scalar loop: 1 + 1 + 1 + 0 gives 0.
  const __m128i sum = _mm_add_epi16(top, bottom);
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_srli_si128(sum, 8)), 2);
}

// U or V of four blocks given as [block0 | block1] and [block2 | block3].
inline __m128i chroma4(__m128i blocks01, __m128i blocks23, __m128i coefficients) {
  const __m128i sum =
      addPairs(_mm_madd_epi16(blocks01, coefficients), _mm_madd_epi16(blocks23, coefficients));
  // The shift must be arithmetic because the weighted sum can be negative. Pure blue in V gives
  // (-18 * 255 + 128) >> 8 = -18, plus 128 = 110.
  return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8),
                       _mm_set1_epi32(128));
}

void chromaRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t halfWidth,
               std::uint8_t* u, std::uint8_t* v) {
  const __m128i zero = _mm_setzero_si128();
  // Each set of weights adds up to zero, so a grey block gives exactly 128 in both planes. The
  // extremes are 16 and 240, which fit a byte.
  const __m128i uCoefficients = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i vCoefficients = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  std::uint32_t x = 0;
  for (; x + 4 <= halfWidth; x += 4) {
    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8 * x));
    const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8 * x + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 8 * x));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 8 * x + 16));
    const __m128i block0 = blockAverage(_mm_unpacklo_epi8(t0, zero), _mm_unpacklo_epi8(b0, zero));
    const __m128i block1 = blockAverage(_mm_unpackhi_epi8(t0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i block2 = blockAverage(_mm_unpacklo_epi8(t1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i block3 = blockAverage(_mm_unpackhi_epi8(t1, zero), _mm_unpackhi_epi8(b1, zero));
    // Keeps the low half of each average and drops the upper lanes, which hold no complete block.
    const __m128i blocks01 = _mm_unpacklo_epi64(block0, block1);
    const __m128i blocks23 = _mm_unpacklo_epi64(block2, block3);
    const __m128i uWords = _mm_packs_epi32(chroma4(blocks01, blocks23, uCoefficients), zero);
    const __m128i vWords = _mm_packs_epi32(chroma4(blocks01, blocks23, vCoefficients), zero);
    const int uBytes = _mm_cvtsi128_si32(_mm_packus_epi16(uWords, zero));
    const int vBytes = _mm_cvtsi128_si32(_mm_packus_epi16(vWords, zero));
    // Copies exactly four bytes, with no alignment demand on the chroma planes.
    std::memcpy(u + x, &uBytes, 4);
    std::memcpy(v + x, &vBytes, 4);
  }
  for (; x < halfWidth; ++x) {
    const std::uint8_t* a = top + 8 * x;
    const std::uint8_t* c = bottom + 8 * x;
    const int b = (a[0] + a[4] + c[0] + c[4]) >> 2;
    const int g = (a[1] + a[5] + c[1] + c[5]) >> 2;
    const int r = (a[2] + a[6] + c[2] + c[6]) >> 2;
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

}  // namespace

ReadbackContext createReadbackContext() {
  return {};
}

void bgraToI420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::uint32_t halfWidth = width / 2;
  for (std::uint32_t row = 0; row + 1 < height; row += 2) {
    // The source advances by its stride, while the output planes have no padding. Rows 4 and 5
    // fill luma rows 4 and 5 and share chroma row 2.
    const std::uint8_t* top = src + row * src_stride;
    const std::uint8_t* bottom = top + src_stride;
    lumaRow(top, width, y + std::size_t{row} * width);
    lumaRow(bottom, width, y + std::size_t{row + 1} * width);
    chromaRow(top, bottom, halfWidth, u + std::size_t{row / 2} * halfWidth,
              v + std::size_t{row / 2} * halfWidth);
  }
}

Result<I420View> readBackI420(ReadbackContext& context, const BgraTexture& texture,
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
  // One luma byte for each pixel plus two quarter-size planes: 1920 x 1080 needs 2073600 + 2 *
  // 518400 = 3110400 bytes.
  const std::size_t size = std::size_t{width} * height * 3 / 2;
  // Only bytes added by growth get 0x80; the others keep the previous frame until the conversion
  // overwrites them. A frame of the same size needs no new allocation. The plane pointers must be
  // taken after this call, as growth can move the storage.
  context.i420.resize(size, 0x80);
  std::uint8_t* y = context.i420.data();
  std::uint8_t* u = y + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
  bgraToI420(texture.pixels.data(), texture.stride, width, height, y, u, v);
  return I420View{{context.i420.data(), size}, width, height};
}

}  // namespace orvel::media
