#pragma once

// One encoded picture on its way from an encoder to a peer connection (and from a peer connection
// to a decoder): the codec enum and the unit record every stage shares, so that nothing is
// translated or recomputed on the way.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvel::base {

// Values as they cross the bridge with every unit.
enum class EncodedVideoCodec : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };
enum class EncodedFrameType : std::int32_t { Key = 0, Delta = 1 };

// The RTP encoding name: "H264", "H265", "VP8", "VP9", "AV1".
std::string_view encodingName(EncodedVideoCodec codec);
// From an encoding name or a media type ("video/VP8"), any case; "HEVC" is H.265.
std::optional<EncodedVideoCodec> codecOfEncodingName(std::string_view name);

// The unit's bytes are shared, never copied, between the stages.
using UnitBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct EncodedUnit {
  UnitBytes bytes;  // H.264: Annex B; AV1: OBUs with size fields
  bool keyframe = false;
  EncodedVideoCodec codec = EncodedVideoCodec::H264;
  std::uint32_t width = 0;  // 0 when not known
  std::uint32_t height = 0;
  // When the picture was captured, on the monotonic clock (CLOCK_MONOTONIC) in microseconds.
  std::int64_t capture_us = 0;

  std::span<const std::uint8_t> view() const {
    return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>{};
  }
  std::size_t size() const { return bytes ? bytes->size() : 0; }
  EncodedFrameType frameType() const {
    return keyframe ? EncodedFrameType::Key : EncodedFrameType::Delta;
  }
};

inline UnitBytes shareBytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The monotonic clock of `capture_us`.
std::int64_t monotonicUs();

}  // namespace orvel::base
