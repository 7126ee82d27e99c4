// Live-streaming H.264 with x264: no B-frames and no look-ahead (tune "zerolatency"), average
// bitrate with a one-second VBV at that rate, Annex-B output.

#include "helper/x264/orvel_x264.h"

#include <cstring>
#include <new>

extern "C" {
#include <x264.h>
}

namespace {

// One open encoder with the parameters it last accepted, from which the next bitrate change
// starts. The size is kept to check the strides given to rx_encode.
struct Handle {
  x264_t* encoder = nullptr;
  x264_param_t param{};
  int width = 0;
  int height = 0;
};

// The rate is in kbit/s and the buffer in kbit, so equal numbers make one second: at 6000, a 6000
// kbit buffer fills in 1 s.
void setRate(x264_param_t& param, int kbps) {
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kbps;
  param.rc.i_vbv_max_bitrate = kbps;
  param.rc.i_vbv_buffer_size = kbps;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rx_build(void) {
  return ORVEL_X264_BUILD;
}

// Returns null on bad arguments or when x264 refuses, with the handle freed on each failing path;
// otherwise the caller owns the handle until rx_close. Sides must be even because I420 halves the
// chroma both ways: 1920x1080 has 960x540 chroma planes.
__attribute__((visibility("default"))) void* rx_open(int width, int height, int fps_num,
                                                     int fps_den, int kbps, const char* preset,
                                                     int threads, int keyint, int repeat_headers) {
  if (width < 2 || height < 2 || (width & 1) || (height & 1) || fps_num < 1 || fps_den < 1 ||
      kbps < 1 || !preset || threads < 0 || keyint < 1) {
    return nullptr;
  }
  auto* handle = new (std::nothrow) Handle;
  if (!handle) return nullptr;
  x264_param_t& p = handle->param;
  // An empty preset means x264's defaults.
  if (x264_param_default_preset(&p, preset[0] ? preset : nullptr, "zerolatency") < 0) {
    delete handle;
    return nullptr;
  }
  // These follow the preset call because that call first resets the whole structure to defaults.
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps_num);
  p.i_fps_den = static_cast<uint32_t>(fps_den);
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;  // picture times are 100 ns units
  // Rate control goes by the frame rate above, not by the picture times.
  p.b_vfr_input = 0;
  // 0 lets x264 choose the number of threads.
  p.i_threads = threads;
  p.i_keyint_max = keyint;
  // When set, SPS and PPS go out with each keyframe, so a decoder can start there without having
  // seen the stream's beginning.
  p.b_repeat_headers = repeat_headers ? 1 : 0;
  p.b_annexb = 1;
  p.b_aud = 0;
  p.i_log_level = X264_LOG_NONE;
  setRate(p, kbps);
  if (x264_param_apply_profile(&p, "high") < 0) {
    delete handle;
    return nullptr;
  }
  handle->encoder = x264_encoder_open(&p);
  if (!handle->encoder) {
    delete handle;
    return nullptr;
  }
  handle->width = width;
  handle->height = height;
  return handle;
}

// Changes a copy, so that a refusal by x264 (-2) leaves the stored parameters as they were. Bad
// arguments give -1.
__attribute__((visibility("default"))) int rx_set_bitrate(void* h, int kbps) {
  auto* handle = static_cast<Handle*>(h);
  if (!handle || kbps < 1) return -1;
  x264_param_t param = handle->param;
  setRate(param, kbps);
  if (x264_encoder_reconfig(handle->encoder, &param) < 0) return -2;
  handle->param = param;
  return 0;
}

// Returns the number of bytes at *out, 0 when this call gave no output, -1 for bad arguments
// (before *out is touched) or -2 when x264 fails. The bytes belong to the encoder and last only
// until the next call on it, so the caller must copy them first.
__attribute__((visibility("default"))) int rx_encode(void* h, const uint8_t* y, const uint8_t* u,
                                                     const uint8_t* v, int y_stride, int uv_stride,
                                                     int64_t pts, int forceKeyframe, uint8_t** out,
                                                     int* keyframe) {
  auto* handle = static_cast<Handle*>(h);
  if (!handle || !y || !u || !v || !out || y_stride < handle->width ||
      uv_stride < handle->width / 2) {
    return -1;
  }
  *out = nullptr;
  if (keyframe) *keyframe = 0;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  // The casts only satisfy x264's non-const picture type. The planes stay the caller's, so
  // x264_picture_clean must not be called on this picture.
  in.img.plane[0] = const_cast<uint8_t*>(y);
  in.img.plane[1] = const_cast<uint8_t*>(u);
  in.img.plane[2] = const_cast<uint8_t*>(v);
  in.img.i_stride[0] = y_stride;
  in.img.i_stride[1] = uv_stride;
  in.img.i_stride[2] = uv_stride;
  in.i_pts = pts;
  in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t pictureOut;
  const int size = x264_encoder_encode(handle->encoder, &nals, &count, &in, &pictureOut);
  if (size < 0) return -2;
  if (size == 0 || count == 0) return 0;
  // x264 keeps the NAL units of one call back to back in its own buffer.
  *out = nals[0].p_payload;
  if (keyframe) *keyframe = pictureOut.b_keyframe ? 1 : 0;
  return size;
}

// Also ends the life of the bytes that the last rx_encode returned. Null is accepted.
__attribute__((visibility("default"))) void rx_close(void* h) {
  auto* handle = static_cast<Handle*>(h);
  if (!handle) return;
  x264_encoder_close(handle->encoder);
  delete handle;
}

}  // extern "C"
