#include "rtc/bridge/packet_trailer.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

using namespace orvel::rtc::bridge;
using Vec = std::vector<std::uint8_t>;

namespace {

Vec cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Vec kMagic{0x4C, 0x4B, 0x54, 0x53};

}  // namespace

// The bytes other clients of the room service write and read.
TEST(PacketTrailer, GoldenBytes) {
  struct Case {
    std::uint64_t ts;
    std::uint32_t id;
    std::size_t dataSize;
    Vec expected;  // empty: only the length and the last byte are checked
    std::size_t length;
  };
  const std::vector<Case> cases{
      {0x0102030405060708ull, 7, 0,
       {0xFE, 0xF7, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xFD, 0xFB, 0xFF, 0xFF, 0xFF,
        0xF8, 0xEA, 0x4C, 0x4B, 0x54, 0x53},
       21},
      {0, 1, 0, {0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xFE, 0xF4, 0x4C, 0x4B, 0x54, 0x53}, 11},
      {0, 0, 3, {0xFC, 0xFC, 0x00, 0x01, 0x02, 0xF5, 0x4C, 0x4B, 0x54, 0x53}, 10},
      {5, 9, 232, {}, 255},
      {5, 9, 233, {}, 21},
      {0, 0, 248, {}, 255},
      {0, 0, 249, {}, 0},
      {0, 0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    orvel::base::LogCapture log;
    Vec data(c.dataSize);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xFF - i);
    const auto t = buildTrailerPayload(c.ts, c.id, data);
    SCOPED_TRACE(c.length);
    ASSERT_EQ(t.size(), c.length);
    if (!c.expected.empty()) {
      EXPECT_EQ(t, c.expected);
    }
    if (!t.empty()) {
      EXPECT_EQ(static_cast<std::uint8_t>(~t[t.size() - 5]), c.length);
      const auto back = parseTrailer(t);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->user_timestamp, c.ts);
      EXPECT_EQ(back->frame_id, c.id);
      EXPECT_EQ(back->user_data.size(), t.size() == 21 || t.size() == 11 ? 0 : c.dataSize);
    }
    const bool dropped = c.dataSize == 233 || c.dataSize == 249;
    EXPECT_EQ(log.events().size(), dropped ? 1u : 0u);
    if (dropped) {
      EXPECT_EQ(log.events()[0].message,
                "BuildTrailerPayload dropping user_data: " + std::to_string(c.dataSize) +
                    " bytes exceeds remaining trailer budget (" +
                    std::to_string(c.dataSize == 233 ? 232 : 248) + " bytes)");
    }
  }
}

TEST(PacketTrailer, AppendedAndStrippedForH264) {
  const Vec unit{0, 0, 0, 1, 0x65, 1, 2, 3};
  const FrameMetadata values{0x0102030405060708ull, 7, {1, 2, 3}};
  auto sent = embedTrailer(unit, values, false);
  EXPECT_EQ(sent.size(), unit.size() + 26);
  auto got = stripTrailer(sent, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, values);
  EXPECT_EQ(sent, unit);
  // No values: unchanged. A unit ending "LKTS" whose length says 4, or holding only an unknown
  // tag: unchanged, nothing read.
  EXPECT_EQ(embedTrailer(unit, {}, false), unit);
  for (const Vec& odd : {cat({unit, Vec{static_cast<std::uint8_t>(~4)}, kMagic}),
                         cat({unit, Vec{static_cast<std::uint8_t>(~9), 0xFF, 0xF8}, kMagic}),
                         Vec{static_cast<std::uint8_t>(~5), 0x4C, 0x4B, 0x54, 0x53}}) {
    Vec copy = odd;
    EXPECT_FALSE(stripTrailer(copy, false));
    EXPECT_EQ(copy, odd);
  }
  // A timestamp record of the wrong length is skipped; the frame id after it is still read.
  Vec skip = cat({unit, Vec{0xFE, 0xFB, 1, 1, 1, 1, 0xFD, 0xFB, 0xFF, 0xFF, 0xFF, 0xFC,
                            static_cast<std::uint8_t>(~17)}, kMagic});
  got = stripTrailer(skip, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_timestamp, 0u);
  EXPECT_EQ(got->frame_id, 3u);
  EXPECT_EQ(skip, unit);
}

TEST(PacketTrailer, CarriedInAMetadataObuForAv1) {
  const Vec td{0x12, 0x00};
  const Vec seq{0x0A, 0x02, 0xAA, 0xBB};
  const Vec frame{0x32, 0x03, 1, 2, 3};
  const FrameMetadata values{0, 1, {}};
  const Vec meta = cat({Vec{0x2A, 12, 0x1F}, buildTrailerPayload(0, 1, {})});
  // After the sequence header of the leading run; first when the run has none.
  EXPECT_EQ(embedTrailer(cat({td, seq, frame}), values, true), cat({td, seq, meta, frame}));
  EXPECT_EQ(embedTrailer(cat({td, frame}), values, true), cat({meta, td, frame}));
  // A sequence header without a size field runs to the end: the trailer goes in front of it,
  // where it is still found and the header stays whole.
  const Vec lastSeq{0x08, 0xAA, 0xBB};
  Vec unsized = embedTrailer(cat({td, lastSeq}), values, true);
  EXPECT_EQ(unsized, cat({meta, td, lastSeq}));
  ASSERT_TRUE(stripTrailer(unsized, true));
  EXPECT_EQ(unsized, cat({td, lastSeq}));
  // Receive: a metadata OBU of another type stays, ours is read and removed.
  const Vec other{0x2A, 0x02, 0x04, 0x00};
  Vec got = cat({seq, other, meta, frame});
  const auto read = stripTrailer(got, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame_id, 1u);
  EXPECT_EQ(got, cat({seq, other, frame}));
  Vec plain = cat({seq, frame});
  EXPECT_FALSE(stripTrailer(plain, true));
  EXPECT_EQ(plain, cat({seq, frame}));
}

TEST(PacketTrailerHandler, StoresByWholeMillisecondsKeepsThreeHundredAndReportsStages) {
  auto h = PacketTrailerHandler::create(PacketTrailerHandler::Direction::send);
  h->storeFrameMetadata(1'234'567, 11, 1, {});
  EXPECT_EQ(h->lookup(1'234'000).user_timestamp, 11u);
  h->storeFrameMetadata(1'234'999, 12, 2, {});
  EXPECT_EQ(h->lookup(1'234'000).user_timestamp, 12u);
  for (int i = 1; i <= 300; ++i) h->storeFrameMetadata(i * 1000 + 5'000'000, 1, 1, {});
  EXPECT_EQ(h->storedCount(), 300u);
  EXPECT_EQ(h->lookup(1'234'000).user_timestamp, 0u);
  // Full: storing a key already present still makes room first.
  h->storeFrameMetadata(5'000'000 + 150'000, 2, 2, {});
  EXPECT_EQ(h->storedCount(), 299u);

  std::vector<TimingEvent> events;
  h->setPublishTimingObserver([&](const TimingEvent& e) { events.push_back(e); });
  h->storeFrameMetadata(9'000'100, 77, 5, {});
  Vec unit{0, 0, 0, 1, 0x65};
  h->transformSend(unit, 9'000'000, false, 1, 2);
  EXPECT_EQ(unit.size(), 5u + 21u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, 1u);
  EXPECT_EQ(events[1].stage, 2u);
  EXPECT_EQ(events[1].user_timestamp, 77u);
  // Off: no trailer, stages still reported.
  h->setEnabled(false);
  Vec other{0, 0, 0, 1, 0x65};
  h->transformSend(other, 9'000'000, false, 1, 2);
  EXPECT_EQ(other.size(), 5u);
  EXPECT_EQ(events.size(), 4u);
  // No capture time: a warning and no trailer.
  orvel::base::LogCapture log;
  h->setEnabled(true);
  h->transformSend(other, std::nullopt, false, 5, 6);
  EXPECT_EQ(other.size(), 5u);
  EXPECT_EQ(log.withMessage("PacketTrailerTransformer::TransformSend CaptureTime() not available ssrc=5 rtp_ts=6").size(), 1u);

  auto r = PacketTrailerHandler::create(PacketTrailerHandler::Direction::receive);
  std::vector<TimingEvent> got;
  r->setSubscribeTimingObserver([&](const TimingEvent& e) { got.push_back(e); });
  const auto values = r->transformReceive(unit, false);
  EXPECT_EQ(values.user_timestamp, 77u);
  EXPECT_EQ(unit, (Vec{0, 0, 0, 1, 0x65}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stage, 0u);
  EXPECT_EQ(got[1].frame_id, 5u);
  r->transformReceive(unit, false);
  EXPECT_EQ(got[2].user_timestamp, 0u);
}
