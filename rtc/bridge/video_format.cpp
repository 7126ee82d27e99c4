/*
 * Converts between codec formats, codec ids and encoder backend names. Turning a format into a
 * codec needs the exact spelling, while comparing two names ignores case; both take HEVC as
 * another name for H265. The backend choice travels as one string entry in a format's parameters,
 * which is written, read back and erased under the same key. One function holds the backend
 * spellings, so writing and reading cannot drift apart.
 */
#include "rtc/bridge/video_format.hpp"

#include <algorithm>
#include <cctype>

namespace orvel::rtc::bridge {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower on a negative char is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isH265Name(std::string_view n) { return equalNoCase(n, "H265") || equalNoCase(n, "HEVC"); }

}  // namespace

std::optional<base::EncodedVideoCodec> codecOfFormat(const SdpVideoFormat& format) {
  const auto& n = format.name;
  if (n == "HEVC") return base::EncodedVideoCodec::H265;
  // Exact names only: the base reader takes any case.
  const auto codec = base::codecOfEncodingName(n);
  // A spelling the reader accepts in another case fails here, because the codec's own name differs
  // from it.
  if (codec && base::encodingName(*codec) == n) return codec;
  return std::nullopt;
}

std::string_view backendName(VideoEncoderBackend backend) {
  switch (backend) {
    case VideoEncoderBackend::Auto: return "auto";
    case VideoEncoderBackend::Software: return "software";
    case VideoEncoderBackend::Hardware: return "hardware";
    case VideoEncoderBackend::Nvenc: return "nvenc";
    case VideoEncoderBackend::Vaapi: return "vaapi";
    case VideoEncoderBackend::Videotoolbox: return "videotoolbox";
    default: return "preencoded";
  }
}

std::optional<VideoEncoderBackend> backendOfFormat(const SdpVideoFormat& format) {
  auto it = format.parameters.find(std::string(kEncoderBackendParameter));
  if (it == format.parameters.end()) return std::nullopt;
  // Starting at 1 leaves Auto out, so a stored "auto" reads as none, just like a missing
  // parameter.
  for (int v = 1; v <= 6; ++v) {
    const auto b = static_cast<VideoEncoderBackend>(v);
    if (it->second == backendName(b)) return b;
  }
  return std::nullopt;
}

SdpVideoFormat formatWithBackend(SdpVideoFormat format, VideoEncoderBackend backend) {
  format.parameters[std::string(kEncoderBackendParameter)] = std::string(backendName(backend));
  return format;
}

SdpVideoFormat formatWithoutBackend(SdpVideoFormat format) {
  format.parameters.erase(std::string(kEncoderBackendParameter));
  return format;
}

bool sameCodecName(std::string_view a, std::string_view b) {
  return equalNoCase(a, b) || (isH265Name(a) && isH265Name(b));
}

}  // namespace orvel::rtc::bridge
