/*
 * Runs the build probe on fake checks and compares its JSON as exact text, so key order matters
 * too. Each case supplies the encoder list or an error, the AV1 decoding answer and the x264
 * answer; the log is then searched for the warning and for one entry per encoder.
 */
#include "media/build_probe.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

namespace orvel::media {
namespace {

EncoderInfo av1Encoder(bool bgra) {
  return {.name = "gpu",
          .vendor_id = "VEN_1002",
          .adapter = std::nullopt,
          .takes_bgra = bgra,
          .hardware = true,
          .codec = VideoCodec::av1};
}

TEST(BuildProbe, AnswersFromTheChecks) {
  struct Case {
    const char* name;
    Result<std::vector<EncoderInfo>> encoders;
    bool av1Decode;
    bool x264;
    const char* line;
    bool warned;
  };
  // H.264 is listed in every case, even when the encoder check fails. An AV1 encoder counts only
  // if it takes BGRA, and a failed x264 check leaves its key out instead of writing false.
  const std::vector<Case> cases = {
      {"media layer cannot start", Error{"opendir /dev/dri: No such file or directory"}, false,
       false, R"({"encoders":["h264"],"decoders":["h264"]})", true},
      {"no hardware encoders", std::vector<EncoderInfo>{}, true, true,
       R"({"encoders":["h264"],"decoders":["h264","av1"],"x264":true})", false},
      {"AV1 encoder taking BGRA", std::vector<EncoderInfo>{av1Encoder(true)}, true, true,
       R"({"encoders":["h264","av1"],"decoders":["h264","av1"],"x264":true})", false},
      {"AV1 encoder without BGRA", std::vector<EncoderInfo>{av1Encoder(false)}, false, false,
       R"({"encoders":["h264"],"decoders":["h264"]})", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the message counts from adding up across cases.
    base::LogCapture log;
    std::string askedPath;
    const ProbeChecks checks{.encoders = [&] { return c.encoders; },
                             .av1_decode = [&] { return c.av1Decode; },
                             .x264_path = [] { return std::string("/opt/orvel/liborvel-x264.so"); },
                             .x264 =
                                 [&](const std::string& path) {
                                   askedPath = path;
                                   return c.x264;
                                 }};
    EXPECT_EQ(buildProbe(checks).toJson().dump(), c.line) << c.name;
    EXPECT_EQ(askedPath, "/opt/orvel/liborvel-x264.so");
    // Only an error from the encoder check warns; an empty list is a normal answer.
    const auto warned = log.withMessage("no Media Foundation encoders; H.264 on the CPU only");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u) << c.name;
    const auto listed = log.withMessage("encoder");
    // Encoders are logged even when the JSON leaves them out, as with the one without BGRA.
    EXPECT_EQ(listed.size(), c.encoders ? c.encoders.value().size() : 0u) << c.name;
    for (const auto& e : listed) {
      EXPECT_EQ(e.target, "orvel_stream::probe");
      EXPECT_EQ(e.field("codec"), "AV1");
    }
  }
}

}  // namespace
}  // namespace orvel::media
