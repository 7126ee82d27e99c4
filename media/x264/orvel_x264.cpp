// The five C entry points of liborvel-x264.so over the live encoder, with its live tuning.

#include "media/x264/orvel_x264.h"

#include "media/x264/live_x264.hpp"

using orvel::media::x264::LiveEncoder;

extern "C" {

// loadX264Api calls this before it looks up the other entry points and refuses the library when
// the number differs from the one it wants.
__attribute__((visibility("default"))) int rx_build(void) {
  return ORVEL_X264_BUILD;
}

// The caller owns the handle and must give it back through rx_close. Null also covers what
// LiveEncoder::open turns down itself, such as an odd width or a rate below 1. No tuning is
// passed, so the defaults of LiveTuning apply.
__attribute__((visibility("default"))) void* rx_open(int width, int height, int fps_num,
                                                     int fps_den, int kbps, const char* preset,
                                                     int threads, int keyint, int repeat_headers) {
  return LiveEncoder::open({.width = width,
                            .height = height,
                            .fpsNum = fps_num,
                            .fpsDen = fps_den,
                            .kbps = kbps,
                            .preset = preset,
                            .threads = threads,
                            .keyint = keyint,
                            .repeatHeaders = repeat_headers != 0})
      .release();
}

// The make-up factor in force is kept: at 1.25, asking for 4000 tells x264 5000.
__attribute__((visibility("default"))) int rx_set_bitrate(void* handle, int kbps) {
  if (!handle) return -1;
  return static_cast<LiveEncoder*>(handle)->setBitrate(kbps);
}

__attribute__((visibility("default"))) int rx_encode(void* handle, const uint8_t* y,
                                                     const uint8_t* u, const uint8_t* v,
                                                     int y_stride, int uv_stride, int64_t pts,
                                                     int forceKeyframe, uint8_t** out,
                                                     int* keyframe) {
  // A null handle gives the same -1 as missing planes or short strides; -2 means x264 itself
  // failed.
  if (!handle) return -1;
  return static_cast<LiveEncoder*>(handle)->encode(y, u, v, y_stride, uv_stride, pts,
                                                   forceKeyframe != 0, out, keyframe);
}

// Deleting null does nothing, so a null handle is accepted.
__attribute__((visibility("default"))) void rx_close(void* handle) {
  delete static_cast<LiveEncoder*>(handle);
}

}  // extern "C"
