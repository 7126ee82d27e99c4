/*
 * Scales BGRA pictures on the CPU into textures that are shared with whoever receives the result.
 * createGpuScaler runs rebuild, which checks both sizes and fills the ring; scaleFrame then passes
 * a picture of the output size straight through, or scales it into the next ring entry, after a
 * rebuild if the input size changed. setScalerOutput takes the same road through rebuild, so the
 * ring's textures match outWidth_ and outHeight_. There is no lock, so calls on one scaler must
 * not overlap.
 */
#include "media/gpu_scaler.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <new>
#include <string>

namespace orvel::media {

using base::done;
using base::Error;

namespace {

// A texture larger than this cannot be a picture of any screen.
constexpr std::uint32_t kLargestSide = 16384;

// The upper limit also keeps the sizes within int for the casts in scaleFrame.
bool usableSize(std::uint32_t w, std::uint32_t h) {
  return w > 0 && h > 0 && w <= kLargestSide && h <= kLargestSide;
}

}  // namespace

PlacedPicture placeKeepingShape(std::uint32_t in_width, std::uint32_t in_height,
                                std::uint32_t out_width, std::uint32_t out_height) {
  // An empty input has no shape to keep and would divide by zero below.
  if (in_width == 0 || in_height == 0) return {0, 0, out_width, out_height};
  // Wider than the output: full width, bars above and below; else full height, bars aside.
  const bool wider = std::uint64_t{in_width} * out_height >= std::uint64_t{out_width} * in_height;
  std::uint32_t width = out_width;
  std::uint32_t height = out_height;
  if (wider) {
    // Adding half the divisor rounds to nearest: 1920x1080 into 1280x1024 gives (1382400 + 960) /
    // 1920 = 720 rows. The product is 64-bit because two 32-bit sides can overflow 32 bits.
    height = static_cast<std::uint32_t>((std::uint64_t{in_height} * out_width + in_width / 2) / in_width);
  } else {
    width = static_cast<std::uint32_t>((std::uint64_t{in_width} * out_height + in_height / 2) / in_height);
  }
  // Cuts an odd width down to even, but not below 2, so a very thin picture doesn't vanish. The
  // inner min keeps the lower bound within an output only 0 or 1 wide, as std::clamp needs low <=
  // high.
  width = std::clamp<std::uint32_t>(width - width % 2, std::min<std::uint32_t>(2, out_width), out_width);
  height = std::clamp<std::uint32_t>(height - height % 2, std::min<std::uint32_t>(2, out_height), out_height);
  const std::uint32_t x = (out_width - width) / 2;
  const std::uint32_t y = (out_height - height) / 2;
  // The corner moves to an even position too: 1024 within 1366 leaves a margin of 171, which
  // becomes 170.
  return {x - x % 2, y - y % 2, width, height};
}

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
  // Filled aside from ring_, so a failed allocation leaves the textures and sizes in use
  // untouched.
  std::array<std::shared_ptr<BgraTexture>, kScalerRing> ring;
  try {
    for (auto& entry : ring) entry = BgraTexture::make(out_width, out_height);
  } catch (const std::bad_alloc&) {
    return Error{"CreateTexture2D (scaled): out of memory"};
  }
  // Textures already handed out live on through their consumers' shared pointers.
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
  // Nothing to scale: the result shares the input's texture, and the ring doesn't advance.
  if (input.width == outWidth_ && input.height == outHeight_) {
    return CapturedFrame{frame.texture, frame.time, input.width, input.height};
  }
  if (input.width != inWidth_ || input.height != inHeight_) {
    if (auto rebuilt = rebuild(input.width, input.height, outWidth_, outHeight_); !rebuilt) {
      return Error{rebuilt.error()};
    }
  }
  // Rows may be padded, so stride can exceed width * 4. libyuv gets bare pointers and checks no
  // buffer length, so it has to be checked here.
  if (input.stride < std::size_t{input.width} * 4 ||
      input.pixels.size() < std::size_t{input.stride} * input.height) {
    return Error{"CreateVideoProcessorInputView: the picture is smaller than its description"};
  }
  if (ringIndex_ >= ring_.size()) return Error{"the scaler has no ring"};
  auto& entry = ring_[ringIndex_];
  // Advances 0, 1, 2, 0 before the scaling, so a failed scale uses up its turn as well.
  ringIndex_ = (ringIndex_ + 1) % ring_.size();
  // A consumer that still holds this entry keeps its picture; the ring takes a new one.
  if (entry.use_count() > 1) entry = BgraTexture::make(outWidth_, outHeight_);
  // A new ring entry is all black, and the bars never change while the sizes stay.
  const PlacedPicture place = keepShape_
                                  ? placeKeepingShape(input.width, input.height, outWidth_, outHeight_)
                                  : PlacedPicture{0, 0, outWidth_, outHeight_};
  // First byte of the placed picture: with x = 240 and y = 0 it lies 960 bytes into the top row,
  // at 4 bytes a pixel.
  std::uint8_t* target = entry->pixels.data() + std::size_t{place.y} * entry->stride + std::size_t{place.x} * 4;
  const int rc = libyuv::ARGBScale(input.pixels.data(), static_cast<int>(input.stride),
                                   static_cast<int>(input.width), static_cast<int>(input.height),
                                   target, static_cast<int>(entry->stride),
                                   static_cast<int>(place.width), static_cast<int>(place.height),
                                   libyuv::kFilterBilinear);
  if (rc != 0) return Error{"VideoProcessorBlt: scaling failed (" + std::to_string(rc) + ")"};
  return CapturedFrame{entry, frame.time, outWidth_, outHeight_};
}

base::Status GpuScaler::setScalerOutput(std::uint32_t width, std::uint32_t height) {
  // An unchanged size keeps the ring and its position.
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
