#pragma once

// Brings captured pictures to the stream's size before they reach the encoder. There is no GPU
// here, so the scaling runs on the CPU (libyuv, bilinear), into a ring of three output textures
// that the scaler owns. The whole input is stretched onto the whole output, unless the scaler
// keeps the shape: then the picture is centred, as large as fits, with black bars.

#include <array>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "media/captured_frame.hpp"

namespace orvel::media {

// What the encode thread holds of a scaler.
class FrameScaler {
 public:
  virtual ~FrameScaler() = default;
  virtual base::Result<CapturedFrame> scaleFrame(const CapturedFrame& frame) = 0;
  virtual base::Status setScalerOutput(std::uint32_t width, std::uint32_t height) = 0;
};

inline constexpr std::size_t kScalerRing = 3;

class GpuScaler final : public FrameScaler {
 public:
  base::Result<CapturedFrame> scaleFrame(const CapturedFrame& frame) override;
  base::Status setScalerOutput(std::uint32_t width, std::uint32_t height) override;

  std::uint32_t inputWidth() const { return inWidth_; }
  std::uint32_t inputHeight() const { return inHeight_; }
  std::uint32_t outputWidth() const { return outWidth_; }
  std::uint32_t outputHeight() const { return outHeight_; }
  std::size_t ringIndex() const { return ringIndex_; }
  void setKeepShape(bool keep) { keepShape_ = keep; }

  // Makes the processor and the ring for both sizes; on failure the old state stays.
  base::Status rebuild(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                       std::uint32_t out_height);

 private:
  std::array<std::shared_ptr<BgraTexture>, kScalerRing> ring_;
  std::uint32_t inWidth_ = 0;
  std::uint32_t inHeight_ = 0;
  std::uint32_t outWidth_ = 0;
  std::uint32_t outHeight_ = 0;
  std::size_t ringIndex_ = 0;
  bool keepShape_ = false;
};

// Where a picture of `in` size lands, kept in shape, within `out`: its size and top-left corner,
// all even, centred.
struct PlacedPicture {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PlacedPicture&) const = default;
};
PlacedPicture placeKeepingShape(std::uint32_t in_width, std::uint32_t in_height,
                                std::uint32_t out_width, std::uint32_t out_height);

base::Result<std::unique_ptr<GpuScaler>> createGpuScaler(std::uint32_t in_width,
                                                         std::uint32_t in_height,
                                                         std::uint32_t out_width,
                                                         std::uint32_t out_height);

}  // namespace orvel::media
