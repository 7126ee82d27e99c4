/*
 * Tells which video codecs this machine can decode, by opening a decoder for each and closing it
 * again without decoding a frame. Each answer is found on the first call and kept for the life of
 * the process, and an environment variable can turn it off beforehand.
 */
#include "viewer/decoder_availability.hpp"

#include <dav1d/dav1d.h>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "log/client_log.hpp"
#include "stream/env_switch.hpp"

namespace orvel::client {

std::string_view decoder_codec_label(DecoderCodec codec) {
  return codec == DecoderCodec::av1 ? "AV1" : "H.264";
}

bool h264_platform_decoder_opens() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return false;
  context->width = 1920;
  context->height = 1080;
  context->framerate = AVRational{60, 1};
  // avcodec_open2 returns a negative code on failure; the context is ours either way and is freed
  // before returning.
  const bool opened = avcodec_open2(context, codec, nullptr) == 0;
  avcodec_free_context(&context);
  return opened;
}

bool av1_platform_decoder_opens() {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 1;
  Dav1dContext* context = nullptr;
  if (dav1d_open(&context, &settings) != 0 || !context) return false;
  dav1d_close(&context);
  return true;
}

bool h264_mf_available() {
  // call_once makes concurrent first callers wait for the probe, so none reads `available` too
  // early. The early return in the lambda counts as done: the answer stays false even if the
  // variable is unset later.
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    if (env_switch_trimmed("ORVEL_NO_HW_DECODE")) {
      log_event(LogLevel::info, kDecodeAvailabilityTarget,
                "ORVEL_NO_HW_DECODE is set; openh264 decodes H.264");
      return;
    }
    available = h264_platform_decoder_opens();
    log_event(LogLevel::info, kDecodeAvailabilityTarget, "H.264 Media Foundation decoder",
              {{"available", available}});
  });
  return available;
}

bool av1_mf_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    if (env_present("ORVEL_VIEWER_NO_AV1")) {
      log_event(LogLevel::info, kDecodeAvailabilityTarget,
                "AV1 failed in an earlier viewer; this one takes H.264 only");
      return;
    }
    available = av1_platform_decoder_opens();
    log_event(LogLevel::info, kDecodeAvailabilityTarget, "AV1 decoder", {{"available", available}});
  });
  return available;
}

bool av1_decode_available() {
  return av1_mf_available();
}

}  // namespace orvel::client
