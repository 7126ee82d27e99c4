/*
 * Checks how frame and sequence sizes are read from AV1 units, using two sources of input. Real
 * units come from libaom, where a key unit must be encoded before the inter unit that depends on
 * it. Hand-written units are put together bit by bit, so that single header fields can be switched
 * on, cut off or left out. The sequence header and frame header builders have to agree, since
 * fields in the first decide which bits the second carries.
 */
#include "media/av1_size.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "media/tests/aom_units.hpp"

namespace orvel::media {
namespace {

using testing::AomUnits;

// Packs fields with the highest bit first, as AV1 headers are laid out. A new zero byte is added
// whenever the position reaches a byte boundary, so unused bits at the end stay 0. Writing 5 in 3
// bits to an empty writer gives 0xA0.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (pos_ % 8));
      ++pos_;
    }
  }
  // The header byte holds the type from bit 3 up and the flag 0x02, which says that a size
  // follows: type 1 gives 0x0A and type 6 gives 0x32. The size is a single byte, which is valid
  // LEB128 only for payloads under 128 bytes.
  Bytes obu(std::uint8_t type) const {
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
  // equal_picture_interval is 0 and the presentation time length is 4 + 1 = 5 bits, so a shown
  // frame must carry the 5-bit time that shownKeyFrame writes for the same flag.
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
  w.put(10, 4);                   // frame_width_bits_minus_1
  w.put(10, 4);
  // Sizes are stored minus one, in the 10 + 1 = 11 bits declared just before.
  w.put(1919, 11);
  w.put(1079, 11);
  // Without the decoder model, 60 bits are written up to here. A cut header therefore fills 8
  // bytes, and its 4 padding bits run out before the remaining fields can be read.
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

// Its layout follows from sequenceHeader: the screen content bit is present because that header
// selects it per frame, and order_hint takes 6 + 1 = 7 bits. A shown key frame implies error
// resilience, so no bit is written for it.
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
  EXPECT_EQ(av1FrameSize(key), full);
  EXPECT_EQ(av1SequenceSize(key), full);

  // The inter unit gets the key unit's sequence header, which shows that the sequence size needs
  // only the header while the frame size also needs a key frame.
  const Bytes inter = native.next(false);
  const auto header = av1SequenceHeader(key);
  ASSERT_TRUE(header.has_value());
  const Bytes interWithHeader = av1InsertSequenceHeader(inter, *header);
  EXPECT_FALSE(av1FrameSize(interWithHeader).has_value()) << "inter frames are not sized";
  EXPECT_EQ(av1SequenceSize(interWithHeader), full);

  AomUnits smaller(full, {1280, 720});
  const Bytes overridden = smaller.next(true);
  EXPECT_EQ(av1FrameSize(overridden), (Av1Size{1280, 720}));
  EXPECT_EQ(av1SequenceSize(overridden), full);

  Bytes noSizeField = key;
  noSizeField[0] &= static_cast<std::uint8_t>(~0x02);  // the temporal delimiter loses its size
  EXPECT_FALSE(av1FrameSize(noSizeField).has_value());
  EXPECT_FALSE(av1SequenceSize(noSizeField).has_value());
}

TEST(Av1Size, HeadersThatGiveNoFrameSize) {
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<Av1Size> frame;
    std::optional<Av1Size> sequence;
  };
  const Av1Size full{1920, 1080};
  // Frame and sequence sizes fail separately: once the maximum size can be read the sequence size
  // is known, even if later fields or the frame itself give no frame size.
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
    EXPECT_EQ(av1FrameSize(c.unit), c.frame) << c.name;
    EXPECT_EQ(av1SequenceSize(c.unit), c.sequence) << c.name;
  }
}

}  // namespace
}  // namespace orvel::media
