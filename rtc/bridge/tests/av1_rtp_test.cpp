#include "rtc/bridge/av1_rtp.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace orvel::rtc::bridge;
using Vec = std::vector<std::uint8_t>;

namespace {

Vec obu(std::uint32_t type, std::size_t size, std::uint8_t fill, bool extension = false) {
  Vec out{static_cast<std::uint8_t>(type << 3 | (extension ? 0x04 : 0) | 0x02)};
  if (extension) out.push_back(0x30);
  writeLeb128(size, out);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(fill + i));
  return out;
}

Vec cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> parts(const Av1Payloads& p) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < p.count(); ++i) out.push_back(p.packet(i));
  return out;
}

}  // namespace

TEST(Av1Rtp, SmallUnitsAggregateAndLargeOnesFragment) {
  const Vec seq = obu(kObuSequenceHeader, 10, 1);
  const Vec frame = obu(kObuFrame, 3000, 7);
  const Vec unit = cat({obu(kObuTemporalDelimiter, 0, 0), seq, frame});
  const auto p = packetizeAv1(unit, true, 1200);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->count(), 3u);
  for (std::size_t i = 0; i < p->count(); ++i) EXPECT_LE(p->packet(i).size(), 1200u);
  // First packet: N, the sequence header whole, the frame begun (Y); then Z on the rest.
  EXPECT_EQ(p->packet(0)[0], kAv1AggregationN | kAv1AggregationY);
  EXPECT_EQ(p->packet(1)[0], kAv1AggregationZ | kAv1AggregationY);
  EXPECT_EQ(p->packet(2)[0], kAv1AggregationZ);
  // The sequence header travels without its size field and without the temporal delimiter.
  EXPECT_EQ(p->packet(0)[1], 11);  // element length: header byte + 10
  EXPECT_EQ(p->packet(0)[2], kObuSequenceHeader << 3);
  const auto back = depacketizeAv1(parts(*p));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->new_sequence);
  EXPECT_EQ(back->unit, cat({seq, frame}));
  // A delta unit never says N.
  EXPECT_EQ(packetizeAv1(frame, false, 1200)->packet(0)[0] & kAv1AggregationN, 0);
  EXPECT_FALSE(packetizeAv1(obu(kObuTemporalDelimiter, 0, 0), true, 1200));
}

// Units of many shapes and payload limits come back as they went, OBU extensions included.
TEST(Av1Rtp, RoundTripsAcrossSizesAndLimits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Vec unit;
    const int obus = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < obus; ++i) {
      const std::size_t size = rng() % 4 == 0 ? rng() % 20000 : rng() % 300;
      const auto type = i == 0 && rng() % 2 ? kObuSequenceHeader : (rng() % 3 ? kObuFrame : kObuMetadata);
      const auto o = obu(type, size, static_cast<std::uint8_t>(rng()), rng() % 4 == 0);
      unit.insert(unit.end(), o.begin(), o.end());
    }
    const std::size_t limit = 3 + rng() % 1400;
    const auto p = packetizeAv1(unit, true, limit);
    ASSERT_TRUE(p) << round;
    for (std::size_t i = 0; i < p->count(); ++i) ASSERT_LE(p->packet(i).size(), limit);
    const auto back = depacketizeAv1(parts(*p));
    ASSERT_TRUE(back) << round << " limit " << limit;
    ASSERT_EQ(back->unit, unit) << round << " limit " << limit;
  }
}

// Payloads of other senders: a counted last element without a length (W), OBUs that kept their
// size field; and payloads that break the format.
TEST(Av1Rtp, ReadsCountedElementsAndRefusesBrokenPayloads) {
    // W = 2: the first element has its length, the second runs to the end.
  const Vec w2{0x20, 3, 0x08, 9, 9, 0x30, 1, 2, 3};
  auto got = depacketizeAv1(std::vector<Bytes>{Bytes(w2)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unit, (Vec{0x0A, 2, 9, 9, 0x32, 3, 1, 2, 3}));
  // A fragment split over two packets with W = 1.
  const Vec a{0x50, 0x30, 1}, b{0x90, 2, 3};
  got = depacketizeAv1(std::vector<Bytes>{Bytes(a), Bytes(b)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unit, (Vec{0x32, 3, 1, 2, 3}));
  // A sender that kept the size field, and a temporal delimiter it sent anyway.
  const Vec kept{0x00, 2, 0x12, 0, 5, 0x32, 3, 1, 2, 3};
  got = depacketizeAv1(std::vector<Bytes>{Bytes(kept)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unit, (Vec{0x32, 3, 1, 2, 3}));
  // Broken: a continuation with no start, a start with no end, a length past the packet, an
  // empty payload, a length that never ends, no payload at all.
  for (const auto& bad : std::vector<std::vector<Vec>>{
           {b}, {a}, {{0x00, 9, 0x30, 1}}, {{}}, {{0x00, 0x80}}, {}}) {
    std::vector<Bytes> ps;
    for (const auto& x : bad) ps.push_back(x);
    EXPECT_FALSE(depacketizeAv1(ps));
  }
}
