#pragma once

// AV1 for the tests: units made with libaom from a moving picture (each starting with its
// temporal delimiter, as encoders hand them over), the same units in an IVF file's and an Annex B
// stream's form, and a dav1d decoder that counts pictures.

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <dav1d/dav1d.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "rtc/bridge/av1_unit.hpp"

namespace orvel::rtc::test_support {

struct Av1TestUnit {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// What the encoder put out for the picture just encoded, as one unit.
inline Av1TestUnit takeAv1Unit(aom_codec_ctx_t& ctx) {
  Av1TestUnit unit;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    unit.bytes.insert(unit.bytes.end(), b, b + pkt->data.frame.sz);
    unit.key = unit.key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
  }
  return unit;
}

// Pictures of a moving bar encoded in real time by libaom; keyframes only when asked.
class Av1TestEncoder {
 public:
  Av1TestEncoder(int width = 320, int height = 180) : width_(width), height_(height) {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    cfg.g_timebase = {1, 30};
    cfg.rc_target_bitrate = 400;
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 2;
    cfg.kf_mode = AOM_KF_DISABLED;
    ok_ = aom_codec_enc_init(&ctx_, iface, &cfg, 0) == AOM_CODEC_OK;
    if (ok_) aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_img_alloc(&img_, AOM_IMG_FMT_I420, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
  }
  ~Av1TestEncoder() {
    aom_img_free(&img_);
    if (ok_) aom_codec_destroy(&ctx_);
  }
  Av1TestEncoder(const Av1TestEncoder&) = delete;
  Av1TestEncoder& operator=(const Av1TestEncoder&) = delete;

  void forceKey() { forceKey_ = true; }
  int width() const { return width_; }
  int height() const { return height_; }

  // One unit as libaom hands it over (its temporal delimiter first).
  Av1TestUnit encode(int picture) {
    if (!ok_) return {};
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x)
        img_.planes[0][y * img_.stride[0] + x] =
            static_cast<std::uint8_t>(((x + picture * 4) % width_) < 40 ? 235 : 16 + (y & 63));
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height_ / 2; ++y)
        std::memset(img_.planes[p] + y * img_.stride[p], 128, static_cast<std::size_t>(width_ / 2));
    }
    const bool key = picture == 0 || forceKey_;
    forceKey_ = false;
    aom_codec_encode(&ctx_, &img_, picture, 1, key ? AOM_EFLAG_FORCE_KF : 0);
    return takeAv1Unit(ctx_);
  }

 private:
  int width_;
  int height_;
  bool ok_ = false;
  bool forceKey_ = false;
  aom_codec_ctx_t ctx_{};
  aom_image_t img_{};
};

// `count` pictures; a keyframe every `keyInterval` pictures (0: the first only).
inline std::vector<Av1TestUnit> encodeAv1(int count, int width = 320, int height = 180,
                                          int keyInterval = 0) {
  Av1TestEncoder encoder(width, height);
  std::vector<Av1TestUnit> units;
  for (int i = 0; i < count; ++i) {
    if (keyInterval > 0 && i % keyInterval == 0) encoder.forceKey();
    auto unit = encoder.encode(i);
    if (!unit.bytes.empty()) units.push_back(std::move(unit));
  }
  return units;
}

// Each unit with an IVF frame header; the first also with the file header in front.
inline std::vector<std::vector<std::uint8_t>> asIvf(const std::vector<Av1TestUnit>& units, int width, int height) {
  std::vector<std::vector<std::uint8_t>> out;
  auto le = [](std::vector<std::uint8_t>& v, std::uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::vector<std::uint8_t> v;
    if (i == 0) {
      v.insert(v.end(), {'D', 'K', 'I', 'F'});
      le(v, 0, 2);
      le(v, 32, 2);
      v.insert(v.end(), {'A', 'V', '0', '1'});
      le(v, static_cast<std::uint64_t>(width), 2);
      le(v, static_cast<std::uint64_t>(height), 2);
      le(v, 30, 4);
      le(v, 1, 4);
      le(v, units.size(), 4);
      le(v, 0, 4);
    }
    le(v, units[i].bytes.size(), 4);
    le(v, i, 8);
    v.insert(v.end(), units[i].bytes.begin(), units[i].bytes.end());
    out.push_back(std::move(v));
  }
  return out;
}

// One Annex B temporal unit of one frame unit, its OBUs without size fields.
inline std::vector<std::uint8_t> asAnnexB(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> frame;
  std::size_t pos = 0;
  while (pos < unit.size()) {
    const std::uint8_t h = unit[pos];
    const std::size_t head = (h & 0x04) ? 2 : 1;
    const auto size = bridge::readLeb128(unit.subspan(pos + head));
    std::vector<std::uint8_t> obu;
    obu.push_back(static_cast<std::uint8_t>(h & ~0x02));
    if (head == 2) obu.push_back(unit[pos + 1]);
    const auto body = unit.subspan(pos + head + size->length, size->value);
    obu.insert(obu.end(), body.begin(), body.end());
    bridge::writeLeb128(obu.size(), frame);
    frame.insert(frame.end(), obu.begin(), obu.end());
    pos += head + size->length + size->value;
  }
  std::vector<std::uint8_t> tu;
  std::vector<std::uint8_t> fu;
  bridge::writeLeb128(frame.size(), fu);
  fu.insert(fu.end(), frame.begin(), frame.end());
  bridge::writeLeb128(fu.size(), tu);
  tu.insert(tu.end(), fu.begin(), fu.end());
  return tu;
}

// Counts the pictures dav1d makes of the units given to it, one at a time.
class Av1TestDecoder {
 public:
  Av1TestDecoder() {
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 1;
    s.max_frame_delay = 1;
    dav1d_open(&ctx_, &s);
  }
  ~Av1TestDecoder() { dav1d_close(&ctx_); }
  Av1TestDecoder(const Av1TestDecoder&) = delete;
  Av1TestDecoder& operator=(const Av1TestDecoder&) = delete;

  // Whether the unit gave a picture.
  bool decode(std::span<const std::uint8_t> unit) {
    if (!ctx_ || unit.empty()) return false;
    Dav1dData data{};
    std::uint8_t* p = dav1d_data_create(&data, unit.size());
    if (!p) return false;
    std::memcpy(p, unit.data(), unit.size());
    if (dav1d_send_data(ctx_, &data) < 0) {
      dav1d_data_unref(&data);
      return false;
    }
    if (data.sz > 0) dav1d_data_unref(&data);
    Dav1dPicture pic{};
    if (dav1d_get_picture(ctx_, &pic) != 0) return false;
    width_ = pic.p.w;
    height_ = pic.p.h;
    dav1d_picture_unref(&pic);
    ++pictures_;
    return true;
  }
  int pictures() const { return pictures_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Dav1dContext* ctx_ = nullptr;
  int pictures_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace orvel::rtc::test_support
