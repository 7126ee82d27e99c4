#include "rtc/bridge/av1_unit.hpp"

#include <gtest/gtest.h>

#include "rtc/bridge/av1_rtp.hpp"
#include "rtc/tests/av1_test_kit.hpp"

using namespace orvel::rtc::bridge;
using Vec = std::vector<std::uint8_t>;

namespace {

Vec obu(std::uint32_t type, const Vec& payload, bool sized = true, bool extension = false) {
  Vec out{static_cast<std::uint8_t>(type << 3 | (extension ? 0x04 : 0) | (sized ? 0x02 : 0))};
  if (extension) out.push_back(0x28);
  if (sized) writeLeb128(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Vec cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Bits {
  Vec bytes;
  int used = 0;
  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
      ++used;
    }
  }
};

// A sequence header up to the maximum frame size; `timing` adds timing and decoder-model
// information with one operating point that uses it.
Vec sequenceHeader(std::uint32_t w, std::uint32_t h, bool timing = false) {
  Bits b;
  b.put(0, 3);  // seq_profile
  b.put(0, 1);  // still_picture
  b.put(0, 1);  // reduced_still_picture_header
  b.put(timing, 1);
  if (timing) {
    b.put(1, 32);
    b.put(30, 32);
    b.put(1, 1);   // equal_picture_interval
    b.put(1, 1);   // uvlc 0
    b.put(1, 1);   // decoder_model_info_present_flag
    b.put(9, 5);   // buffer_delay_length_minus_1
    b.put(1, 32);
    b.put(4, 5);
    b.put(4, 5);
  }
  b.put(1, 1);   // initial_display_delay_present_flag
  b.put(0, 5);   // one operating point
  b.put(0, 12);
  b.put(9, 5);   // level above 7: a tier bit follows
  b.put(0, 1);
  if (timing) {
    b.put(1, 1);  // decoder model for this point
    b.put(5, 10);
    b.put(5, 10);
    b.put(0, 1);
  }
  b.put(1, 1);  // initial display delay for this point
  b.put(3, 4);
  b.put(15, 4);
  b.put(15, 4);
  b.put(w - 1, 16);
  b.put(h - 1, 16);
  b.put(0, 8);  // what follows, cut short
  return obu(kObuSequenceHeader, b.bytes);
}

const Vec kTd = obu(kObuTemporalDelimiter, {});
const Vec kFrame = obu(kObuFrame, {0x10, 0x20, 0x30, 0x40});
const Vec kFrame2 = obu(kObuFrame, {0x50, 0x60});

}  // namespace

TEST(Av1Unit, ParsesObusAndSkipsDelimitersTileListsAndPadding) {
  // One OBU without a size field runs to the end.
  const Vec lone = obu(kObuFrame, {1, 2, 3}, false);
  EXPECT_EQ(parseObus(lone), (std::vector<ObuEntry>{{0, 4, kObuFrame, false}}));
  const Vec mixed = cat({kTd, obu(kObuPadding, {9}), kFrame, obu(kObuTileList, {1}),
                         obu(kObuFrame, {7}, true, true)});
  const auto entries = parseObus(mixed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].offset, kTd.size() + 3);
  EXPECT_EQ(entries[1].size, 4u);  // header, extension, size, payload
  // A size field pointing past the end, a missing extension byte, an endless LEB128: nothing.
  for (const Vec& bad : {Vec{0x32, 0x05, 1, 2}, Vec{0x34}, Vec{0x32, 0x80, 0x80}, Vec{}}) {
    EXPECT_TRUE(parseObus(bad).empty());
    EXPECT_FALSE(canPacketizeAv1(bad));
  }
}

TEST(Av1Unit, NormalisesIvfHeadersAnnexBAndSkippedObus) {
  // Temporal delimiter + frame: the frame alone.
  Vec u = cat({kTd, kFrame});
  EXPECT_TRUE(normalizeAv1Unit(u));
  EXPECT_EQ(u, kFrame);
  // IVF file header + frame header + OBUs.
  const auto ivf = orvel::rtc::test_support::asIvf({{cat({kTd, kFrame}), true}}, 64, 64);
  u = ivf[0];
  normalizeAv1Unit(u);
  EXPECT_EQ(u, kFrame);
  // Exactly a file header: nothing left.
  u.assign(ivf[0].begin(), ivf[0].begin() + 32);
  normalizeAv1Unit(u);
  EXPECT_TRUE(u.empty());
  // A 12-byte prefix whose size does not match the rest stays.
  Vec prefix = cat({Vec{99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kFrame});
  u = prefix;
  normalizeAv1Unit(u);
  EXPECT_EQ(Vec(u.begin(), u.begin() + 12), Vec(prefix.begin(), prefix.begin() + 12));
  // Annex B with two frame units, OBUs without size fields: both frames in order, each OBU
  // given its size field so that the sequence can be walked.
  Vec fu1, fu2, tu;
  const Vec a = obu(kObuFrame, {0x10, 0x20, 0x30, 0x40}, false);
  const Vec b = obu(kObuFrame, {0x50, 0x60}, false);
  writeLeb128(a.size(), fu1);
  fu1.insert(fu1.end(), a.begin(), a.end());
  writeLeb128(b.size(), fu2);
  fu2.insert(fu2.end(), b.begin(), b.end());
  Vec body;
  writeLeb128(fu1.size(), body);
  body.insert(body.end(), fu1.begin(), fu1.end());
  writeLeb128(fu2.size(), body);
  body.insert(body.end(), fu2.begin(), fu2.end());
  writeLeb128(body.size(), tu);
  tu.insert(tu.end(), body.begin(), body.end());
  u = tu;
  normalizeAv1Unit(u);
  EXPECT_EQ(u, cat({kFrame, kFrame2}));
  // A temporal-unit size that does not match: an ordinary OBU sequence.
  u = cat({kFrame, kFrame2});
  EXPECT_FALSE(normalizeAv1Unit(u));
  EXPECT_EQ(u, cat({kFrame, kFrame2}));
}

TEST(Av1Unit, SequenceHeadersAreCachedAndPutBeforeKeyframesThatLackThem) {
  const Vec seq = sequenceHeader(1920, 1080);
  Av1SequenceHeaderCache cache;
  // A keyframe before any header goes unchanged.
  EXPECT_EQ(cache.prepare(kFrame, true), kFrame);
  EXPECT_EQ(cache.prepare(cat({kTd, seq, kFrame}), true), cat({seq, kFrame}));
  EXPECT_EQ(cache.header(), seq);
  EXPECT_EQ(cache.prepare(cat({kTd, kFrame}), true), cat({seq, kFrame}));
  EXPECT_EQ(cache.prepare(kFrame2, false), kFrame2);
  // A keyframe that has one gets no second.
  EXPECT_EQ(cache.prepare(cat({seq, kFrame}), true), cat({seq, kFrame}));
  // A unit of a temporal delimiter alone cannot be packetised.
  EXPECT_TRUE(cache.prepare(kTd, false).empty());
}

TEST(Av1Unit, ReadsTheMaximumFrameSize) {
  EXPECT_EQ(av1MaxFrameSize(cat({kTd, sequenceHeader(1920, 1080), kFrame})), (FrameSize{1920, 1080}));
  EXPECT_EQ(av1MaxFrameSize(sequenceHeader(2560, 1440, true)), (FrameSize{2560, 1440}));
  Vec cut = sequenceHeader(1920, 1080);
  cut.resize(5);
  cut[1] = 3;
  EXPECT_FALSE(av1MaxFrameSize(cut));
  EXPECT_FALSE(av1MaxFrameSize(kFrame));
}

// Units as an encoder makes them, in the forms files and streams hand them over, arrive whole
// through the payloads and decode.
TEST(Av1Unit, LibaomUnitsAsIvfAndAnnexBNormaliseCrossThePayloadsAndDecode) {
  using namespace orvel::rtc::test_support;
  const auto units = encodeAv1(60, 320, 180, 30);
  ASSERT_EQ(units.size(), 60u);
  const auto ivf = asIvf(units, 320, 180);
  Av1TestDecoder fromIvf, fromAnnexB;
  for (std::size_t i = 0; i < units.size(); ++i) {
    Vec plain = units[i].bytes;
    normalizeAv1Unit(plain);
    ASSERT_TRUE(canPacketizeAv1(plain));
    Vec a = ivf[i];
    normalizeAv1Unit(a);
    EXPECT_EQ(a, plain) << i;
    Vec b = asAnnexB(units[i].bytes);
    normalizeAv1Unit(b);
    EXPECT_EQ(b, plain) << i;
    const auto payloads = packetizeAv1(a, units[i].key, 1100);
    ASSERT_TRUE(payloads);
    std::vector<Bytes> parts;
    for (std::size_t p = 0; p < payloads->count(); ++p) parts.push_back(payloads->packet(p));
    const auto back = depacketizeAv1(parts);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unit, plain) << i;
    EXPECT_EQ(back->new_sequence, units[i].key);
    EXPECT_TRUE(fromIvf.decode(back->unit)) << i;
    EXPECT_TRUE(fromAnnexB.decode(b)) << i;
  }
  EXPECT_EQ(fromIvf.pictures(), 60);
  EXPECT_EQ(fromAnnexB.pictures(), 60);
  EXPECT_EQ(fromIvf.width(), 320);
  EXPECT_EQ(av1MaxFrameSize(units[0].bytes), (FrameSize{320, 180}));
}
