/*
 * Checks that received access units leave the pass-through decoder as they came, wrapped in
 * buffers that carry ids, a size and a way back for keyframe requests. The decoder tests build
 * units with image(), feed them to decode() and inspect the frames gathered by a callback, which
 * has to be registered before anything is delivered. The size comes with the unit or, for a key
 * without one, from its AV1 sequence header or H.264 parameter set, and later deltas keep it. The
 * decoder factory and the H.264 size parser are also tested on their own.
 */
#include "rtc/bridge/passthrough_video_decoder.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "rtc/bridge/h264_sps.hpp"

using namespace orvel::rtc::bridge;
using orvel::base::LogCapture;
using Vec = std::vector<std::uint8_t>;

namespace {

// A width and height of 0 mean that the unit came without a size, which is what sends the decoder
// looking inside keyframes.
ReceivedImage image(Vec bytes, bool key = false, int w = 0, int h = 0, std::size_t size = 0) {
  // Taken before the bytes are moved away below. A size of 0 means the whole vector: {1, 2, 3}
  // gives 3, while 1000 bytes with size 900 give 900.
  const auto n = size ? size : bytes.size();
  return {orvel::base::shareBytes(std::move(bytes)), n, w, h, key, 1234};
}

}  // namespace

TEST(PassthroughVideoDecoder, EmitsUnitsWithIdsSizeMemoryAndKeyframeAsks) {
  LogCapture log;
  PassthroughVideoDecoder a(EncodedVideoCodec::H264);
  PassthroughVideoDecoder b(EncodedVideoCodec::H264);
  // Decoders made one after the other get consecutive stream ids, so frames of two streams can be
  // told apart even when their frame ids are equal.
  EXPECT_EQ(b.streamId(), a.streamId() + 1);
  EXPECT_EQ(a.decode(image({1, 2, 3})), kCodecUninitialized);
  EXPECT_EQ(a.decode(image({1, 2, 3})), kCodecUninitialized);
  EXPECT_EQ(log.withMessage("PassthroughVideoDecoder callback is not registered").size(), 2u);
  std::vector<DecodedFrame> got;
  a.registerDecodeCompleteCallback([&](const DecodedFrame& f) { got.push_back(f); });
  EXPECT_EQ(a.decode(image({1, 2, 3})), kCodecOk);
  // An empty unit is refused even with a callback in place, and it produces no frame.
  EXPECT_EQ(a.decode(image({})), kCodecErrParameter);
  // Deltas before any size: 0 by 0; a key with its size is remembered for later units.
  EXPECT_EQ(a.decode(image({4}, true, 1920, 1080)), kCodecOk);
  // 1,000 bytes of which 900 are the unit.
  EXPECT_EQ(a.decode(image(Vec(1000, 7), false, 0, 0, 900)), kCodecOk);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].buffer->width(), 0);
  EXPECT_EQ(got[2].buffer->width(), 1920);
  EXPECT_EQ(got[2].buffer->bytes().size(), 900u);
  EXPECT_EQ(got[2].rtp_timestamp, 1234u);
  // Ids run 0, 1, 2 without a hole: neither the two units refused before registration nor the
  // empty one used up an id.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].buffer->frameId(), i);
    EXPECT_EQ(got[i].buffer->streamId(), a.streamId());
  }
  EXPECT_TRUE(got[1].buffer->isKeyframe());
  // Two asks between units: the next answers 4, the one after 0.
  got[0].buffer->requestKeyframe();
  // This ask goes through another buffer and the free function, yet both end up in the same
  // pending request, so a single answer covers them.
  requestKeyframeFor(got[1].buffer.get());
  EXPECT_EQ(a.decode(image({5})), kCodecOkRequestKeyframe);
  EXPECT_EQ(a.decode(image({6})), kCodecOk);
  // Releasing drops the callback, so decoding is refused as it was before registration.
  a.release();
  EXPECT_EQ(a.decode(image({6})), kCodecUninitialized);
}

TEST(PassthroughVideoDecoder, Av1KeyframesWithoutASizeTakeTheSequenceHeaders) {
  PassthroughVideoDecoder d(EncodedVideoCodec::AV1);
  std::vector<DecodedFrame> got;
  d.registerDecodeCompleteCallback([&](const DecodedFrame& f) { got.push_back(f); });
  // A sequence header of 2560x1440: profile 0, one operating point at level 9.
  const Vec seq{0x0A, 0x09, 0x00, 0x00, 0x00, 0x4B, 0xFC, 0x27, 0xFC, 0x16, 0x7C};
  // The key is the sequence header followed by a small frame OBU. Since image() gives no size
  // here, 2560x1440 can only come from the header.
  Vec key = seq;
  key.insert(key.end(), {0x32, 0x01, 0x10});
  d.decode(image(key, true));
  d.decode(image({0x32, 0x01, 0x11}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].buffer->width(), 2560);
  EXPECT_EQ(got[0].buffer->height(), 1440);
  // The delta has neither a size nor a sequence header, so it takes the size remembered from the
  // key.
  EXPECT_EQ(got[1].buffer->width(), 2560);
  EXPECT_EQ(got[1].buffer->codec(), EncodedVideoCodec::AV1);
}

TEST(VideoDecoderFactory, PassesEveryKnownCodecThroughAndNamesTheOthers) {
  LogCapture log;
  VideoDecoderFactory f;
  EXPECT_EQ(log.withMessage("Video decoding disabled: received access units are passed through undecoded").size(), 1u);
  const auto& formats = f.supportedFormats();
  // Asserted because the checks below index up to 13, the last entry.
  ASSERT_EQ(formats.size(), 14u);
  EXPECT_EQ(formats[0].parameters.at("profile-level-id"), "42e034");
  EXPECT_EQ(formats[0].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(formats[5].parameters.at("packetization-mode"), "0");
  EXPECT_EQ(formats[13].name, "AV1");
  // Names match whatever their case, and HEVC is accepted as another name for H265.
  EXPECT_EQ(f.create({"h264", {{"packetization-mode", "0"}}, {}})->codec(), EncodedVideoCodec::H264);
  EXPECT_EQ(f.create({"HEVC", {}, {}})->codec(), EncodedVideoCodec::H265);
  EXPECT_EQ(f.create({"AV1", {}, {}})->codec(), EncodedVideoCodec::AV1);
  EXPECT_FALSE(f.create({"red", {}, {}}));
  EXPECT_EQ(log.withMessage("Pass-through decoding is enabled but red is not supported; no decoder").size(), 1u);
  EXPECT_EQ(f.queryCodecSupport({"VP9", {}, {}}), (CodecSupport{true, false}));
}

namespace {

// Sequence parameter sets as x264 writes them (header byte first, emulation bytes in place).
const Vec kSps1080High{0x67, 0x64, 0x00, 0x28, 0xac, 0xb2, 0x00, 0xf0, 0x04, 0x4f, 0xcb, 0x08, 0x00,
                       0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x94, 0x78, 0xc1, 0x92, 0x40};
const Vec kSps720Baseline{0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xba, 0x10, 0x00, 0x00,
                          0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x28, 0xf1, 0x83, 0x24, 0x80};
// H.264 codes whole 16x16 macroblocks, so 642x362 needs at least 656x368 coded, with 14 columns
// and 6 rows cropped. A parser that ignored the cropping would fail here.
const Vec kSps642x362High{0x67, 0x64, 0x00, 0x1e, 0xac, 0xb2, 0x01, 0x48, 0x5f, 0xc4, 0x49, 0x08, 0x00,
                          0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x94, 0x78, 0xb1, 0x72, 0x40};
// High profiles carry chroma and bit depth fields ahead of the size that Baseline lacks, and 4:4:4
// adds one more flag, so a missed field would shift everything read after it.
const Vec kSps640x480High444{0x67, 0xf4, 0x00, 0x1e, 0x91, 0x96, 0x40, 0x28, 0x0f, 0x68, 0x40, 0x00,
                             0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0xa3, 0xc5, 0x8b, 0x92};

// An Annex B key unit: SPS, a PPS and a slice header's first bytes.
Vec keyUnit(const Vec& sps, bool longStartCodes = true) {
  Vec unit = longStartCodes ? Vec{0, 0, 0, 1} : Vec{0, 0, 1};
  unit.insert(unit.end(), sps.begin(), sps.end());
  // The PPS follows a four-byte start code and the slice a three-byte one, so both forms also
  // occur after the SPS.
  unit.insert(unit.end(), {0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0, 0, 0, 1, 0x65, 0x88, 0x84});
  return unit;
}

}  // namespace

TEST(H264SpsSize, TheCroppedSizeOfTheFirstSequenceParameterSet) {
  struct Case {
    const Vec* sps;
    FrameSize size;
  };
  for (const Case c : {Case{&kSps1080High, {1920, 1080}}, Case{&kSps720Baseline, {1280, 720}},
                       Case{&kSps642x362High, {642, 362}}, Case{&kSps640x480High444, {640, 480}}}) {
    EXPECT_EQ(h264SpsSize(keyUnit(*c.sps)), c.size) << c.size.width;
    EXPECT_EQ(h264SpsSize(keyUnit(*c.sps, false)), c.size) << "three-byte start codes";
  }
  // Cut short anywhere before the end of the cropping, or no SPS at all: no size. The header
  // and ten bytes hold all of it.
  for (std::size_t keep = 1; keep <= 11; ++keep) {
    Vec unit{0, 0, 1};
    unit.insert(unit.end(), kSps1080High.begin(), kSps1080High.begin() + static_cast<std::ptrdiff_t>(keep));
    if (keep < 11) {
      EXPECT_FALSE(h264SpsSize(unit)) << keep;
    } else {
      // The rest of the parameter set is missing here, yet the size is returned: nothing after the
      // cropping is needed.
      EXPECT_EQ(h264SpsSize(unit), (FrameSize{1920, 1080}));
    }
  }
  // A unit holding only a slice has no SPS to read.
  EXPECT_FALSE(h264SpsSize(Vec{0, 0, 1, 0x65, 0x88, 0x84, 0x00}));
  EXPECT_FALSE(h264SpsSize(Vec{}));
}

TEST(PassthroughVideoDecoder, H264KeyframesWithoutASizeTakeItFromTheirSequenceParameters) {
  PassthroughVideoDecoder d(EncodedVideoCodec::H264);
  std::vector<DecodedFrame> got;
  d.registerDecodeCompleteCallback([&](const DecodedFrame& f) { got.push_back(f); });
  d.decode(image({0, 0, 1, 0x41, 0x9a}));  // a delta before any key: no size yet
  d.decode(image(keyUnit(kSps720Baseline), true));
  d.decode(image({0, 0, 1, 0x41, 0x9a}));
  // A key with other parameters replaces the remembered size rather than keeping the first one.
  d.decode(image(keyUnit(kSps1080High), true));  // the stream grew
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].buffer->width(), 0);
  EXPECT_EQ(got[1].buffer->width(), 1280);
  EXPECT_EQ(got[1].buffer->height(), 720);
  // Still 1280 after the 1080 key was decoded: each buffer keeps the size it was made with.
  EXPECT_EQ(got[2].buffer->width(), 1280) << "a delta keeps the last size";
  EXPECT_EQ(got[3].buffer->width(), 1920);
  EXPECT_EQ(got[3].buffer->height(), 1080);
}
