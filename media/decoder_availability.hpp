#pragma once

// Which received codecs this PC can decode. The platform decoders here are libavcodec for
// H.264 and dav1d for AV1; each answer is worked out once per process and then kept.

#include <string_view>

namespace orvel::media {

inline constexpr std::string_view kDecodeAvailabilityTarget = "orvel_client::viewer::mf_decode";

enum class DecoderCodec { h264 = 0, av1 = 1 };
std::string_view decoderCodecLabel(DecoderCodec codec);

// The checks themselves, without the switches or the once-per-process cache.
bool h264PlatformDecoderOpens();
bool av1PlatformDecoderOpens();

// False when ORVEL_NO_HW_DECODE, trimmed, is "1"; then OpenH264 decodes H.264.
bool h264PlatformDecoderAvailable();
// False when ORVEL_VIEWER_NO_AV1 is present at all.
bool av1PlatformDecoderAvailable();
// The probe command's entry.
bool av1DecodeAvailable();

}  // namespace orvel::media
