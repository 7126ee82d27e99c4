#pragma once

// The video encoder interface shared by the hardware, OpenH264 and x264 encoders, the rate cap
// table they all follow, and the chain that picks an encoder for a stream with its fallbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/helper_lines.hpp"
#include "media/access_unit.hpp"
#include "media/captured_frame.hpp"
#include "base/encoded_unit.hpp"
#include "base/result.hpp"

namespace orvel::media {

using base::done;
using base::Error;
using base::Result;
using base::Status;

using proto::VideoCodec;

inline constexpr std::string_view kEncodeLogTarget = "orvel_client::stream::encode";

// "H.264" or "AV1".
std::string_view codecLabel(VideoCodec codec);

struct EncodeSettings {
  std::uint32_t width{};
  std::uint32_t height{};
  std::uint32_t fps{};
  std::uint32_t bitrate{};  // bits per second
  VideoCodec codec = VideoCodec::h264;
  bool x264 = false;
};

// What an encoder gives is the one encoded-unit record that travels on to the peer connection:
// bytes, keyframe flag, codec, size and the capture time of the frame it was made from.
using base::EncodedUnit;

// The graphics adapter a hardware encoder sits on (a render node here).
struct AdapterId {
  std::uint32_t low{};
  std::int32_t high{};
  bool operator==(const AdapterId&) const = default;
};

struct EncoderInfo {
  std::string name;
  std::string vendor_id;  // "VEN_10DE" form, or "software"
  std::optional<AdapterId> adapter;
  bool takes_bgra = false;
  bool hardware = true;
  VideoCodec codec = VideoCodec::h264;
};

struct EncoderChoice {
  enum class Kind { hardware, cpu, none };
  Kind kind = Kind::none;
  std::size_t index = 0;  // into the EncoderInfo list, for hardware
  bool operator==(const EncoderChoice&) const = default;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Nothing is a normal result: the encoder held or skipped the frame.
  virtual Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) = 0;
  virtual void forceKeyframe() = 0;
  virtual Status setBitrate(std::uint32_t bits_per_second) = 0;
  virtual std::string describe() const = 0;
  virtual std::uint32_t maxFps() const = 0;
  virtual VideoCodec codec() const = 0;
  virtual bool isX264() const { return false; }
};

std::uint32_t rateCapKbps(std::uint32_t height, VideoCodec codec, std::uint32_t fps);
// The cap in bits per second, saturating at the largest u32.
std::uint32_t rateCapBps(std::uint32_t height, VideoCodec codec, std::uint32_t fps);

bool hasHardwareAv1Encoder(const std::vector<EncoderInfo>& list);
// What the chain asks the opener for, before any fallback.
EncoderChoice chooseEncoder(const std::vector<EncoderInfo>& list, AdapterId adapter,
                             VideoCodec codec);

using EncoderOpener = std::function<Result<std::unique_ptr<Encoder>>(
    EncoderChoice, const std::vector<EncoderInfo>&, const EncodeSettings&)>;

// Picks and opens an encoder: x264 when asked (no fallback), else a hardware one on the
// capture's adapter first, then any hardware one, then the CPU for H.264; AV1 falls back to
// H.264. `opener` stands in for the hardware/CPU opener in tests.
Result<std::unique_ptr<Encoder>> openEncoder(const std::vector<EncoderInfo>& list,
                                              AdapterId adapter, const EncodeSettings& settings,
                                              const EncoderOpener& opener = {});

}  // namespace orvel::media
