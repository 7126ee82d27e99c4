/*
 * Maps the codec enum to and from its encoding name and reads the clock that capture times use.
 * For the five enumerators, the lookup by name undoes the lookup by value.
 */
#include "base/encoded_unit.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace orvel::base {

std::string_view encodingName(EncodedVideoCodec codec) {
  switch (codec) {
    case EncodedVideoCodec::H264:
      return "H264";
    case EncodedVideoCodec::H265:
      return "H265";
    case EncodedVideoCodec::VP8:
      return "VP8";
    case EncodedVideoCodec::VP9:
      return "VP9";
    case EncodedVideoCodec::AV1:
      return "AV1";
  }
  // Reached only by a value that is no enumerator, such as a cast integer.
  return "H264";
}

std::optional<EncodedVideoCodec> codecOfEncodingName(std::string_view name) {
  if (const auto slash = name.find('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  std::string upper(name);
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "H264") return EncodedVideoCodec::H264;
  if (upper == "H265" || upper == "HEVC") return EncodedVideoCodec::H265;
  if (upper == "VP8") return EncodedVideoCodec::VP8;
  if (upper == "VP9") return EncodedVideoCodec::VP9;
  if (upper == "AV1") return EncodedVideoCodec::AV1;
  return std::nullopt;
}

std::int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, rounded down: 2 s and 3,999 ns give 2,000,003.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace orvel::base
