/*
 * Checks the functions that read the frame size and the sequence's maximum size out of AV1
 * temporal units. One test feeds them units that libaom has just encoded; the other feeds them
 * units written bit by bit, where single fields are set or left out. For those, sequenceHeader and
 * shownKeyFrame must be given the same decoder model choice, because the sequence header decides
 * which bits a frame header holds. An empty optional is the expected answer wherever no size is to
 * be reported.
 */
#include "stream/av1_size.hpp"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include <vector>

namespace orvel::client {
namespace {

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
    // The forced maximum goes into the sequence header while g_w and g_h set the coded size, so a
    // 1280x720 frame can sit under a 1920x1080 sequence.
    cfg.g_forced_max_frame_width = max.width;
    cfg.g_forced_max_frame_height = max.height;
    cfg.g_threads = 4;
    // Without lookahead each encode call gives its frame at once, so next() need not flush.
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

  // Encodes one frame and returns its bytes. With key false the encoder still chooses the frame
  // type, and the first frame of a stream is a key frame in any case.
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
    // frame_ doubles as the timestamp, which libaom requires to rise with every frame.
    EXPECT_EQ(aom_codec_encode(&codec_, &image_, frame_++, 1, key ? AOM_EFLAG_FORCE_KF : 0),
              AOM_CODEC_OK);
    Bytes unit;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      // The packet's memory belongs to the encoder and lasts only until the next call on it, so
      // the bytes are copied.
      unit.insert(unit.end(), data, data + pkt->data.frame.sz);
    }
    return unit;
  }

 private:
  aom_codec_ctx_t codec_{};
  aom_image_t image_{};
  int frame_ = 0;
};

class BitWriter {
 public:
  // Appends the low `bits` bits of value, highest first, as AV1 headers store them: put(4, 5) adds
  // 00100. A new byte starts as zero, so bits left unused at the end read as zero padding.
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (pos_ % 8));
      ++pos_;
    }
  }
  Bytes obu(std::uint8_t type) const {
    // 0x02 marks that a size follows. One size byte is enough below 128 bytes, as LEB128 uses its
    // top bit for continuation; the longest payload here is 193 bits, or 25 bytes.
    Bytes out{static_cast<std::uint8_t>((type << 3) | 0x02),
              static_cast<std::uint8_t>(bytes_.size())};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  Bytes bytes_;
  unsigned pos_ = 0;
};

// A sequence header with a 1920x1080 maximum, optionally with decoder model info, optionally
// cut off right after the maximum size.
Bytes sequenceHeader(bool decoderModel, bool cutAfterMaxSize) {
  BitWriter w;
  w.put(0, 3);                     // seq_profile
  w.put(0, 1);                     // still_picture
  w.put(0, 1);                     // reduced_still_picture_header
  w.put(decoderModel ? 1 : 0, 1);  // timing_info_present_flag
  if (decoderModel) {
    w.put(1, 32);
    w.put(60, 32);
    w.put(0, 1);   // equal_picture_interval
    w.put(1, 1);   // decoder_model_info_present_flag
    w.put(4, 5);   // buffer_delay_length_minus_1
    w.put(1, 32);  // num_units_in_decoding_tick
    w.put(4, 5);   // buffer_removal_time_length_minus_1
    w.put(4, 5);   // frame_presentation_time_length_minus_1
  }
  w.put(0, 1);  // initial_display_delay_present_flag
  w.put(0, 5);  // operating_points_cnt_minus_1
  w.put(0, 12);
  w.put(8, 5);  // seq_level_idx above 7: a tier bit follows
  w.put(0, 1);
  if (decoderModel) w.put(0, 1);  // decoder_model_present_for_this_op
  // A stored 10 means fields of 11 bits, which hold the maximum less one: 1919 for 1920 and 1079
  // for 1080.
  w.put(10, 4);                   // frame_width_bits_minus_1
  w.put(10, 4);
  w.put(1919, 11);
  w.put(1079, 11);
  // The bits so far number 60 without decoder model info, so a cut header has 8 bytes, the last
  // four bits being padding.
  if (!cutAfterMaxSize) {
    w.put(0, 1);  // frame_id_numbers_present_flag
    w.put(0, 3);  // superblock, filter intra, intra edge
    w.put(0, 4);  // interintra, masked, warped, dual filter
    w.put(1, 1);  // enable_order_hint
    w.put(0, 2);  // jnt comp, ref frame mvs
    w.put(1, 1);  // seq_choose_screen_content_tools: SELECT
    w.put(1, 1);  // seq_choose_integer_mv: SELECT
    w.put(6, 3);  // order_hint_bits_minus_1
    w.put(0, 3);  // film grain etc., never read
  }
  return w.obu(1);
}

// The field widths must match sequenceHeader: five bits of presentation time from the stored 4,
// seven bits of order hint from the stored 6.
Bytes shownKeyFrame(bool decoderModel) {
  BitWriter w;
  w.put(0, 1);                    // show_existing_frame
  w.put(0, 2);                    // KEY_FRAME
  w.put(1, 1);                    // show_frame
  if (decoderModel) w.put(0, 5);  // frame_presentation_time
  w.put(0, 1);                    // disable_cdf_update
  w.put(0, 1);                    // allow_screen_content_tools
  w.put(0, 1);                    // frame_size_override_flag
  w.put(0, 7);                    // order_hint
  w.put(0, 8);
  return w.obu(6);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kTemporalDelimiter{0x12, 0x00};

TEST(Av1Size, KeyUnitsFromAnEncoder) {
  const Av1Size full{1920, 1080};
  AomUnits native(full, full);
  const Bytes key = native.next(true);
  EXPECT_EQ(av1_frame_size(key), full);
  EXPECT_EQ(av1_sequence_size(key), full);

  const Bytes inter = native.next(false);
  const auto header = av1_sequence_header(key);
  ASSERT_TRUE(header.has_value());
  const Bytes interWithHeader = av1_insert_sequence_header(inter, *header);
  EXPECT_FALSE(av1_frame_size(interWithHeader).has_value()) << "inter frames are not sized";
  EXPECT_EQ(av1_sequence_size(interWithHeader), full);

  AomUnits smaller(full, {1280, 720});
  const Bytes overridden = smaller.next(true);
  EXPECT_EQ(av1_frame_size(overridden), (Av1Size{1280, 720}));
  EXPECT_EQ(av1_sequence_size(overridden), full);

  // An OBU without a size field runs to the end of the data, so what follows it cannot be found.
  // Clearing the bit turns 0x12 into 0x10.
  Bytes noSizeField = key;
  noSizeField[0] &= static_cast<std::uint8_t>(~0x02);  // the temporal delimiter loses its size
  EXPECT_FALSE(av1_frame_size(noSizeField).has_value());
  EXPECT_FALSE(av1_sequence_size(noSizeField).has_value());
}

TEST(Av1Size, HeadersThatGiveNoFrameSize) {
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<Av1Size> frame;
    std::optional<Av1Size> sequence;
  };
  const Av1Size full{1920, 1080};
  // In the hand-written bytes 0x32 is a frame OBU (type 6) and 0x0A a sequence header (type 1),
  // both with a size; the payload 0x80 sets only the first bit, show_existing_frame. The sequence
  // size may be known where the frame size is not, never the reverse.
  const std::vector<Case> cases = {
      {"plain", join({kTemporalDelimiter, sequenceHeader(false, false), shownKeyFrame(false)}),
       full, full},
      {"decoder model info",
       join({kTemporalDelimiter, sequenceHeader(true, false), shownKeyFrame(true)}), std::nullopt,
       full},
      {"cut after the maximum size",
       join({kTemporalDelimiter, sequenceHeader(false, true), shownKeyFrame(false)}), std::nullopt,
       full},
      {"no sequence header", join({kTemporalDelimiter, shownKeyFrame(false)}), std::nullopt,
       std::nullopt},
      {"no frame", join({kTemporalDelimiter, sequenceHeader(false, false)}), std::nullopt, full},
      {"show existing frame", join({sequenceHeader(false, false), Bytes{0x32, 0x01, 0x80}}),
       std::nullopt, full},
      {"empty frame payload", join({sequenceHeader(false, false), Bytes{0x32, 0x00}}), std::nullopt,
       full},
      {"empty sequence payload", join({Bytes{0x0A, 0x00}, shownKeyFrame(false)}), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(av1_frame_size(c.unit), c.frame) << c.name;
    EXPECT_EQ(av1_sequence_size(c.unit), c.sequence) << c.name;
  }
}

}  // namespace
}  // namespace orvel::client
