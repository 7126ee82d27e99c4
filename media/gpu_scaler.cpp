#include "media/gpu_scaler.hpp"

#include <libyuv/scale_argb.h>

#include <new>
#include <string>

namespace orvel::media {

using base::done;
using base::Error;

namespace {

// A texture larger than this cannot be a picture of any screen.
constexpr std::uint32_t kLargestSide = 16384;

bool usableSize(std::uint32_t w, std::uint32_t h) {
  return w > 0 && h > 0 && w <= kLargestSide && h <= kLargestSide;
}

}  // namespace

base::Status GpuScaler::rebuild(std::uint32_t in_width, std::uint32_t in_height,
                                std::uint32_t out_width, std::uint32_t out_height) {
  if (!usableSize(in_width, in_height)) {
    return Error{"CreateVideoProcessorEnumerator: input size " + std::to_string(in_width) + "x" +
                 std::to_string(in_height)};
  }
  if (!usableSize(out_width, out_height)) {
    return Error{"CreateTexture2D (scaled): output size " + std::to_string(out_width) + "x" +
                 std::to_string(out_height)};
  }
  std::array<std::shared_ptr<BgraTexture>, kScalerRing> ring;
  try {
    for (auto& entry : ring) entry = BgraTexture::make(out_width, out_height);
  } catch (const std::bad_alloc&) {
    return Error{"CreateTexture2D (scaled): out of memory"};
  }
  ring_ = std::move(ring);
  inWidth_ = in_width;
  inHeight_ = in_height;
  outWidth_ = out_width;
  outHeight_ = out_height;
  ringIndex_ = 0;
  return done();
}

base::Result<CapturedFrame> GpuScaler::scaleFrame(const CapturedFrame& frame) {
  if (!frame.texture) return Error{"the scaler needs a GPU texture"};
  const BgraTexture& input = *frame.texture;
  if (input.width == outWidth_ && input.height == outHeight_) {
    return CapturedFrame{frame.texture, frame.time, input.width, input.height};
  }
  if (input.width != inWidth_ || input.height != inHeight_) {
    if (auto rebuilt = rebuild(input.width, input.height, outWidth_, outHeight_); !rebuilt) {
      return Error{rebuilt.error()};
    }
  }
  if (input.stride < std::size_t{input.width} * 4 ||
      input.pixels.size() < std::size_t{input.stride} * input.height) {
    return Error{"CreateVideoProcessorInputView: the picture is smaller than its description"};
  }
  if (ringIndex_ >= ring_.size()) return Error{"the scaler has no ring"};
  auto& entry = ring_[ringIndex_];
  ringIndex_ = (ringIndex_ + 1) % ring_.size();
  // A consumer that still holds this entry keeps its picture; the ring takes a new one.
  if (entry.use_count() > 1) entry = BgraTexture::make(outWidth_, outHeight_);
  const int rc = libyuv::ARGBScale(input.pixels.data(), static_cast<int>(input.stride),
                                   static_cast<int>(input.width), static_cast<int>(input.height),
                                   entry->pixels.data(), static_cast<int>(entry->stride),
                                   static_cast<int>(outWidth_), static_cast<int>(outHeight_),
                                   libyuv::kFilterBilinear);
  if (rc != 0) return Error{"VideoProcessorBlt: scaling failed (" + std::to_string(rc) + ")"};
  return CapturedFrame{entry, frame.time, outWidth_, outHeight_};
}

base::Status GpuScaler::setScalerOutput(std::uint32_t width, std::uint32_t height) {
  if (width == outWidth_ && height == outHeight_) return done();
  return rebuild(inWidth_, inHeight_, width, height);
}

base::Result<std::unique_ptr<GpuScaler>> createGpuScaler(std::uint32_t in_width,
                                                         std::uint32_t in_height,
                                                         std::uint32_t out_width,
                                                         std::uint32_t out_height) {
  auto scaler = std::make_unique<GpuScaler>();
  if (auto built = scaler->rebuild(in_width, in_height, out_width, out_height); !built) {
    return Error{built.error()};
  }
  return scaler;
}

}  // namespace orvel::media
