/*
 * Checks the H.264 and AV1 byte-stream helpers on small handmade inputs. The AnnexB tests split,
 * normalise and search start-code streams; the ObuWalk tests look for sequence headers and key
 * frames, insert a header and feed in broken sizes. Tables of named cases print the name on
 * failure, so one bad case does not hide the others.
 */
#include "media/access_unit.hpp"

#include <gtest/gtest.h>

namespace orvel::media {
namespace {

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<Bytes> unitsOf(const Bytes& au) {
  std::vector<Bytes> out;
  // Copies each unit into its own Bytes, so the comparison is by content.
  for (auto unit : splitAnnexbNals(au)) out.emplace_back(unit.begin(), unit.end());
  return out;
}

TEST(AnnexB, SplitsOnBothStartCodeForms) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> units;
  };
  // Zeros directly before a start code are padding, but zeros at the end of the input stay in the
  // last unit, as the second case shows.
  const std::vector<Case> cases = {
      {"sps pps idr",
       bytesOf({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4}),
       {bytesOf({0x67, 1, 2}), bytesOf({0x68, 3}), bytesOf({0x65, 4})}},
      {"extra zeros before a start code are dropped",
       bytesOf({0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0x41, 8, 0, 0}),
       {bytesOf({0x41, 7}), bytesOf({0x41, 8, 0, 0})}},
      {"bytes before the first start code belong to no unit",
       bytesOf({9, 9, 0, 0, 1, 0x41}),
       {bytesOf({0x41})}},
      {"empty units are left out", bytesOf({0, 0, 1, 0, 0, 1, 0x41}), {bytesOf({0x41})}},
      {"no start code", bytesOf({0x41, 1, 2}), {}},
      {"empty", {}, {}},
      {"a start code at the very end", bytesOf({0x41, 0, 0, 1}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unitsOf(c.input), c.units) << c.name;
}

TEST(AnnexB, NormalisesToLongStartCodesWithoutDelimitersAndFindsIdr) {
  // The low five bits of the first byte give the unit type: 0x09 is a delimiter (9), 0x67 a
  // parameter set (7) and 0x65 an IDR slice (5). The expected output loses the delimiter and gains
  // a zero before each short start code.
  const Bytes au = bytesOf({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 2});
  EXPECT_EQ(h264NormalizeAccessUnit(au), bytesOf({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2}));
  EXPECT_TRUE(h264HasIdr(au));
  EXPECT_FALSE(h264HasIdr(bytesOf({0, 0, 1, 0x41, 5, 0, 0, 1, 0x09, 0x10})));
  // A unit holding only a delimiter leaves nothing.
  EXPECT_TRUE(h264NormalizeAccessUnit(bytesOf({0, 0, 1, 0x09})).empty());
}

TEST(ObuWalk, SequenceHeaderKeyframesAndInsertion) {
  // Bits 3 to 6 of an OBU header hold the type and bit 0x02 announces a size field: 0x12 is type
  // 2, 0x0A type 1 and 0x32 type 6.
  const Bytes td = bytesOf({0x12, 0x00});
  const Bytes seq = bytesOf({0x0A, 0x03, 0xAA, 0xBB, 0xCC});
  const Bytes keyFrame = bytesOf({0x32, 0x02, 0x10, 0x00});    // first payload byte below 32
  const Bytes interFrame = bytesOf({0x32, 0x02, 0x30, 0x00});  // frameType bits not KEY
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  EXPECT_EQ(av1SequenceHeader(join({td, seq, keyFrame})), seq);
  EXPECT_FALSE(av1SequenceHeader(join({td, keyFrame})).has_value());

  struct Case {
    const char* name;
    Bytes unit;
    bool key;
  };
  // The broken inputs must give false rather than a read past the end: one claims five payload
  // bytes and has one, another has eight size bytes that all ask for more. In 0x36 the 0x04 bit
  // adds an extension byte, so the size is the third byte.
  const std::vector<Case> cases = {
      {"key frame", join({td, keyFrame}), true},
      {"inter frame", join({td, interFrame}), false},
      {"frame header type 3", join({td, bytesOf({0x1A, 0x01, 0x00})}), true},
      {"empty frame payload", join({td, bytesOf({0x32, 0x00})}), false},
      {"no size field ends the walk", join({bytesOf({0x10}), keyFrame}), false},
      {"payload past the end", bytesOf({0x32, 0x05, 0x10}), false},
      {"size field that never ends",
       bytesOf({0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x10}), false},
      {"extension byte", bytesOf({0x36, 0x00, 0x01, 0x10}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(av1IsKeyframe(c.unit), c.key) << c.name;

  // The sequence header must follow a leading temporal delimiter, which opens the unit; without
  // one it goes first.
  EXPECT_EQ(av1InsertSequenceHeader(join({td, keyFrame}), seq), join({td, seq, keyFrame}))
      << "after the temporal delimiter";
  EXPECT_EQ(av1InsertSequenceHeader(keyFrame, seq), join({seq, keyFrame})) << "in front";
}

TEST(ObuWalk, HugeSizesDoNotWrap) {
  // An 8-byte LEB128 size near 2^56 must be refused, not added to the position.
  const Bytes unit = bytesOf({0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x10});
  // Seven bits from each of the eight size bytes give 2^56 - 1, far beyond the single payload byte
  // present.
  EXPECT_FALSE(av1IsKeyframe(unit));
  EXPECT_FALSE(av1SequenceHeader(unit).has_value());
}

}  // namespace
}  // namespace orvel::media
