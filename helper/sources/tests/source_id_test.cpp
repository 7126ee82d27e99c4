/*
 * Checks that source ids survive the trip from text to value and back, and that each test pattern
 * kind has its title and seed. One table pairs a text with the value parseSourceId must return and
 * the text formatSourceId must then write; a second holds texts that must give no value at all.
 * Reading is looser than writing: leading zeros and a minus zero are accepted but do not come
 * back, so "w:007" is written as "w:7".
 */
#include "helper/sources/source_id.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvel::helper::sources {
namespace {

// Each row of the table holds a value in `parsed`. It is an optional only so that it compares
// directly with the parser's result.
struct IdCase {
  const char* text;
  std::optional<SourceId> parsed;
  const char* formatted;  // null: the same text
};

TEST(SourceId, ParsesAndWritesTheTable) {
  // The long numbers are the ends of the ranges: signed 64 bits after "w:", unsigned 64 bits after
  // "m:" and unsigned 32 bits for a side of a test pattern.
  const IdCase cases[] = {
      {"w:1312", WindowSource{1312}, nullptr},
      {"w:-5", WindowSource{-5}, nullptr},
      {"w:-9223372036854775808", WindowSource{std::numeric_limits<std::int64_t>::min()}, nullptr},
      {"w:9223372036854775807", WindowSource{std::numeric_limits<std::int64_t>::max()}, nullptr},
      {"w:007", WindowSource{7}, "w:7"},
      {"w:-0", WindowSource{0}, "w:0"},
      {"m:0", MonitorSource{0}, nullptr},
      {"m:18446744073709551615", MonitorSource{std::numeric_limits<std::uint64_t>::max()}, nullptr},
      {"m:01", MonitorSource{1}, "m:1"},
      {"test:1280x720", TestPatternSource{TestPatternKind::plain, 1280, 720}, nullptr},
      {"test:1280x720:noise", TestPatternSource{TestPatternKind::noise, 1280, 720}, nullptr},
      {"test:1920x1080:sync", TestPatternSource{TestPatternKind::syncMarks, 1920, 1080}, nullptr},
      {"test:4294967295x1", TestPatternSource{TestPatternKind::plain, 4294967295u, 1}, nullptr},
      {"test:0640x480", TestPatternSource{TestPatternKind::plain, 640, 480}, "test:640x480"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseSourceId(c.text);
    // This has to be an ASSERT: it ends the test before the next line dereferences a result that
    // holds nothing.
    ASSERT_EQ(parsed, c.parsed);
    EXPECT_EQ(formatSourceId(*parsed), c.formatted ? c.formatted : c.text);
  }
}

TEST(SourceId, RefusesEverythingElse) {
  // The long numbers lie one past the limits accepted above, so they must be refused and not wrap
  // round. The others cover signs, spaces, letter case, missing parts, trailing text and a side of
  // zero.
  const char* refused[] = {"w:9223372036854775808",
                           "w:-9223372036854775809",
                           "w:+5",
                           "w:",
                           "w:-",
                           "w: 5",
                           "w:5a",
                           "w:5 ",
                           " w:5",
                           "w:--5",
                           "m:-1",
                           "m:",
                           "m:1.0",
                           "m:18446744073709551616",
                           "test:0x720",
                           "test:1280x",
                           "test:x720",
                           "test:1280X720",
                           "test:1280x720:sync:noise",
                           "test:",
                           "test:1280x0",
                           "test:4294967296x1",
                           "test:1280x720:Noise",
                           "test:1280x720x3",
                           "TEST:1280x720",
                           "W:5",
                           "M:0",
                           "fake:1",
                           "fake:5",
                           "w",
                           "",
                           "x"};
  for (const char* text : refused) {
    EXPECT_EQ(parseSourceId(text), std::nullopt) << text;
  }
}

// The seeds are fixed values because thumbnails are drawn from them: the source list tests expect
// the picture of a sync pattern to be the one for seed 8.
TEST(SourceId, TestPatternKindsHaveTitlesAndSeeds) {
  EXPECT_EQ(testPatternTitle(TestPatternKind::plain), "Test pattern");
  EXPECT_EQ(testPatternTitle(TestPatternKind::noise), "Test pattern, noise");
  EXPECT_EQ(testPatternTitle(TestPatternKind::syncMarks), "Test pattern, sync marks");
  EXPECT_EQ(testPatternSeed(TestPatternKind::plain), 0u);
  EXPECT_EQ(testPatternSeed(TestPatternKind::noise), 4u);
  EXPECT_EQ(testPatternSeed(TestPatternKind::syncMarks), 8u);
}

}  // namespace
}  // namespace orvel::helper::sources
