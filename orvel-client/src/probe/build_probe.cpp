/*
 * Answers which video codecs this machine can encode and decode. The checks come in as functions,
 * so a caller can replace the system's own ones, and the encoder list they yield is logged before
 * it is judged.
 */
#include "probe/build_probe.hpp"

#include "log/client_log.hpp"
#include "stream/hw_encoder.hpp"
#include "stream/x264_encoder.hpp"
#include "viewer/decoder_availability.hpp"

namespace orvel::client {

ProbeChecks ProbeChecks::system() {
  return {.encoders = mf_encoders,
          .av1_decode = av1_decode_available,
          .x264_path = x264_dll_path,
          .x264 = x264_available};
}

proto::Probe build_probe(const ProbeChecks& checks) {
  std::vector<EncoderInfo> list;
  if (auto found = checks.encoders()) {
    // A failed listing is only a warning: the list stays empty, and the probe still offers H.264.
    list = found.take();
  } else {
    log_event(LogLevel::warn, kProbeLogTarget,
              "no Media Foundation encoders; H.264 on the CPU only", {{"error", found.error()}});
  }
  for (const auto& info : list) {
    log_event(LogLevel::info, kProbeLogTarget, "encoder",
              {{"name", info.name},
               {"codec", std::string(codec_label(info.codec))},
               {"hardware", info.hardware},
               {"bgra", info.takes_bgra}});
  }
  proto::Probe probe;
  // H.264 is reported unconditionally and first; AV1 follows only when a check finds it.
  probe.encoders.push_back(VideoCodec::h264);
  if (has_hardware_av1_encoder(list)) probe.encoders.push_back(VideoCodec::av1);
  probe.decoders.push_back(VideoCodec::h264);
  if (checks.av1_decode()) probe.decoders.push_back(VideoCodec::av1);
  probe.x264 = checks.x264(checks.x264_path());
  return probe;
}

}  // namespace orvel::client
