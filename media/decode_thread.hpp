#pragma once

// The viewer's decode thread: received access units become pictures in the latest-picture slot
// that the viewer window reads at its own pace. H.264 goes to the platform decoder (libavcodec)
// or, by choice or after repeated failures, to OpenH264; AV1 goes to the platform decoder
// (dav1d) only, reopened when the stream's size changes and given up when it cannot be opened
// or keeps failing. The watch session hears of pictures, of keyframes needed and of AV1 being
// unusable through an event channel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "media/access_unit.hpp"
#include "media/platform_decoder.hpp"

namespace orvel::media {

inline constexpr std::string_view kDecodeLogTarget = "orvel_client::viewer::decode";

struct ReceivedUnit {
  std::chrono::steady_clock::time_point received_at;
  std::shared_ptr<const Bytes> data;
  std::uint32_t rtp_timestamp{};
  bool av1 = false;
  bool keyframe = false;
  std::uint32_t extra{};  // carried along, not read here
};

struct Nv12Pixels {
  std::shared_ptr<const Bytes> y;
  std::shared_ptr<const Bytes> uv;
};
struct RgbaPixels {
  std::shared_ptr<const Bytes> rgba;
};
using FramePixels = std::variant<Nv12Pixels, RgbaPixels>;

struct DecodedFrame {
  FramePixels pixels;
  std::uint64_t generation{};
  std::uint32_t width{};
  std::uint32_t height{};
};

// The latest picture; the decode thread replaces it, the window reads it, nobody empties it.
struct PictureSlot {
  std::mutex mutex;
  std::shared_ptr<const DecodedFrame> picture;
};

void publishPicture(PictureSlot& slot, std::shared_ptr<const DecodedFrame> picture);
std::shared_ptr<const DecodedFrame> sharedSlotGet(PictureSlot& slot);

struct PictureEvent {
  bool av1{};
  bool software{};
  std::uint32_t width{};
  std::uint32_t height{};
};
struct NeedKeyframe {};
struct Av1Unusable {};
using DecodeEvent = std::variant<PictureEvent, NeedKeyframe, Av1Unusable>;

struct DecodeThreadOptions {
  bool openh264_chosen = false;  // the viewer asked for CPU decoding
  // Whether the platform decodes H.264; the process-wide answer unless a test says otherwise.
  std::function<bool()> h264_platform_available;
  // Opens a platform decoder; tests put failing ones in its place.
  std::function<base::Result<std::unique_ptr<PlatformDecoder>>(DecoderCodec, std::uint32_t,
                                                                std::uint32_t)>
      open_decoder;
};

// Runs until the unit channel has ended; then drops its decoders, its event sender and its
// share of the slot.
void decodeThread(base::Receiver<ReceivedUnit> units, std::shared_ptr<PictureSlot> slot,
                  base::Sender<DecodeEvent> events, DecodeThreadOptions options = {});

// The same on a thread named "orvel-video-dec".
base::Result<std::thread> startDecodeThread(base::Receiver<ReceivedUnit> units,
                                            std::shared_ptr<PictureSlot> slot,
                                            base::Sender<DecodeEvent> events,
                                            DecodeThreadOptions options = {});

}  // namespace orvel::media
