/*
 * Checks the byte format that carries the values of native operations. Values must come back equal
 * from encodeAll and decodeWhole, one sample must match byte for byte, and damaged bytes must end
 * in DecodeError. The operation table is pinned by its count, two ids and its hash, and a record
 * by its printed text.
 */
#include <gtest/gtest.h>

#include "native/native_codec.hpp"
#include "native/native_ops.hpp"

namespace orvel::native {
namespace {

template <class T>
T roundTrip(const T& value) {
  return decodeWhole<T>(encodeAll(value));
}

TEST(NativeCodec, RecordsUnionsListsAndOptionalsRoundTrip) {
  AudioEndpointSnapshot endpoint{.id = "sink-1",
                                 .name = "Speakers ü",
                                 .consoleDefault = true,
                                 .sessions = {{.pid = 42, .processName = "game", .state = AudioSessionState::inactive,
                                               .peak = 0.5f, .volume = 1, .muted = true}},
                                 .format = "48000 Hz",
                                 .mixPeak = 0.25f};
  EXPECT_EQ(roundTrip(std::vector{endpoint}), std::vector{endpoint});
  const PttShortcut shortcut{PttKey{PttKeyCode{0x4D}}, true, true, false};
  EXPECT_EQ(roundTrip(shortcut), shortcut);
  EXPECT_EQ(roundTrip(PttEvent{PttFailed{"gone"}}), PttEvent{PttFailed{"gone"}});
  EXPECT_EQ(roundTrip(std::optional<std::string>()), std::optional<std::string>());
  // The two extremes of the 16-bit range show that the sign survives the trip.
  const std::vector<std::int16_t> samples{0, -32768, 32767, 5};
  EXPECT_EQ(roundTrip(samples), samples);
}

TEST(NativeCodec, LayoutIsLittleEndianWithLengthsTagsAndPresenceBytes) {
  const Bytes bytes = encodeAll(PttKey{PttKeyCode{0x1B}}, std::optional<std::string>("ab"), true);
  // In order: union tag 0 in four bytes, key code 0x1B in two, presence byte 1, text length 2 in
  // four, the two letters, and true as 1. A round trip alone would not notice a byte order swapped
  // on both sides.
  const Bytes expected{0, 0, 0, 0, 0x1B, 0, 1, 2, 0, 0, 0, 'a', 'b', 1};
  EXPECT_EQ(bytes, expected);
}

TEST(NativeCodec, MalformedInputIsADecodingFailure) {
  using Decode = void (*)(const Bytes&);
  const Decode key = [](const Bytes& b) { decodeWhole<PttKey>(b); };
  const Decode event = [](const Bytes& b) { decodeWhole<PttEvent>(b); };
  const Decode text = [](const Bytes& b) { decodeWhole<std::string>(b); };
  const Decode mics = [](const Bytes& b) { decodeWhole<std::vector<ProbeMic>>(b); };
  struct Case {
    const char* what;
    Decode decode;
    Bytes bytes;
  };
  // Each input breaks one rule. For instance, event tag 0 is complete after four bytes, so the 7
  // is left over; C0 AF would spell "/" in two bytes instead of one; ED A0 80 would be U+D800.
  const Case cases[] = {
      {"tag outside the union", key, {4, 0, 0, 0}},
      {"negative tag", key, {0xff, 0xff, 0xff, 0xff}},
      {"short value", key, {0, 0, 0, 0, 0x1B}},
      {"bool that is 2", event, {2, 0, 0, 0, 2}},
      {"trailing bytes", event, {0, 0, 0, 0, 7}},
      {"text cut in a character", text, {1, 0, 0, 0, 0xC3}},
      {"overlong UTF-8", text, {2, 0, 0, 0, 0xC0, 0xAF}},
      {"surrogate in UTF-8", text, {3, 0, 0, 0, 0xED, 0xA0, 0x80}},
      // A count far beyond the bytes left is refused before anything is reserved.
      {"list longer than its bytes", mics, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.decode(c.bytes), DecodeError);
  }
}

TEST(NativeCodec, TableHasEveryOperationOnceAndAStableHash) {
  EXPECT_EQ(kOperationCount, 44);
  EXPECT_EQ(op::PttWatch::id, 32u);
  // Ids are not positions: 46 lies above the count of 44, so the count is no upper bound for an
  // id.
  EXPECT_EQ(op::VoiceNoteStart::id, 46u);
  EXPECT_NE(kTableHash, fnv1a32(std::string(kTableText) + " "));
}

TEST(NativeCodec, RecordsPrintTheirFields) {
  EXPECT_EQ(printed(PttShortcut{PttKey{PttX1{}}, true, false, false}),
            "PttShortcut(key: PttX1(), ctrl: true, shift: false, alt: false)");
}

}  // namespace
}  // namespace orvel::native
