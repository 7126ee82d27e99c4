/*
 * Feeds short packet sequences to UnitContinuity and compares its verdict after every single
 * packet, not just at the end of a unit. The rows cover padding, sequence wrap and losses inside a
 * unit, at its end and before padding.
 */
#include "rtc/unit_continuity.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orvel::rtc;

namespace {

struct Packet {
  std::uint16_t seq;
  std::uint32_t ts;
  bool marker;
  std::size_t payload;
};

// Whether each packet's unit is whole once that packet is in.
std::vector<bool> run(const std::vector<Packet>& packets) {
  // A fresh tracker for each row, so the first packet has no predecessor and counts as in order.
  // After padding, unitWhole still speaks of the unit before it.
  UnitContinuity c;
  std::vector<bool> out;
  for (const auto& p : packets) {
    c.onPacket(p.seq, p.ts, p.marker, p.payload);
    out.push_back(c.unitWhole());
  }
  return out;
}

}  // namespace

TEST(UnitContinuity, PaddingBetweenUnitsNeverDamagesOne) {
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::vector<bool> whole;
  };
  // In the last row padding 3 arrives without 2, which clears both the verdict and the ended flag.
  // Packet 4 is in order but still false, as the unit before it is not known to have ended; its
  // marker lets 5 be whole again.
  const Case cases[] = {
      {"two whole units",
       {{1, 100, false, 900}, {2, 100, true, 500}, {3, 200, true, 300}},
       {true, true, true}},
      {"padding between units",
       {{1, 100, true, 900}, {2, 100, false, 0}, {3, 100, false, 0}, {4, 200, true, 300}},
       {true, true, true, true}},
      {"padding with the next unit's time, before it",
       {{1, 100, true, 900}, {2, 200, false, 0}, {3, 200, true, 300}},
       {true, true, true}},
      {"sequence wraps through padding",
       {{65534, 100, true, 900}, {65535, 100, false, 0}, {0, 200, true, 300}},
       {true, true, true}},
      {"a packet lost inside a unit",
       {{1, 100, false, 900}, {3, 100, true, 500}, {4, 200, true, 300}},
       {true, false, true}},
      {"the last packet of a unit lost: the next is not known whole",
       {{1, 100, false, 900}, {3, 200, true, 300}, {4, 300, true, 300}},
       {true, false, true}},
      {"a packet lost before padding",
       {{1, 100, true, 900}, {3, 100, false, 0}, {4, 200, true, 300}, {5, 300, true, 1}},
       {true, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.packets), c.whole) << c.what;
}
