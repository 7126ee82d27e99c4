/*
 * Asks the checks for encoders, AV1 decoding and x264, and folds the answers into one probe, with
 * H.264 listed both ways whatever they say.
 */
#include "media/build_probe.hpp"

#include "base/log.hpp"
#include "media/hw_encoder.hpp"
#include "media/x264_encoder.hpp"
#include "media/decoder_availability.hpp"

namespace orvel::media {

// Binds the real checks; buildProbe calls them through the struct alone, so replacing a member
// replaces that check.
ProbeChecks ProbeChecks::system() {
  return {.encoders = vaapiEncoders,
          .av1_decode = av1DecodeAvailable,
          .x264_path = x264LibraryPath,
          .x264 = x264Available};
}

proto::Probe buildProbe(const ProbeChecks& checks) {
  std::vector<EncoderInfo> list;
  if (auto found = checks.encoders()) {
    list = found.take();
  } else {
    // The list stays empty after this, so the AV1 encoder is left out while H.264 is still added
    // below.
    base::logEvent(base::LogLevel::warn, kProbeLogTarget,
              "no Media Foundation encoders; H.264 on the CPU only", {{"error", found.error()}});
  }
  for (const auto& info : list) {
    base::logEvent(base::LogLevel::info, kProbeLogTarget, "encoder",
              {{"name", info.name},
               {"codec", std::string(codecLabel(info.codec))},
               {"hardware", info.hardware},
               {"bgra", info.takes_bgra}});
  }
  proto::Probe probe;
  probe.encoders.push_back(VideoCodec::h264);
  if (hasHardwareAv1Encoder(list)) probe.encoders.push_back(VideoCodec::av1);
  probe.decoders.push_back(VideoCodec::h264);
  if (checks.av1_decode()) probe.decoders.push_back(VideoCodec::av1);
  probe.x264 = checks.x264(checks.x264_path());
  return probe;
}

}  // namespace orvel::media
