#pragma once

// The codec formats the bridge's encoders and decoders are asked for, the result codes they
// answer with, and the per-sender encoder backend carried as a format parameter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoded_unit.hpp"

namespace orvel::rtc::bridge {

// The video codec result codes of the engine's encoder and decoder interfaces.
inline constexpr int kCodecOk = 0;
inline constexpr int kCodecOkRequestKeyframe = 4;
inline constexpr int kCodecError = -1;
inline constexpr int kCodecErrParameter = -4;
inline constexpr int kCodecUninitialized = -7;

struct SdpVideoFormat {
  std::string name;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> scalability_modes;
  bool operator==(const SdpVideoFormat&) const = default;
};

// By the exact name: "H264", "H265" or "HEVC", "VP8", "VP9", "AV1"; anything else is a generic
// format (none).
std::optional<base::EncodedVideoCodec> codecOfFormat(const SdpVideoFormat& format);

enum class VideoEncoderBackend : std::int32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  Videotoolbox = 5,
  Preencoded = 6,
};

inline constexpr std::string_view kEncoderBackendParameter = "x-livekit-video-encoder-backend";

// "auto" ... "preencoded"; every value above 5 is "preencoded".
std::string_view backendName(VideoEncoderBackend backend);
// The parameter's value, exact and case-sensitive; "auto", another value or none: none.
std::optional<VideoEncoderBackend> backendOfFormat(const SdpVideoFormat& format);
SdpVideoFormat formatWithBackend(SdpVideoFormat format, VideoEncoderBackend backend);
SdpVideoFormat formatWithoutBackend(SdpVideoFormat format);
// Equal ignoring case, or both "H265"/"HEVC".
bool sameCodecName(std::string_view a, std::string_view b);

}  // namespace orvel::rtc::bridge
