/*
 * Finds out whether the H.264 and AV1 decoders work by opening one and closing it at once, without
 * decoding anything. The public checks wrap these trials in a cache that first looks at an
 * environment switch, so each trial runs at most once per process and a switch changed later has
 * no effect.
 */
#include "media/decoder_availability.hpp"

#include <dav1d/dav1d.h>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/log.hpp"
#include "base/env_switch.hpp"

namespace orvel::media {

std::string_view decoderCodecLabel(DecoderCodec codec) {
  return codec == DecoderCodec::av1 ? "AV1" : "H.264";
}

bool h264PlatformDecoderOpens() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return false;
  context->width = 1920;
  context->height = 1080;
  context->framerate = AVRational{60, 1};
  // Finding the codec is not enough: it may be registered and still refuse to open. The context is
  // freed either way.
  const bool opened = avcodec_open2(context, codec, nullptr) == 0;
  avcodec_free_context(&context);
  return opened;
}

bool av1PlatformDecoderOpens() {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // One thread is plenty for a context that is closed again straight away.
  settings.n_threads = 1;
  Dav1dContext* context = nullptr;
  if (dav1d_open(&context, &settings) != 0 || !context) return false;
  dav1d_close(&context);
  return true;
}

namespace {

// One cached answer: worked out on the first call, with its switch read then.
struct Availability {
  std::once_flag once;
  bool available = false;

  bool get(bool (*switchedOff)(), std::string_view offMessage, bool (*opens)(),
           std::string_view message) {
    // Callers arriving together wait here until the first has the answer, so none reads
    // `available` half-way. When switched off it keeps its initial false.
    std::call_once(once, [&] {
      if (switchedOff()) {
        base::logEvent(base::LogLevel::info, kDecodeAvailabilityTarget, offMessage);
        return;
      }
      available = opens();
      base::logEvent(base::LogLevel::info, kDecodeAvailabilityTarget, message, {{"available", available}});
    });
    return available;
  }
};

}  // namespace

bool h264PlatformDecoderAvailable() {
  static Availability h264;
  return h264.get([] { return base::envSwitchTrimmed("ORVEL_NO_HW_DECODE"); },
                  "ORVEL_NO_HW_DECODE is set; openh264 decodes H.264", h264PlatformDecoderOpens,
                  "H.264 Media Foundation decoder");
}

bool av1PlatformDecoderAvailable() {
  static Availability av1;
  return av1.get([] { return base::envPresent("ORVEL_VIEWER_NO_AV1"); },
                 "AV1 failed in an earlier viewer; this one takes H.264 only",
                 av1PlatformDecoderOpens, "AV1 decoder");
}

bool av1DecodeAvailable() {
  return av1PlatformDecoderAvailable();
}

}  // namespace orvel::media
