#pragma once

// The viewer's platform decoders: libavcodec for H.264 and dav1d for AV1, both on the CPU here.
// Each is opened for a codec at a size and fed one access unit at a time; what it gives back
// are tightly packed NV12 pictures in shared, immutable planes.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/access_unit.hpp"
#include "media/decoder_availability.hpp"

namespace orvel::media {

inline constexpr std::string_view kPlatformDecodeTarget = "orvel_client::viewer::mf_decode";

struct Nv12Picture {
  std::shared_ptr<const Bytes> y;   // width × height
  std::shared_ptr<const Bytes> uv;  // ⌈height/2⌉ rows of 2·⌈width/2⌉ bytes, U first
  std::uint32_t width{};
  std::uint32_t height{};
};

// Tight NV12 planes from a buffer with `stride` bytes a row and the chroma from row
// `chroma_row`.
base::Result<Nv12Picture> copyNv12Picture(const std::uint8_t* source, std::size_t length,
                                          std::uint32_t stride, std::uint32_t chroma_row,
                                          std::uint32_t width, std::uint32_t height);

// Planar 4:2:0 (Y, U, V with their strides and sizes in bytes) to tight NV12. Rows that would
// be read outside their plane stay zero.
Nv12Picture i420ToNv12(const std::uint8_t* y, std::size_t y_size, std::uint32_t y_stride,
                       const std::uint8_t* u, std::size_t u_size, const std::uint8_t* v,
                       std::size_t v_size, std::uint32_t uv_stride, std::uint32_t width,
                       std::uint32_t height);

class PlatformDecoder {
 public:
  virtual ~PlatformDecoder() = default;
  // Pictures in decode order, possibly none; after an error the caller drops the decoder.
  virtual base::Result<std::vector<Nv12Picture>> feedInput(ByteView unit,
                                                           std::int64_t timestamp) = 0;
  DecoderCodec codec() const { return codec_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool onGpu() const { return false; }

 protected:
  PlatformDecoder(DecoderCodec codec, std::uint32_t width, std::uint32_t height)
      : codec_(codec), width_(width), height_(height) {}
  DecoderCodec codec_;
  std::uint32_t width_;
  std::uint32_t height_;
};

base::Result<std::unique_ptr<PlatformDecoder>> openPlatformDecoder(DecoderCodec codec,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height);

// An AV1 unit as the decoder takes it: with a temporal delimiter in front.
Bytes av1WithTemporalDelimiter(ByteView unit);

}  // namespace orvel::media
