// The helper's answers and line records: the keys and omissions the helper and the app rely on.

#include "proto/helper_lines.hpp"

#include <gtest/gtest.h>

#include "state_error_of.hpp"

namespace orvel::proto {
namespace {

// Uses the Json type's own parser, not parseJson, so that a failure here points at the record
// readers and writers.
Json parse(std::string_view text) {
  return Json::parse(text);
}

// Covers three ways a record treats a missing value: an unfamiliar name becomes a marker, a null
// flag becomes its default, and a null optional stays empty.
TEST(ProbeAndSources, ReadsDefaultsAndKeepsCodecOrder) {
  // "vp9" has no member of its own, so it must come back as VideoCodec::unknown between h264 and
  // av1 and not shorten the list.
  const auto probe =
      Probe::fromJson(parse(R"({"encoders":["h264","vp9","av1"],"decoders":[],"x264":null})"));
  EXPECT_EQ(probe.encoders,
            (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::unknown, VideoCodec::av1}))
      << "an unknown codec keeps its place";
  EXPECT_TRUE(probe.decoders.empty());
  // A null flag reads as false and is no error.
  EXPECT_FALSE(probe.x264);
  // Empty lists are written, while a false x264 is left out.
  EXPECT_EQ((Probe{.encoders = {}, .decoders = {}}).toJson().dump(),
            R"({"encoders":[],"decoders":[]})");

  // The null exe and the absent thumbnail must read alike, as empty optionals.
  const auto source = SourceInfo::fromJson(parse(
      R"({"id":"test:640x480","kind":"test_pattern","title":"t","width":640,"height":480,"detected":false,"exe":null})"));
  EXPECT_EQ(source.kind, SourceKind::testPattern);
  EXPECT_FALSE(source.exe.has_value());
  EXPECT_FALSE(source.thumbnail.has_value());
  // Writing does not restore the null exe. Unlike x264 in Probe, a false detected is written, so
  // omission is settled field by field and not by type.
  EXPECT_EQ(
      source.toJson().dump(),
      R"({"id":"test:640x480","kind":"test_pattern","title":"t","width":640,"height":480,"detected":false})");
}

// Two lists built apart must be equal and hash alike when their contents match, and the order of
// the sources counts as content.
TEST(ProbeAndSources, ListsCompareInOrder) {
  const SourceInfo a{
      .id = "w:1", .kind = SourceKind::window, .title = "a", .width = 1, .height = 1};
  const SourceInfo b{
      .id = "m:2", .kind = SourceKind::monitor, .title = "b", .width = 2, .height = 2};
  EXPECT_EQ((SourceList{{a, b}}), (SourceList{{a, b}}));
  EXPECT_EQ(std::hash<SourceList>{}(SourceList{{a, b}}),
            std::hash<SourceList>{}(SourceList{{a, b}}));
  EXPECT_NE((SourceList{{a, b}}), (SourceList{{b, a}}));
}

// The printed form is apart from the wire form: it uses the C++ field names and shows an empty
// optional as null where the JSON leaves the key out.
TEST(ProbeAndSources, PrintableForms) {
  EXPECT_EQ(toString(Probe{.encoders = {VideoCodec::h264},
                           .decoders = {VideoCodec::av1, VideoCodec::h264}}),
            "Probe(encoders: [VideoCodec.h264], decoders: [VideoCodec.av1, VideoCodec.h264], x264: "
            "false)");
  // The kind prints as testPattern here, though its wire name is test_pattern.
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
  // The trailing underscore only keeps the member clear of the C++ keyword, so it must not show in
  // print.
  EXPECT_EQ(toString(StreamEncoder::auto_), "StreamEncoder.auto");
  EXPECT_EQ(toString(StreamQuality{.fps = 60, .maxKbps = 16000}),
            "StreamQuality(fps: 60, maxKbps: 16000, maxHeight: null)");
}

// Reading folds every unfamiliar name into unknown, so the original text is gone and there is
// nothing faithful to write. Writing such a member therefore has to fail with a message naming the
// type.
TEST(ProbeAndSources, UnknownMembersAreNeverSent) {
  EXPECT_EQ(stateErrorOf([] { writeValue(StreamDecoder::unknown); }),
            "StreamDecoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(StreamEncoder::unknown); }),
            "StreamEncoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(RunningDecoder::unknown); }),
            "RunningDecoder.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { writeValue(LiveState::unknown); }),
            "LiveState.unknown is never sent");
  // The refusal must also come through a record's toJson, not just from a direct writeValue of the
  // member.
  EXPECT_EQ(stateErrorOf([] { SourceInfo{.kind = SourceKind::unknown}.toJson(); }),
            "SourceKind.unknown is never sent");
  // Ordinary members give their wire names: no trailing underscore, and snake case for
  // testPattern.
  EXPECT_EQ(writeValue(StreamDecoder::auto_), "auto");
  EXPECT_EQ(writeValue(SourceKind::testPattern), "test_pattern");
}

TEST(LiveLines, ReadsWhatTheRulesAllow) {
  // A kind without fields ignores its payload, even one that is not an object, such as 5.
  EXPECT_EQ(readUnion<ToLive>(parse(R"({"t":"stop","d":5})")), ToLive(ToLiveStop{}));
  // An unfamiliar tag is no error: the line becomes the unknown kind, which keeps the tag and
  // drops the payload.
  EXPECT_EQ(readUnion<ToLive>(parse(R"({"t":"pause","d":{"x":1}})")),
            ToLive(ToLiveUnknown{"pause"}));

  // Both nulls, one at the top and one inside the nested quality, read as empty optionals. The
  // text written back has neither key, so a line with nulls does not survive a round trip letter
  // for letter.
  const auto start = std::get<ToLiveStart>(readUnion<ToLive>(parse(
      R"({"t":"start","d":{"url":"u","token":"t","source":"w:1","quality":{"fps":60,"max_kbps":9000,"max_height":null},"codec":"h264","game_audio":true,"encoder":null}})")));
  EXPECT_FALSE(start.encoder.has_value());
  EXPECT_FALSE(start.quality.maxHeight.has_value());
  EXPECT_EQ(
      toJson(ToLive(start)).dump(),
      R"({"t":"start","d":{"url":"u","token":"t","source":"w:1","quality":{"fps":60,"max_kbps":9000},"codec":"h264","game_audio":true}})");

  // The integer 60 is accepted for a floating-point field, and the encoder key is absent here
  // rather than null.
  const auto stats = std::get<FromLiveStats>(readUnion<FromLive>(parse(
      R"({"t":"stats","d":{"codec":"h264","width":1920,"height":1080,"fps":60,"kbps":1,"target_kbps":2,"keyframes":3,"game_audio":false}})")));
  EXPECT_EQ(stats.fps, 60.0);
  EXPECT_FALSE(stats.encoder.has_value());

  const auto noReason = std::get<FromLiveState>(
      readUnion<FromLive>(parse(R"({"t":"state","d":{"state":"ended","reason":null}})")));
  EXPECT_FALSE(noReason.reason.has_value());
  // A state name outside the enum gives LiveState::unknown inside an ordinary state line; the line
  // itself is still understood.
  EXPECT_EQ(
      std::get<FromLiveState>(readUnion<FromLive>(parse(R"({"t":"state","d":{"state":"paused"}})")))
          .state,
      LiveState::unknown);
}

// The token is replaced in the printed form only. The JSON form has to carry it, as the start line
// above shows.
TEST(LiveLines, PrintableFormsHideTheToken) {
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
  EXPECT_EQ(toString(ToLive(ToLiveGameAudio{true})), "ToLiveGameAudio(on_: true)");
  // An unknown kind prints its bare tag, without a field name.
  EXPECT_EQ(toString(ToLive(ToLiveUnknown{"pause"})), "ToLiveUnknown(pause)");
  EXPECT_EQ(toString(FromLive(FromLiveUnknown{"x"})), "FromLiveUnknown(x)");
  EXPECT_EQ(toString(ToLive(ToLiveStop{})), "ToLiveStop()");
}

// Equality goes by the tag alone, so the payload [1] makes no difference.
TEST(LiveLines, UnknownKindsCompareByTag) {
  EXPECT_EQ(ToLive(ToLiveUnknown{"a"}), readUnion<ToLive>(parse(R"({"t":"a","d":[1]})")));
  EXPECT_NE(ToLive(ToLiveUnknown{"a"}), ToLive(ToLiveUnknown{"b"}));
  // Values that compare equal must hash alike, here with one of them read from a line that has no
  // payload at all.
  EXPECT_EQ(hashValue(ToLive(ToLiveUnknown{"a"})),
            hashValue(readUnion<ToLive>(parse(R"({"t":"a"})"))));
}

// Empty and false fields of the hello are still written; only the unset window is left out.
TEST(WatchLines, WritesTheHelloAsTheViewerReadsIt) {
  ToWatchHello hello{.url = "wss://m",
                     .token = "viewer-secret",
                     .streamer = "u7",
                     .title = "",
                     .fullscreen = false,
                     .showStats = false,
                     .volume = 1.0,
                     .decoder = StreamDecoder::auto_};
  // The volume stays 1.0 in JSON, while the printed form below shortens it to 1.
  EXPECT_EQ(
      toJson(ToWatch(hello)).dump(),
      R"({"t":"hello","d":{"url":"wss://m","token":"viewer-secret","streamer":"u7","title":"","fullscreen":false,"show_stats":false,"volume":1.0,"decoder":"auto"}})");
  EXPECT_EQ(
      toString(hello),
      "ToWatchHello(url: wss://m, token: <redacted>, streamer: u7, title: , fullscreen: false, "
      "showStats: false, volume: 1, decoder: StreamDecoder.auto, window: null)");
  // A negative x must keep its sign. The searched text ends with two braces, one for the window
  // and one for the payload, so it also pins window as the last key.
  hello.window = WindowRect{.x = -1920, .y = 0, .width = 800, .height = 600};
  EXPECT_NE(
      toJson(ToWatch(hello)).dump().find(R"("window":{"x":-1920,"y":0,"width":800,"height":600}})"),
      std::string::npos);
  // Kinds without fields are written with no "d" key. Each one is wrapped in ToWatch so that all
  // the pairs have one type, which the braced list needs.
  for (const auto& [line, text] : {std::pair{ToWatch(ToWatchShow{}), R"({"t":"show"})"},
                                   std::pair{ToWatch(ToWatchEnded{}), R"({"t":"ended"})"},
                                   std::pair{ToWatch(ToWatchStop{}), R"({"t":"stop"})"}}) {
    EXPECT_EQ(toJson(line).dump(), text);
  }
}

TEST(WatchLines, ReadsHelperLines) {
  // An integer is accepted where the field holds a real number, as with jitter_ms below.
  EXPECT_EQ(
      std::get<FromWatchVolume>(readUnion<FromWatch>(parse(R"({"t":"volume","d":{"volume":1}})")))
          .volume,
      1.0);
  // A null codec and an absent decoder both end as empty optionals.
  const auto status = std::get<FromWatchStatus>(readUnion<FromWatch>(parse(
      R"({"t":"status","d":{"width":1,"height":1,"fps":1,"kbps":1,"frames":0,"freezes":0,"codec":null}})")));
  EXPECT_FALSE(status.codec.has_value());
  EXPECT_FALSE(status.decoder.has_value());
  const auto net = std::get<FromWatchNet>(readUnion<FromWatch>(parse(
      R"({"t":"net","d":{"packets":1,"lost":0,"nacks":0,"plis":0,"jitter_ms":3,"after_gap":0,"window_lag_ms":0,"window_handle_ms":0,"rtt_ms":null}})")));
  EXPECT_EQ(net.jitterMs, 3.0);
  EXPECT_FALSE(net.rttMs.has_value());
  EXPECT_FALSE(net.network.has_value());
  EXPECT_EQ(readUnion<FromWatch>(parse(R"({"t":"hover","d":{"x":1}})")),
            FromWatch(FromWatchUnknown{"hover"}));
  EXPECT_EQ(toString(FromWatch(FromWatchUnknown{"hover"})), "FromWatchUnknown(hover)");
  // The rectangle is nested in the line's record, so it prints under its own field name, rect.
  EXPECT_EQ(toString(FromWatch(FromWatchWindow{{.x = -5, .y = 1, .width = 2, .height = 3}})),
            "FromWatchWindow(rect: WindowRect(x: -5, y: 1, width: 2, height: 3))");
}

}  // namespace
}  // namespace orvel::proto
