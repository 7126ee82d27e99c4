#pragma once

/* The five entry points of liborvel-x264.so, C calling convention. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVEL_X264_BUILD 165

int rx_build(void);
/* Null when x264 refuses the settings. `repeat_headers` 1 puts SPS and PPS before every IDR. */
void* rx_open(int width, int height, int fps_num, int fps_den, int kbps, const char* preset,
              int threads, int keyint, int repeat_headers);
/* Negative on failure. */
int rx_set_bitrate(void* handle, int kbps);
/* Negative on failure, 0 when no output is ready, else the size of the access unit at *out,
   valid until the next call on the same handle. */
int rx_encode(void* handle, const uint8_t* y, const uint8_t* u, const uint8_t* v, int y_stride,
              int uv_stride, int64_t pts, int forceKeyframe, uint8_t** out, int* keyframe);
void rx_close(void* handle);

#ifdef __cplusplus
}
#endif
