// The exact text of the helper's lines, and that the app's readers take them back unchanged.

#include "helper/lines/line_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helper/lines/json_line.hpp"
#include "proto/wire_union.hpp"

namespace orvel::helper::lines {
namespace {

using namespace proto;

// appendJsonReal adds to the string it is given, so each call starts from an empty one and returns
// just this number.
std::string real(float value) {
  std::string out;
  appendJsonReal(out, value);
  return out;
}

// Shortest means the fewest digits that still single out the same 32-bit float, not the digits of
// its value as a double: 0.1f has to come out as 0.1, without the tail that widening would show.
TEST(LineWriter, RealsInTheirShortestForm) {
  // The rows mark where the notation changes. Plain digits are used down to 0.00001 and up to
  // 1e15, while 0.000001 becomes 1e-6 and 1e16 keeps its exponent. Whole values written plainly
  // end in .0, and negative zero keeps its sign. One third needs eight digits, 0.33333334, to be
  // told from its neighbours. The last row is the smallest float above zero.
  const std::pair<float, const char*> cases[] = {
      {60.0f, "60.0"},
      {59.9f, "59.9"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {1.0f / 3, "0.33333334"},
      {-2.5f, "-2.5"},
      {0.001f, "0.001"},
      {0.0001f, "0.0001"},
      {0.00001f, "0.00001"},
      {0.000001f, "1e-6"},
      {1.5e-7f, "1.5e-7"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},
      {3.4028235e38f, "3.4028235e38"},
      {16777216.0f, "16777216.0"},
      {1e-45f, "1e-45"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(real(value), text) << text;
  // JSON has no spelling for NaN or the infinities, and writing one would make the line invalid,
  // so they become null.
  EXPECT_EQ(real(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(real(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(real(-std::numeric_limits<float>::infinity()), "null");
}

// Complements the table above: short text is of use only if no bit of the float is lost by it. The
// values include 1.17549435e-38, the smallest normal float, and others whose decimal forms are not
// exact in binary.
TEST(LineWriter, RealsReadBackAsTheSameFloat) {
  // Every written real, parsed as a double and narrowed, is the float it came from.
  for (float value : {0.1f, 29.97f, 1.17549435e-38f, 123456.79f, 7e-10f, 9.999999e20f}) {
    const auto text = real(value);
    // Parsed as a double and narrowed afterwards, the way a reader does it that knows only
    // doubles.
    EXPECT_EQ(static_cast<float>(std::stod(text)), value) << text;
  }
}

TEST(LineWriter, StringsAreEscapedOnOneLine) {
  // The space after \x01 matters in the source: a hex escape takes in every hex digit that
  // follows, so the c of "caf" would otherwise become part of it.
  std::string out;
  appendJsonString(out, "a\"b\\c\td\ne\x01 caf\xC3\xA9");
  EXPECT_EQ(out, R"("a\"b\\c\td\ne\u0001 café")");
  // appendJsonString appends, so the first result has to be cleared away.
  out.clear();
  // Bytes that are not UTF-8 would make the app refuse the whole line.
  appendJsonString(out, "bad\xFF\xC3(end");
  // Two replacement characters, EF BF BD each: FF can never occur in UTF-8, and C3 starts a
  // two-byte sequence that the parenthesis does not continue. The parenthesis itself is kept.
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(end\"");
}

// One row of the table of exact lines. `name` also becomes part of the test's name, so it must
// stay unique once its punctuation has been replaced.
struct Written {
  std::string name;
  std::string text;
  std::string expected;
};

// Prints the row's short name in GoogleTest's output in place of the struct's bytes.
void PrintTo(const Written& w, std::ostream* out) {
  *out << w.name;
}

// Calls the writers while the table is built, before any of its tests run. An exception from a
// writer would therefore stop the table as a whole and not fail a single row.
std::vector<Written> exactLines() {
  // Used for jitter_ms in the full net row, which must show null. That row has no counterpart in
  // the round trips below, since NaN does not equal even itself.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows pin down choices that a reader of the lines might not notice. Among empty members,
  // reason, codec and exe are written as null, while encoder, decoder and thumbnail are left out.
  // A false detected is written, but x264 is missing unless it is true. Order is fixed as well:
  // FromWatchNet declares bufferMs after windowHandleMs, yet buffer_ms comes right behind
  // jitter_ms, and exe follows title although SourceInfo declares it after detected.
  return {
      {"state without reason", writeFromLive(FromLiveState{LiveState::starting, std::nullopt}),
       R"({"t":"state","d":{"state":"starting","reason":null}})"},
      {"state with reason", writeFromLive(FromLiveState{LiveState::ended, "failed: no source"}),
       R"({"t":"state","d":{"state":"ended","reason":"failed: no source"}})"},
      {"stats without encoder",
       writeFromLive(FromLiveStats{VideoCodec::h264, 1920, 1080, 30.0, 6000, 8000, 3, true}),
       R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":30.0,"kbps":6000,)"
       R"("target_kbps":8000,"keyframes":3,"game_audio":true}})"},
      {"stats with encoder",
       writeFromLive(
           FromLiveStats{VideoCodec::av1, 1280, 720, 59.9, 1, 2, 0, false, StreamEncoder::x264}),
       R"({"t":"stats","d":{"codec":"av1","width":1280,"height":720,"fps":59.9,"kbps":1,)"
       R"("target_kbps":2,"keyframes":0,"game_audio":false,"encoder":"x264"}})"},
      {"error", writeFromLive(FromLiveError{"game sound: \"denied\""}),
       R"({"t":"error","d":{"message":"game sound: \"denied\""}})"},
      {"status unknown codec and decoder",
       writeFromWatch(FromWatchStatus{640, 360, 0.0, 0, 0, 0, std::nullopt, std::nullopt}),
       R"({"t":"status","d":{"width":640,"height":360,"fps":0.0,"kbps":0,"codec":null,)"
       R"("frames":0,"freezes":0}})"},
      {"status known",
       writeFromWatch(
           FromWatchStatus{1920, 1080, 60.0, 5000, 900, 2, VideoCodec::av1, RunningDecoder::cpu}),
       R"({"t":"status","d":{"width":1920,"height":1080,"fps":60.0,"kbps":5000,"codec":"av1",)"
       R"("frames":900,"freezes":2,"decoder":"cpu"}})"},
      {"volume", writeFromWatch(FromWatchVolume{0.75}), R"({"t":"volume","d":{"volume":0.75}})"},
      {"stats", writeFromWatch(FromWatchStats{true}), R"({"t":"stats","d":{"visible":true}})"},
      {"window", writeFromWatch(FromWatchWindow{{-1920, -8, 1280, 720}}),
       R"({"t":"window","d":{"rect":{"x":-1920,"y":-8,"width":1280,"height":720}}})"},
      {"closed", writeFromWatch(FromWatchClosed{"no_picture"}),
       R"({"t":"closed","d":{"reason":"no_picture"}})"},
      {"net bare",
       writeFromWatch(FromWatchNet{.packets = 10,
                                     .lost = 1,
                                     .nacks = 2,
                                     .plis = 3,
                                     .jitterMs = 1.5,
                                     .afterGap = 4,
                                     .windowLagMs = 5,
                                     .windowHandleMs = 6}),
       R"({"t":"net","d":{"packets":10,"lost":1,"nacks":2,"plis":3,"jitter_ms":1.5,)"
       R"("after_gap":4,"window_lag_ms":5,"window_handle_ms":6}})"},
      {"net full",
       writeFromWatch(FromWatchNet{.packets = 1,
                                     .lost = 0,
                                     .nacks = 0,
                                     .plis = 0,
                                     .jitterMs = nan,
                                     .afterGap = 0,
                                     .windowLagMs = 0,
                                     .windowHandleMs = 0,
                                     .bufferMs = 40.0,
                                     .network = "wifi",
                                     .relay = "udp",
                                     .route = "relay",
                                     .rttMs = 12.25}),
       R"({"t":"net","d":{"packets":1,"lost":0,"nacks":0,"plis":0,"jitter_ms":null,)"
       R"("buffer_ms":40.0,"rtt_ms":12.25,"route":"relay","relay":"udp","network":"wifi",)"
       R"("after_gap":0,"window_lag_ms":0,"window_handle_ms":0}})"},
      {"probe without x264",
       writeProbe(Probe{{VideoCodec::h264}, {VideoCodec::h264, VideoCodec::av1}}),
       R"({"encoders":["h264"],"decoders":["h264","av1"]})"},
      {"probe with x264", writeProbe(Probe{{}, {}, true}),
       R"({"encoders":[],"decoders":[],"x264":true})"},
      {"empty source list", writeSourceList(SourceList{}), R"({"sources":[]})"},
      {"sources",
       writeSourceList(SourceList{{
           SourceInfo{.id = "w:4242",
                      .kind = SourceKind::window,
                      .title = "Tab\t\"Q\" \\ é",
                      .width = 800,
                      .height = 600,
                      .detected = true,
                      .exe = "game",
                      .thumbnail = "iVBORw0KGgo="},
           SourceInfo{.id = "m:0",
                      .kind = SourceKind::testPattern,
                      .title = "Screen 1",
                      .width = 2560,
                      .height = 1440},
       }}),
       R"({"sources":[{"id":"w:4242","kind":"window","title":"Tab\t\"Q\" \\ é","exe":"game",)"
       R"("width":800,"height":600,"detected":true,"thumbnail":"iVBORw0KGgo="},)"
       R"({"id":"m:0","kind":"test_pattern","title":"Screen 1","exe":null,"width":2560,)"
       R"("height":1440,"detected":false}]})"},
  };
}

class ExactLines : public testing::TestWithParam<Written> {};

TEST_P(ExactLines, Text) {
  // Compares the text itself and not the parsed JSON, so a change in member order or in the form
  // of a number fails too.
  EXPECT_EQ(GetParam().text, GetParam().expected);
}

// The last argument makes test names out of the row names, so a failure reads as state_with_reason
// and not as an index.
INSTANTIATE_TEST_SUITE_P(Table, ExactLines, testing::ValuesIn(exactLines()), [](const auto& info) {
  std::string name = info.param.name;
  for (auto& c : name) {
    // GoogleTest takes only letters, digits and underscores here. The cast is needed because
    // isalnum is undefined for the negative values a plain char can have.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// What the helper writes, the app's readers take back as the same record.
template <class T, class Write, class Read>
void expectRoundTrip(const T& record, Write write, Read read) {
  const auto text = write(record);
  // A line feed ends a line, so a raw one inside the text would split the message in two.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Equality of the records shows that nothing was lost or changed on the way, including members
  // that were left out and have to come back empty.
  EXPECT_EQ(read(Json::parse(text)), record) << text;
}

// The exact texts above show what is written; this shows that the app's readers understand it,
// with optional members both set and empty.
TEST(LineWriter, AppReadersTakeTheLinesBack) {
  const auto readLive = [](const Json& j) { return readUnion<FromLive>(j); };
  const auto readWatch = [](const Json& j) { return readUnion<FromWatch>(j); };
  // Each kind converts to the union as the vector is filled, so the writer and the reader both
  // work on the whole message, tag included.
  for (const FromLive& m : std::vector<FromLive>{
           FromLiveState{LiveState::live, std::nullopt},
           FromLiveState{LiveState::ended, "stop"},
           FromLiveStats{VideoCodec::h264, 1920, 1080, 29.5, 6000, 8000, 12, true,
                         StreamEncoder::auto_},
           FromLiveStats{VideoCodec::av1, 1, 2, 0.25, 3, 4, 5, false},
           FromLiveError{"line\nbreak and \x7f and \xE2\x82\xAC"},
       }) {
    // For the error message this relies on the escape: its line feed must leave as \n in two
    // characters and return as one.
    expectRoundTrip(m, writeFromLive, readLive);
  }
  for (const FromWatch& m : std::vector<FromWatch>{
           FromWatchStatus{1, 2, 59.75, 4, 5, 6, VideoCodec::h264, RunningDecoder::gpu},
           FromWatchStatus{1, 2, 3.0, 4, 5, 6, std::nullopt, std::nullopt},
           FromWatchVolume{1.0},
           FromWatchStats{false},
           FromWatchWindow{{-5, 7, 100, 200}},
           FromWatchClosed{"user"},
           FromWatchNet{.packets = 1,
           .lost = 2,
           .nacks = 3,
           .plis = 4,
           .jitterMs = 0.5,
           .afterGap = 5,
           .windowLagMs = 6,
           .windowHandleMs = 7,
           .bufferMs = 8.0,
           .network = "ethernet",
           .relay = "tcp",
           .route = "host",
           .rttMs = 9.5},
       }) {
    expectRoundTrip(m, writeFromWatch, readWatch);
  }
  // A probe has no tag or envelope, so it is read as a plain record and not as a union. The same
  // holds for the source list below.
  expectRoundTrip(Probe{{VideoCodec::h264}, {VideoCodec::h264, VideoCodec::av1}, true}, writeProbe,
                  [](const Json& j) { return readRecord<Probe>(j); });
  // The title mixes quotes, a backslash and a tab, so the escapes are also checked in a string
  // nested in a list of records.
  expectRoundTrip(SourceList{{SourceInfo{.id = "test:1280x720:noise",
                                         .kind = SourceKind::testPattern,
                                         .title = "\"quoted\" \\ \t",
                                         .width = 1280,
                                         .height = 720,
                                         .detected = false,
                                         .exe = "x",
                                         .thumbnail = "AAAA"}}},
                  writeSourceList, [](const Json& j) { return readRecord<SourceList>(j); });
}

// Two different ways to fail. The first message is the union's unknown kind, which writeUnion
// refuses before any text is made. The second is a valid kind, and the writer fails only on
// reaching the enum inside it, when the envelope has already been started.
TEST(LineWriter, RecordsThatCanNeverBeSentFailToSerialise) {
  EXPECT_THROW(writeFromLive(FromLiveUnknown{"mystery"}), std::exception);
  EXPECT_THROW(writeFromLive(FromLiveState{LiveState::unknown, std::nullopt}), std::exception);
}

}  // namespace
}  // namespace orvel::helper::lines
