#pragma once

// Real AV1 units from libaom, for tests: each a temporal delimiter, then (for a key unit) a
// sequence header, then the frame.

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include "media/av1_size.hpp"

namespace orvel::media::testing {

// Real key units from libaom: a temporal delimiter, a sequence header and a frame.
class AomUnits {
 public:
  // `max` is the sequence's maximum size, `size` the coded size of the frames.
  AomUnits(Av1Size max, Av1Size size) {
    aom_codec_enc_cfg_t cfg;
    EXPECT_EQ(aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME),
              AOM_CODEC_OK);
    cfg.g_w = size.width;
    cfg.g_h = size.height;
    cfg.g_forced_max_frame_width = max.width;
    cfg.g_forced_max_frame_height = max.height;
    cfg.g_threads = 4;
    cfg.g_lag_in_frames = 0;
    cfg.rc_target_bitrate = 500;
    EXPECT_EQ(aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &cfg, 0), AOM_CODEC_OK);
    aom_codec_control(&codec_, AOME_SET_CPUUSED, 10);
    aom_img_alloc(&image_, AOM_IMG_FMT_I420, size.width, size.height, 16);
  }
  ~AomUnits() {
    aom_img_free(&image_);
    aom_codec_destroy(&codec_);
  }

  Bytes next(bool key) {
    for (int plane = 0; plane < 3; ++plane) {
      const unsigned h = plane ? (image_.d_h + 1) / 2 : image_.d_h;
      for (unsigned row = 0; row < h; ++row) {
        auto* line = image_.planes[plane] + row * image_.stride[plane];
        for (int x = 0; x < image_.stride[plane]; ++x) {
          line[x] = static_cast<std::uint8_t>(x + row + frame_ * 7);
        }
      }
    }
    EXPECT_EQ(aom_codec_encode(&codec_, &image_, frame_++, 1, key ? AOM_EFLAG_FORCE_KF : 0),
              AOM_CODEC_OK);
    Bytes unit;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      unit.insert(unit.end(), data, data + pkt->data.frame.sz);
    }
    return unit;
  }

 private:
  aom_codec_ctx_t codec_{};
  aom_image_t image_{};
  int frame_ = 0;
};

}  // namespace orvel::media::testing
