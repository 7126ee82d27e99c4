// The helper's answers and line records: the keys and omissions the helper and the app rely on.

#include "proto/helper_lines.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "proto/tests/state_error_of.hpp"

namespace orvel::proto {
namespace {

// Uses the library's own parser instead of parseJson, so a failure in these tests points at the
// record readers and not at the text reader.
Json parse(std::string_view text) {
  return Json::parse(text);
}

TEST(ProbeAndSources, ReadsDefaultsAndKeepsCodecOrder) {
  // Three cases in one text: vp9 has no member here, decoders is present but empty, and the null
  // x264 reads as false, just as if the key were absent.
  const auto probe =
      Probe::fromJson(parse(R"({"encoders":["h264","vp9","av1"],"decoders":[],"x264":null})"));
  // The unknown codec becomes a member of the list instead of being dropped, so three names give
  // three entries and av1 stays third.
  EXPECT_EQ(probe.encoders,
            (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::unknown, VideoCodec::av1}))
      << "an unknown codec keeps its place";
  EXPECT_TRUE(probe.decoders.empty());
  EXPECT_FALSE(probe.x264);
  // Empty lists are still written, while an x264 left at false gives no key at all.
  EXPECT_EQ((Probe{.encoders = {}, .decoders = {}}).toJson().dump(),
            R"({"encoders":[],"decoders":[]})");

  // The text does not come back byte for byte: exe is null on the way in and has no key on the way
  // out, while detected is written even when false.
  const auto source = SourceInfo::fromJson(parse(
      R"({"id":"test:640x480","kind":"test_pattern","title":"t","width":640,"height":480,"detected":false,"exe":null})"));
  EXPECT_EQ(source.kind, SourceKind::testPattern);
  EXPECT_FALSE(source.exe.has_value());
  EXPECT_FALSE(source.thumbnail.has_value());
  EXPECT_EQ(
      source.toJson().dump(),
      R"({"id":"test:640x480","kind":"test_pattern","title":"t","width":640,"height":480,"detected":false})");
}

TEST(ProbeAndSources, ListsCompareInOrder) {
  const SourceInfo a{
      .id = "w:1", .kind = SourceKind::window, .title = "a", .width = 1, .height = 1};
  const SourceInfo b{
      .id = "m:2", .kind = SourceKind::monitor, .title = "b", .width = 2, .height = 2};
  EXPECT_EQ((SourceList{{a, b}}), (SourceList{{a, b}}));
  EXPECT_EQ(std::hash<SourceList>{}(SourceList{{a, b}}),
            std::hash<SourceList>{}(SourceList{{a, b}}));
  // The same two sources the other way round are a different list, so a change of order alone
  // counts as a change.
  EXPECT_NE((SourceList{{a, b}}), (SourceList{{b, a}}));
}

TEST(ProbeAndSources, PrintableForms) {
  EXPECT_EQ(toString(Probe{.encoders = {VideoCodec::h264},
                           .decoders = {VideoCodec::av1, VideoCodec::h264}}),
            "Probe(encoders: [VideoCodec.h264], decoders: [VideoCodec.av1, VideoCodec.h264], x264: "
            "false)");
  // Enum members print by their code names, so the kind shows as SourceKind.testPattern here and
  // as test_pattern in JSON. An absent exe prints as null, although the writer leaves its key out.
  EXPECT_EQ(toString(SourceInfo{.id = "w:1",
                                .kind = SourceKind::testPattern,
                                .title = "t",
                                .width = 1,
                                .height = 2,
                                .detected = true,
                                .thumbnail = "iVBORw0KGgo="}),
            "SourceInfo(id: w:1, kind: SourceKind.testPattern, title: t, width: 1, height: 2, "
            "detected: true, "
            "exe: null, thumbnail: iVBORw0KGgo=)");
  // The underscore only keeps the member clear of the C++ keyword auto, and the printed form drops
  // it.
  EXPECT_EQ(toString(StreamEncoder::auto_), "StreamEncoder.auto");
  EXPECT_EQ(toString(StreamQuality{.fps = 60, .maxKbps = 16000}),
            "StreamQuality(fps: 60, maxKbps: 16000, maxHeight: null)");
}

TEST(ProbeAndSources, UnknownMembersAreNeverSent) {
  // A reader may produce unknown from text it has no member for, but no text stands for it on the
  // way out. Writing it therefore throws instead of sending a made-up word.
  EXPECT_EQ(stateErrorOf([] { writeValue(StreamDecoder::unknown); }),
            "StreamDecoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(StreamEncoder::unknown); }),
            "StreamEncoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(RunningDecoder::unknown); }),
            "RunningDecoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(LiveState::unknown); }),
            "LiveState.unknown is never sent");
  // Here the bad member sits inside a record. The throw leaves toJson as a whole, so no
  // half-written object comes back.
  EXPECT_EQ(stateErrorOf([] { SourceInfo{.kind = SourceKind::unknown}.toJson(); }),
            "SourceKind.unknown is never sent");
  EXPECT_EQ(writeValue(StreamDecoder::auto_), "auto");
  EXPECT_EQ(writeValue(SourceKind::testPattern), "test_pattern");
}

TEST(LiveLines, ReadsWhatTheRulesAllow) {
  // ToLiveStop has no fields, so its payload is never looked at, and even a number under d is
  // accepted.
  EXPECT_EQ(readUnion<ToLive>(parse(R"({"t":"stop","d":5})")), ToLive(ToLiveStop{}));
  // An unknown tag is not an error. The value keeps the tag and drops the payload, so {"x":1}
  // leaves no trace.
  EXPECT_EQ(readUnion<ToLive>(parse(R"({"t":"pause","d":{"x":1}})")),
            ToLive(ToLiveUnknown{"pause"}));

  // Both max_height, inside the nested quality record, and encoder are null here. Each reads as
  // absent, and the text written below has neither key.
  const auto start = std::get<ToLiveStart>(readUnion<ToLive>(parse(
      R"({"t":"start","d":{"url":"u","token":"t","source":"w:1","quality":{"fps":60,"max_kbps":9000,"max_height":null},"codec":"h264","game_audio":true,"encoder":null}})")));
  EXPECT_FALSE(start.encoder.has_value());
  EXPECT_FALSE(start.quality.maxHeight.has_value());
  EXPECT_EQ(
      toJson(ToLive(start)).dump(),
      R"({"t":"start","d":{"url":"u","token":"t","source":"w:1","quality":{"fps":60,"max_kbps":9000},"codec":"h264","game_audio":true}})");

  const auto stats = std::get<FromLiveStats>(readUnion<FromLive>(parse(
      R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":60,"kbps":1,"target_kbps":2,"keyframes":3,"game_audio":false}})")));
  // The line carries the integer 60, and a real field takes it as 60.0.
  EXPECT_EQ(stats.fps, 60.0);
  // This line has no encoder key at all, which gives the same result as the null encoder of the
  // start line above.
  EXPECT_FALSE(stats.encoder.has_value());

  const auto noReason = std::get<FromLiveState>(
      readUnion<FromLive>(parse(R"({"t":"state","d":{"state":"ended","reason":null}})")));
  EXPECT_FALSE(noReason.reason.has_value());
  // An unknown word in a known field is handled apart from an unknown tag: the frame still reads
  // as FromLiveState, and only its state becomes unknown. The line also has no reason key, which
  // is allowed.
  EXPECT_EQ(
      std::get<FromLiveState>(readUnion<FromLive>(parse(R"({"t":"state","d":{"state":"paused"}})")))
          .state,
      LiveState::unknown);
}

TEST(LiveLines, PrintableFormsHideTheToken) {
  // Only the token is replaced in the printable form, and the url and source stay readable. The
  // JSON form must still carry the real token, since the helper needs it.
  const ToLiveStart start{.url = "wss://m",
                          .token = "room-secret",
                          .source = "m:1",
                          .quality = {.fps = 30, .maxKbps = 2000},
                          .codec = VideoCodec::h264,
                          .gameAudio = true,
                          .encoder = StreamEncoder::auto_};
  EXPECT_EQ(
      toString(start),
      "ToLiveStart(url: wss://m, token: <redacted>, source: m:1, quality: StreamQuality(fps: 30, "
      "maxKbps: 2000, maxHeight: null), codec: VideoCodec.h264, gameAudio: true, encoder: "
      "StreamEncoder.auto)");
  // A field name is printed exactly as declared, so on_ keeps its underscore, unlike the enum
  // member auto_.
  EXPECT_EQ(toString(ToLive(ToLiveGameAudio{true})), "ToLiveGameAudio(on_: true)");
  EXPECT_EQ(toString(ToLive(ToLiveUnknown{"pause"})), "ToLiveUnknown(pause)");
  EXPECT_EQ(toString(FromLive(FromLiveUnknown{"x"})), "FromLiveUnknown(x)");
  EXPECT_EQ(toString(ToLive(ToLiveStop{})), "ToLiveStop()");
}

TEST(LiveLines, UnknownKindsCompareByTag) {
  // The line read here carries [1] as its payload and the built value has none, yet they are equal
  // because only the tag is kept.
  EXPECT_EQ(ToLive(ToLiveUnknown{"a"}), readUnion<ToLive>(parse(R"({"t":"a","d":[1]})")));
  EXPECT_NE(ToLive(ToLiveUnknown{"a"}), ToLive(ToLiveUnknown{"b"}));
  // Equal values must hash alike, or lookups in hashed containers would miss them. Neither value
  // keeps a payload, so a line without d hashes the same.
  EXPECT_EQ(hashValue(ToLive(ToLiveUnknown{"a"})),
            hashValue(readUnion<ToLive>(parse(R"({"t":"a"})"))));
}

TEST(WatchLines, WritesTheHelloAsTheViewerReadsIt) {
  ToWatchHello hello{.url = "wss://m",
                     .token = "viewer-secret",
                     .streamer = "u7",
                     .title = "",
                     .fullscreen = false,
                     .showStats = false,
                     .volume = 1.0,
                     .decoder = StreamDecoder::auto_};
  // Empty, false and default values are all written here. Only the unset window has no key,
  // because it is the one optional field.
  EXPECT_EQ(
      toJson(ToWatch(hello)).dump(),
      R"({"t":"hello","d":{"url":"wss://m","token":"viewer-secret","streamer":"u7","title":"","fullscreen":false,"show_stats":false,"volume":1.0,"decoder":"auto"}})");
  // The two forms write the same real differently: volume 1.0 prints as 1 here but is 1.0 in the
  // JSON above.
  EXPECT_EQ(
      toString(hello),
      "ToWatchHello(url: wss://m, token: <redacted>, streamer: u7, title: , fullscreen: false, "
      "showStats: false, volume: 1, decoder: StreamDecoder.auto, window: null)");
  hello.window = WindowRect{.x = -1920, .y = 0, .width = 800, .height = 600};
  // The searched text ends with two closing braces, one for the rectangle and one for d, which
  // also pins window as the last key of the payload.
  EXPECT_NE(
      toJson(ToWatch(hello)).dump().find(R"("window":{"x":-1920,"y":0,"width":800,"height":600}})"),
      std::string::npos);
  for (const auto& [line, text] : {std::pair{ToWatch(ToWatchShow{}), R"({"t":"show"})"},
                                   std::pair{ToWatch(ToWatchEnded{}), R"({"t":"ended"})"},
                                   std::pair{ToWatch(ToWatchStop{}), R"({"t":"stop"})"}}) {
    // Kinds without fields write the tag alone, with no empty d object beside it.
    EXPECT_EQ(toJson(line).dump(), text);
  }
}

TEST(WatchLines, ReadsHelperLines) {
  // The integer 1 is accepted for a real field, as it was for fps in the live stats.
  EXPECT_EQ(
      std::get<FromWatchVolume>(readUnion<FromWatch>(parse(R"({"t":"volume","d":{"volume":1}})")))
          .volume,
      1.0);
  // The null codec and the absent decoder take the two different ways to the same empty optional.
  const auto status = std::get<FromWatchStatus>(readUnion<FromWatch>(parse(
      R"({"t":"status","d":{"width":1,"height":1,"fps":1,"kbps":1,"frames":0,"freezes":0,"codec":null}})")));
  EXPECT_FALSE(status.codec.has_value());
  EXPECT_FALSE(status.decoder.has_value());
  // Everything up to window_handle_ms is given a value. The null rtt_ms and the absent network are
  // the optional ones.
  const auto net = std::get<FromWatchNet>(readUnion<FromWatch>(parse(
      R"({"t":"net","d":{"packets":1,"lost":0,"nacks":0,"plis":0,"jitter_ms":3,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0,"rtt_ms":null}})")));
  EXPECT_EQ(net.jitterMs, 3.0);
  EXPECT_FALSE(net.rttMs.has_value());
  EXPECT_FALSE(net.network.has_value());
  EXPECT_EQ(readUnion<FromWatch>(parse(R"({"t":"hover","d":{"x":1}})")),
            FromWatch(FromWatchUnknown{"hover"}));
  EXPECT_EQ(toString(FromWatch(FromWatchUnknown{"hover"})), "FromWatchUnknown(hover)");
  EXPECT_EQ(toString(FromWatch(FromWatchWindow{{.x = -5, .y = 1, .width = 2, .height = 3}})),
            "FromWatchWindow(rect: WindowRect(x: -5, y: 1, width: 2, height: 3))");
}

// Counts and sizes can never be negative on a line: the records hold them unsigned, as wide as
// the lines carry them, and the readers refuse what does not fit.
static_assert(std::is_same_v<decltype(FromLiveStats::width), std::uint32_t>);
static_assert(std::is_same_v<decltype(FromLiveStats::kbps), std::uint32_t>);
// Running totals such as keyframes, frames and lost are 64 bits wide, but nacks is held in 32, so
// the widths cannot be guessed from the kind of number.
static_assert(std::is_same_v<decltype(FromLiveStats::keyframes), std::uint64_t>);
static_assert(std::is_same_v<decltype(FromWatchStatus::frames), std::uint64_t>);
static_assert(std::is_same_v<decltype(FromWatchNet::lost), std::uint64_t>);
static_assert(std::is_same_v<decltype(FromWatchNet::nacks), std::uint32_t>);
static_assert(std::is_same_v<decltype(SourceInfo::height), std::uint32_t>);
static_assert(std::is_same_v<decltype(StreamQuality::maxHeight), std::optional<std::uint32_t>>);
// Only the position is signed: a window may lie left of or above the origin, but its width and
// height start at 0.
static_assert(std::is_same_v<decltype(WindowRect::x), std::int32_t>);
static_assert(std::is_same_v<decltype(WindowRect::width), std::uint32_t>);

TEST(HelperLineValues, IntegersOutsideTheirWidthAreRefused) {
  // Gives "read" when nothing was thrown, so accepted and refused lines can both be checked by
  // comparing one string.
  const auto errorOf = [](std::string_view text) {
    try {
      readUnion<FromWatch>(parse(text));
    } catch (const FormatError& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  // These are the exact ends of the ranges: -2^31 and 2^31-1 for the signed position, 2^32-1 and 0
  // for the unsigned size.
  EXPECT_EQ(
      errorOf(
          R"({"t":"window","d":{"rect":{"x":-2147483648,"y":2147483647,"width":4294967295,"height":0}}})"),
      "read");
  // 2147483648 is 2^31, one past the largest signed 32-bit value. The message gives the whole
  // path, rect.y, not just the inner key.
  EXPECT_EQ(errorOf(R"({"t":"window","d":{"rect":{"x":0,"y":2147483648,"width":1,"height":1}}})"),
            "bad window frame: rect.y: expected a signed 32-bit integer, found 2147483648");
  // The value decides, not the minus sign: -0 is zero and fits an unsigned field, while the -1
  // below does not.
  EXPECT_EQ(errorOf(R"({"t":"window","d":{"rect":{"x":0,"y":0,"width":1,"height":-0}}})"), "read");
  EXPECT_EQ(
      errorOf(
          R"({"t":"net","d":{"packets":-1,"lost":0,"nacks":0,"plis":0,"jitter_ms":0,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0}})"),
      "bad net frame: packets: expected an unsigned 64-bit integer, found -1");
}

TEST(HelperLineValues, RealsAreTheNearestFloat) {
  // Puts the number into the frame as text, so each case goes through parsing and narrowing just
  // as a real line does.
  const auto volumeOf = [](std::string_view number) {
    return std::get<FromWatchVolume>(readUnion<FromWatch>(parse(R"({"t":"volume","d":{"volume":)" +
                                                                std::string(number) + "}}")))
        .volume;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(volumeOf("0.35"), 0.35f);
  EXPECT_EQ(volumeOf("1e39"), inf) << "past the float range: infinite, not refused, not 0";
  EXPECT_EQ(volumeOf("-1e39"), -inf);
  EXPECT_EQ(volumeOf("3.4028235e38"), max);
  // The largest float is about 3.40282347e38, and the point halfway to the next step is about
  // 3.402823568e38. So 3.40282356e38 rounds back to the maximum, and 3.40282357e38 goes to
  // infinity.
  EXPECT_EQ(volumeOf("3.40282356e38"), max) << "less than half a step past the largest float";
  EXPECT_EQ(volumeOf("3.40282357e38"), inf) << "half a step or more";
  // The smallest float above zero is about 1.4e-45, so 1e-50 rounds to 0 and is not refused.
  EXPECT_EQ(volumeOf("1e-50"), 0.0f);
  // 16777217 is 2^24+1, halfway between the floats 16777216 and 16777218. The tie goes to the one
  // with the even mantissa, 16777216.
  EXPECT_EQ(volumeOf("16777217"), 16777216.0f);

  // Written as the float's own shortest text; not finite as null.
  EXPECT_EQ(toJson(FromWatch(FromWatchVolume{0.35f})).dump(),
            R"({"t":"volume","d":{"volume":0.35}})");
  // A whole number keeps its .0, so the text still shows a real and not an integer.
  EXPECT_EQ(toJson(FromWatch(FromWatchVolume{60.0f})).dump(),
            R"({"t":"volume","d":{"volume":60.0}})");
  // JSON has no text for infinity. A volume read from 1e39 would therefore go back out as null,
  // not as the number that came in.
  EXPECT_EQ(toJson(FromWatch(FromWatchVolume{inf})).dump(),
            R"({"t":"volume","d":{"volume":null}})");
}

}  // namespace
}  // namespace orvel::proto
