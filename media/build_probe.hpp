#pragma once

// The answer of `orvel-stream probe`, gathered from the media library's own checks. Never
// fails: a failed check only narrows the answer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/helper_lines.hpp"
#include "media/encoder.hpp"

namespace orvel::media {

inline constexpr std::string_view kProbeLogTarget = "orvel_stream::probe";

// The checks the probe asks; tests put their own in place.
struct ProbeChecks {
  std::function<Result<std::vector<EncoderInfo>>()> encoders;
  std::function<bool()> av1_decode;
  std::function<std::string()> x264_path;
  std::function<bool(const std::string&)> x264;

  static ProbeChecks system();
};

proto::Probe buildProbe(const ProbeChecks& checks = ProbeChecks::system());

}  // namespace orvel::media
