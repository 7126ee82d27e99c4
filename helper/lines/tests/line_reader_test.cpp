// The helper's strict reading of ToLive and ToWatch lines: what is accepted, what it yields,
// and the category and position of each refusal.

#include "helper/lines/line_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvel::helper::lines {
namespace {

using namespace proto;

// Unwraps a parse that should have succeeded. A refusal is reported with its category, column and
// reason, which a bare std::get would lose in a bad_variant_access.
template <class M>
M accepted(const LineParse<M>& parsed, const std::string& line) {
  if (const auto* refusal = std::get_if<LineRefusal>(&parsed)) {
    ADD_FAILURE() << line << " refused: " << categoryName(refusal->category) << " at "
                  << refusal->column << ": " << refusal->reason;
    // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used in one that
    // returns a value, so a default message is handed back after the failure is recorded.
    return M{};
  }
  return std::get<M>(parsed);
}

ToLive live(const std::string& line) {
  return accepted(parseToLive(line), line);
}
ToWatch watch(const std::string& line) {
  return accepted(parseToWatch(line), line);
}

// Members only, without braces or a trailing comma, so that a test can append more members or cut
// one out before closing the object. The optional encoder is left to the tests that need it.
const std::string kStart =
    R"("url":"wss://media.example/rtc","token":"tok","source":"w:42",)"
    R"("quality":{"max_height":1080,"fps":60,"max_kbps":8000},"codec":"h264","game_audio":true)";

// Members only, like kStart. "volume" has to stay last: WatchRefusals removes it by erasing from
// its comma to the end of the string.
const std::string kHello = R"("url":"wss://m","token":"tok","streamer":"ann","title":"Run",)"
                           R"("fullscreen":false,"show_stats":true,"volume":0.5)";

TEST(LineReader, ReadsEveryToLiveTag) {
  const auto start =
      std::get<ToLiveStart>(live(R"({"t":"start","d":{)" + kStart + R"(,"encoder":"x264"}})"));
  EXPECT_EQ(start.url, "wss://media.example/rtc");
  EXPECT_EQ(start.token, "tok");
  EXPECT_EQ(start.source, "w:42");
  // The designators follow the order in which the record declares its members, while the line
  // names max_height first; members are matched by key, not by position.
  EXPECT_EQ(start.quality, (StreamQuality{.fps = 60, .maxKbps = 8000, .maxHeight = 1080}));
  EXPECT_EQ(start.codec, VideoCodec::h264);
  EXPECT_TRUE(start.gameAudio);
  EXPECT_EQ(start.encoder, StreamEncoder::x264);

  // max_height is left out here, so the expected record leaves maxHeight unset as well.
  EXPECT_EQ(live(R"({"t":"quality","d":{"quality":{"fps":30,"max_kbps":2500}}})"),
            (ToLive{ToLiveQuality{{.fps = 30, .maxKbps = 2500}}}));
  EXPECT_EQ(live(R"({"t":"codec","d":{"codec":"av1"}})"), ToLive{ToLiveCodec{VideoCodec::av1}});
  EXPECT_EQ(live(R"({"t":"game_audio","d":{"on":false}})"), ToLive{ToLiveGameAudio{false}});
  EXPECT_EQ(live(R"({"t":"stop"})"), ToLive{ToLiveStop{}});
}

TEST(LineReader, ReadsEveryToWatchTag) {
  const auto hello = std::get<ToWatchHello>(
      watch(R"({"t":"hello","d":{)" + kHello +
            R"(,"window":{"x":-1920,"y":-8,"width":1280,"height":720},"decoder":"cpu"}})"));
  EXPECT_EQ(hello.streamer, "ann");
  EXPECT_EQ(hello.title, "Run");
  EXPECT_TRUE(hello.showStats);
  EXPECT_FALSE(hello.fullscreen);
  EXPECT_EQ(hello.volume, 0.5);
  // Negative positions are ordinary values: x and y are signed, width and height are not.
  EXPECT_EQ(hello.window, (WindowRect{-1920, -8, 1280, 720}));
  EXPECT_EQ(hello.decoder, StreamDecoder::cpu);

  EXPECT_EQ(watch(R"({"t":"prefs","d":{"show_stats":false,"volume":1}})"),
            (ToWatch{ToWatchPrefs{false, 1.0}}));
  EXPECT_EQ(watch(R"({"t":"ended"})"), ToWatch{ToWatchEnded{}});
  // A kind without fields takes an explicit null payload as well as a missing one. An empty object
  // is refused, as the tables below show.
  EXPECT_EQ(watch(R"({"t":"show","d":null})"), ToWatch{ToWatchShow{}});
  EXPECT_EQ(watch(R"({"t":"stop"})"), ToWatch{ToWatchStop{}});
}

// Covers both ways of saying nothing, leaving the member out and writing null, which must give the
// same record.
TEST(LineReader, OptionalFieldsAbsentOrNullAreNone) {
  for (const std::string extra : {"", R"(,"encoder":null)"}) {
    const auto start = std::get<ToLiveStart>(live(R"({"t":"start","d":{)" + kStart + extra + "}}"));
    EXPECT_FALSE(start.encoder.has_value()) << extra;
  }
  for (const std::string quality :
       {R"({"fps":60,"max_kbps":1})", R"({"max_height":null,"fps":60,"max_kbps":1})"}) {
    const auto change =
        std::get<ToLiveQuality>(live(R"({"t":"quality","d":{"quality":)" + quality + "}}"));
    EXPECT_FALSE(change.quality.maxHeight.has_value()) << quality;
  }
  for (const std::string extra : {"", R"(,"window":null,"decoder":null)"}) {
    const auto hello =
        std::get<ToWatchHello>(watch(R"({"t":"hello","d":{)" + kHello + extra + "}}"));
    EXPECT_FALSE(hello.window.has_value()) << extra;
    // Unlike the encoder, which stays empty, a decoder that is absent or null reads as auto_.
    EXPECT_EQ(hello.decoder, StreamDecoder::auto_) << extra;
  }
}

TEST(LineReader, LenientInMemberOrderAndUnknownMembers) {
  // The payload before the tag reads the same as after it.
  EXPECT_EQ(live(R"({"d":{"codec":"av1"},"t":"codec"})"),
            live(R"({"t":"codec","d":{"codec":"av1"}})"));
  EXPECT_EQ(watch(R"({"d":{"volume":0.25,"show_stats":true},"t":"prefs"})"),
            (ToWatch{ToWatchPrefs{true, 0.25}}));
  // Unknown members anywhere are read and dropped, whatever their form.
  EXPECT_EQ(live(R"({"v":2,"t":"game_audio","x":[1,{"y":null}],"d":{"on":true,"later":{"a":[]}}})"),
            ToLive{ToLiveGameAudio{true}});
  // White space around tokens, escapes in strings.
  std::string start = kStart;
  start.replace(start.find(R"("w:42")"), 6, R"("w:\u0034\"\\")");
  EXPECT_EQ(std::get<ToLiveStart>(live("{ \"t\" : \"start\" ,\r\n\"d\":{" + start + "} }")).source,
            "w:4\"\\");
}

TEST(LineReader, ValueForms) {
  // A 32-bit real: integers too, rounded to the nearest float.
  EXPECT_EQ(
      std::get<ToWatchPrefs>(watch(R"({"t":"prefs","d":{"show_stats":true,"volume":1}})")).volume,
      1.0);
  EXPECT_EQ(
      std::get<ToWatchPrefs>(watch(R"({"t":"prefs","d":{"show_stats":true,"volume":0.1}})")).volume,
      static_cast<double>(0.1f));
  // Any JSON number is taken as the nearest float, however far past the float range (or even the
  // double range) it lies: beyond the largest float an infinity, below the smallest zero.
  const auto volume = [](const std::string& number) {
    // The number is pasted in as text, so its exact spelling reaches the reader instead of being
    // rounded by the compiler first.
    return std::get<ToWatchPrefs>(
               watch(R"({"t":"prefs","d":{"show_stats":true,"volume":)" + number + "}}"))
        .volume;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The edges of rounding to a float. 3.4028235e38 still rounds to the largest float, while
  // 3.40282357e38 lies past the midpoint to the next power of two and becomes infinite. The long
  // 1.0000000596... is just above 1 + 2^-24, halfway between 1 and the next float. Going through a
  // double would lose the last digits, leave an exact tie and round to the even neighbour 1.0, so
  // this row fails for a reader that rounds twice.
  const std::pair<std::string, float> reals[] = {
      {"1e-60", 0.0f},
      {"-1e-400", -0.0f},
      {"1e39", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.40282357e38", inf},
      {std::string(400, '9'), inf},
      {"0." + std::string(400, '0') + "1", 0.0f},
      {"1.00000005960464477539062500001", 1.0000001f},  // just past the halfway point
      {"-0", -0.0f},
  };
  for (const auto& [text, expected] : reals) {
    const float got = volume(text);
    EXPECT_EQ(got, expected) << text;
    // Zero and negative zero compare equal, so the check above cannot tell them apart; the sign
    // bit can.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
  }
  // Integer ranges at their edges.
  const auto rect = [](const std::string& fields) {
    // Wraps the given members in a window inside a full hello. value() throws if the window came
    // out empty, which fails the test.
    return std::get<ToWatchHello>(
               watch(R"({"t":"hello","d":{)" + kHello + R"(,"window":{)" + fields + "}}}"))
        .window.value();
  };
  // Both ends of the signed range for the position and both ends of the unsigned range for the
  // size. One step past the unsigned end, 4294967296, is among the refusals below.
  EXPECT_EQ(rect(R"("x":-2147483648,"y":2147483647,"width":4294967295,"height":0)"),
            (WindowRect{INT32_MIN, INT32_MAX, 4294967295, 0}));
  // UTF-8 text and escaped astral characters come through as UTF-8.
  std::string hello = kHello;
  // The é stands in the line as raw UTF-8, the second character as a surrogate pair. D83C gives
  // 0x3C << 10 = 0xF000, DFAE gives 0x3AE, and with 0x10000 added the code point is U+1F3AE, the
  // four bytes F0 9F 8E AE.
  hello.replace(hello.find(R"("Run")"), 5, R"("Café \ud83c\udfae")");
  EXPECT_EQ(std::get<ToWatchHello>(watch(R"({"t":"hello","d":{)" + hello + "}}")).title,
            "Caf\xC3\xA9 \xF0\x9F\x8E\xAE");
}

// One row of the refusal table. Columns count bytes from 1: in {"t":5} the 5 is at column 6.
struct Refused {
  std::string line;
  RefusalCategory category;
  std::size_t column;
};

// Found by GoogleTest through the parameter's type, so a failing row shows its line and not the
// raw bytes of the struct.
void PrintTo(const Refused& r, std::ostream* out) {
  *out << r.line;
}

// Each row becomes a test of its own, so one wrong refusal does not hide the others.
class LiveRefusals : public testing::TestWithParam<Refused> {};

TEST_P(LiveRefusals, CategoryAndColumn) {
  const auto& c = GetParam();
  const auto parsed = parseToLive(c.line);
  ASSERT_TRUE(std::holds_alternative<LineRefusal>(parsed)) << c.line;
  const auto& refusal = std::get<LineRefusal>(parsed);
  EXPECT_EQ(categoryName(refusal.category), categoryName(c.category)) << refusal.reason;
  // No row contains a line feed, so the line is 1 throughout; counting across line feeds has a
  // separate test at the end.
  EXPECT_EQ(refusal.line, 1u);
  EXPECT_EQ(refusal.column, c.column) << refusal.reason;
}

using RC = RefusalCategory;

// The column shows where reading gave up. A value that does not fit is reported at its first byte,
// a repeated member at its second name, a missing one at the closing brace of its object: in
// {"t":"codec","d":{}} that is column 19. A number where a tag or an enum belongs is a syntax
// refusal, but a misspelt enum, or a number where a boolean belongs, is a data refusal. Integers
// are judged by spelling too, so 60.0 and 6e1 are refused although both equal 60.
INSTANTIATE_TEST_SUITE_P(
    Table, LiveRefusals,
    testing::Values(
        // Eof: the text ends inside a value
        // (noticed just past the last byte)
        Refused{R"({"t":"stop")", RC::eof, 12}, Refused{R"({"t":"st)", RC::eof, 9},
        Refused{R"({"t":"codec","d":{"codec":"h264"})", RC::eof, 34},
        Refused{R"({"t":"game_audio","d":{"on":tr)", RC::eof, 31},
        Refused{R"({"t":"quality","d":{"quality":{"fps":-)", RC::eof, 39},
        // Syntax: malformed JSON, trailing text, non-string tag, too deep
        Refused{"nonsense", RC::syntax, 2}, Refused{R"({t:"stop"})", RC::syntax, 2},
        Refused{R"({"t":"stop",})", RC::syntax, 13},
        Refused{R"({"t":"stop"}{"t":"stop"})", RC::syntax, 13},
        Refused{R"({"t":"stop"},)", RC::syntax, 13}, Refused{R"({"t":5})", RC::syntax, 6},
        Refused{R"({"t":"codec","d":{"codec":7}})", RC::syntax, 27},
        Refused{R"({"t":"stop","x":01})", RC::syntax, 18},
        Refused{R"({"t":"stop","x":"a)"
                "\x01"
                R"("})",
                RC::syntax, 19},
        Refused{R"({"t":"stop","x":")"
                "\xC3\x28"
                R"("})",
                RC::syntax, 18},
        Refused{R"({"t":"stop","x":"\ud800"})", RC::syntax, 24},
        Refused{R"({"t":"stop","x":"\q"})", RC::syntax, 18},
        // Data: well-formed but not a message
        Refused{"[1,2]", RC::data, 1}, Refused{R"("stop")", RC::data, 1},
        Refused{R"({"t":"Stop"})", RC::data, 6}, Refused{R"({"t":"pause"})", RC::data, 6},
        Refused{R"({"d":null})", RC::data, 10}, Refused{R"({"t":"stop","t":"stop"})", RC::data, 13},
        Refused{R"({"t":"stop","d":{}})", RC::data, 17},
        Refused{R"({"t":"stop","d":[]})", RC::data, 17},
        Refused{R"({"t":"stop","d":null,"d":null})", RC::data, 22},
        Refused{R"({"t":"codec"})", RC::data, 13},
        Refused{R"({"t":"codec","d":["h264"]})", RC::data, 18},
        Refused{R"({"t":"codec","d":{"codec":"H264"}})", RC::data, 27},
        Refused{R"({"t":"codec","d":{"codec":"h264","codec":"av1"}})", RC::data, 34},
        Refused{R"({"t":"codec","d":{}})", RC::data, 19},
        Refused{R"({"t":"game_audio","d":{"on":"true"}})", RC::data, 29},
        Refused{R"({"t":"game_audio","d":{"on":1}})", RC::data, 29},
        Refused{R"({"t":"game_audio","d":{"on":null}})", RC::data, 29},
        Refused{R"({"t":"quality","d":{"quality":{"fps":60.0,"max_kbps":1}}})", RC::data, 38},
        Refused{R"({"t":"quality","d":{"quality":{"fps":6e1,"max_kbps":1}}})", RC::data, 38},
        Refused{R"({"t":"quality","d":{"quality":{"fps":60,"max_kbps":-1}}})", RC::data, 52},
        Refused{R"({"t":"quality","d":{"quality":{"fps":4294967296,"max_kbps":1}}})", RC::data, 38},
        Refused{R"({"t":"quality","d":{"quality":[60,1]}})", RC::data, 31},
        // A held payload is read once the tag is known; its refusal points into it.
        Refused{R"({"d":{"codec":"vp8"},"t":"codec"})", RC::data, 15}));

TEST(LineReader, StartWithoutCodecIsRefusedAtTheEndOfItsPayload) {
  std::string payload = kStart;
  // 15 is the length of the searched text, leading comma included, so the members left on either
  // side stay correctly separated.
  payload.erase(payload.find(R"(,"codec":"h264")"), 15);
  const std::string line = R"({"t":"start","d":{)" + payload + "}}";
  const auto refusal = std::get<LineRefusal>(parseToLive(line));
  EXPECT_EQ(refusal.category, RC::data);
  // Columns start at 1, so the envelope's brace is at line.size() and the payload's one before it.
  EXPECT_EQ(refusal.column, line.size() - 1);  // the payload's closing brace
}

TEST(LineReader, WatchRefusals) {
  // Returns a word for an accepted line as well, so a line that wrongly passes shows up as a
  // readable mismatch.
  const auto category = [](const std::string& line) {
    const auto parsed = parseToWatch(line);
    if (!std::holds_alternative<LineRefusal>(parsed)) return std::string("accepted");
    return std::string(categoryName(std::get<LineRefusal>(parsed).category));
  };
  // "volume" is required; the window needs all four fields and unsigned sizes.
  std::string noVolume = kHello;
  // Erases to the end of the string, which works because "volume" is the last member of kHello.
  noVolume.erase(noVolume.find(R"(,"volume":0.5)"));
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + noVolume + "}}"), "Data");
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + kHello +
                     R"(,"window":{"x":0,"y":0,"width":-1,"height":1}}})"),
            "Data");
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + kHello + R"(,"window":{"x":0,"y":0,"width":1}}})"),
            "Data");
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + kHello + R"(,"volume":"loud"}})"), "Data");
  // The value 2 plays no part here: kHello already holds a volume, and the second one is refused
  // for being a repeat.
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + kHello + R"(,"volume":2}})"), "Data")
      << "a repeated member";
  EXPECT_EQ(category(R"({"t":"hello","d":{)" + kHello + R"(,"decoder":"gpu"}})"), "Data");
  EXPECT_EQ(category(R"({"t":"ended","d":{}})"), "Data");
  EXPECT_EQ(category(R"({"t":"start"})"), "Data");  // a live tag is not a watch tag
  // The payload is closed but the envelope is not, so the text ends too early even though the
  // message itself is complete.
  EXPECT_EQ(category(R"({"t":"prefs","d":{"show_stats":true,"volume":0.5})"), "Eof");
}

TEST(LineReader, DepthLimit) {
  // The envelope is the first level; 127 levels are read, the 128th is refused.
  const auto nested = [](int levels) {
    // The envelope counts as one level, so only levels - 1 arrays are opened: 126 of them for 127
    // levels.
    std::string value;
    for (int i = 1; i < levels; ++i) value += "[";
    for (int i = 1; i < levels; ++i) value += "]";
    return R"({"t":"stop","x":)" + (levels > 1 ? value : "0") + "}";
  };
  EXPECT_TRUE(std::holds_alternative<ToLive>(parseToLive(nested(127))));
  const auto refused = parseToLive(nested(128));
  ASSERT_TRUE(std::holds_alternative<LineRefusal>(refused));
  EXPECT_EQ(std::get<LineRefusal>(refused).category, RC::syntax);
  // The text before the first bracket is 16 bytes long. The 127th bracket opens level 128 and sits
  // at column 16 + 127 = 143, so the refusal points at the first bracket that goes too deep.
  EXPECT_EQ(std::get<LineRefusal>(refused).column, 16u + 127u);
  // Deep nesting costs no stack beyond the limit, however deep the text goes.
  EXPECT_TRUE(std::holds_alternative<LineRefusal>(parseToLive(nested(100000))));
}

TEST(LineReader, LinesAreCountedInsideTheText) {
  // The line feed is plain white space between the colon and the value. The unknown tag begins
  // right after it, so the line count goes up and the column starts again at 1.
  const auto refusal = std::get<LineRefusal>(parseToLive("{\"t\":\n\"nope\"}"));
  EXPECT_EQ(refusal.line, 2u);
  EXPECT_EQ(refusal.column, 1u);
}

}  // namespace
}  // namespace orvel::helper::lines
