// The helper's answers and line records: the keys and omissions the helper and the app rely on.

#include "proto/helper_lines.hpp"

#include <gtest/gtest.h>

namespace orvel::proto {
namespace {

Json parse(std::string_view text) {
  return Json::parse(text);
}

TEST(ProbeAndSources, ReadsDefaultsAndKeepsCodecOrder) {
  const auto probe =
      Probe::fromJson(parse(R"({"encoders":["h264","vp9","av1"],"decoders":[],"x264":null})"));
  EXPECT_EQ(probe.encoders,
            (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::unknown, VideoCodec::av1}))
      << "an unknown codec keeps its place";
  EXPECT_TRUE(probe.decoders.empty());
  EXPECT_FALSE(probe.x264);
  EXPECT_EQ((Probe{.encoders = {}, .decoders = {}}).toJson().dump(),
            R"({"encoders":[],"decoders":[]})");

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
  EXPECT_NE((SourceList{{a, b}}), (SourceList{{b, a}}));
}

TEST(ProbeAndSources, PrintableForms) {
  EXPECT_EQ(toString(Probe{.encoders = {VideoCodec::h264},
                           .decoders = {VideoCodec::av1, VideoCodec::h264}}),
            "Probe(encoders: [VideoCodec.h264], decoders: [VideoCodec.av1, VideoCodec.h264], x264: "
            "false)");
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
  EXPECT_EQ(toString(StreamEncoder::auto_), "StreamEncoder.auto");
  EXPECT_EQ(toString(StreamQuality{.fps = 60, .maxKbps = 16000}),
            "StreamQuality(fps: 60, maxKbps: 16000, maxHeight: null)");
}

TEST(ProbeAndSources, UnknownMembersAreNeverSent) {
  struct Case {
    std::function<Json()> write;
    const char* error;
  };
  const Case cases[] = {
      {[] { return writeValue(StreamDecoder::unknown); }, "StreamDecoder.unknown is never sent"},
      {[] { return writeValue(StreamEncoder::unknown); }, "StreamEncoder.unknown is never sent"},
      {[] { return writeValue(RunningDecoder::unknown); }, "RunningDecoder.unknown is never sent"},
      {[] { return writeValue(LiveState::unknown); }, "LiveState.unknown is never sent"},
      {[] { return SourceInfo{.kind = SourceKind::unknown}.toJson(); },
       "SourceKind.unknown is never sent"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << "written; expected " << c.error;
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(writeValue(StreamDecoder::auto_), "auto");
  EXPECT_EQ(writeValue(SourceKind::testPattern), "test_pattern");
}

}  // namespace
}  // namespace orvel::proto
