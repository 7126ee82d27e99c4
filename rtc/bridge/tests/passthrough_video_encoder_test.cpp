/*
 * Checks the sending side of pass-through video: already encoded units go through an encoder
 * interface to a callback without being encoded again. Source makes frames with running ids and
 * shares one keyframe flag and one rate state among them, so what the encoder asks for travels
 * back through the frames; Recorder collects what comes out. A delta is sent only if it directly
 * follows the last unit sent from the same stream, otherwise it is held until a key arrives. The
 * remaining tests cover AV1 rewriting, the encoder factories, the guard around picture encoders
 * and the selector that asks for a pinned backend.
 */
#include "rtc/bridge/passthrough_video_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log_capture.hpp"

using namespace orvel::rtc::bridge;
using orvel::base::LogCapture;
using Vec = std::vector<std::uint8_t>;

namespace {

// Compared word for word with the log, so a change to the encoder's text has to be made here too.
constexpr const char* kGapLine =
    "PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the next keyframe";

// Stores each image before returning the chosen answer, so an image whose callback fails is
// counted in images as well. An answer of 0 means success.
struct Recorder : EncodeCompleteCallback {
  std::vector<EncodedImage> images;
  std::vector<CodecSpecificInfo> infos;
  int dropped = 0;
  int answer = 0;
  int onEncodedImage(const EncodedImage& image, const CodecSpecificInfo& info) override {
    images.push_back(image);
    infos.push_back(info);
    return answer;
  }
  void onDroppedFrame(std::uint32_t) override { ++dropped; }
};

// Plays the part of one encoded stream. Tests change next to make a gap and stream to imitate a
// different source.
struct Source {
  std::uint64_t stream = 1;
  std::uint64_t next = 0;
  KeyframeFlag flag = std::make_shared<std::atomic<bool>>(false);
  RateState rates = std::make_shared<EncodedRateControlState>();
  VideoFrame frame(bool key, Vec bytes = {0, 0, 0, 1, 0x65, 1},
                   EncodedVideoCodec codec = EncodedVideoCodec::H264) {
    // Each buffer gets the same flag and rate state, so a request made through any frame is
    // visible on the source.
    auto b = std::make_shared<EncodedVideoFrameBuffer>(
        640, 360, codec, key ? EncodedFrameType::Key : EncodedFrameType::Delta,
        orvel::base::shareBytes(std::move(bytes)), flag, rates);
    b->setStreamId(stream);
    b->setFrameId(next++);
    // The capture time is in microseconds: 5'000'123 is expected to come out as 5'000 whole
    // milliseconds.
    return {b, 9000, 5'000'123};
  }
  // Reads and clears the request in one step, so each check sees only what was asked since the
  // last one.
  bool taken() { return flag->exchange(false); }
};

}  // namespace

TEST(PassthroughVideoEncoder, GapRuleHoldsDeltasAsksForKeyframesAndLogsOncePerGap) {
  LogCapture log;
  PassthroughVideoEncoder enc({"H264", {}, {}});
  Recorder out;
  Source src;
  // Refused before the callback exists, so this key does not count as sent and the delta below has
  // nothing to follow.
  EXPECT_EQ(enc.encode(src.frame(true), nullptr), kCodecUninitialized);
  EXPECT_EQ(log.withMessage("PassthroughVideoEncoder callback is not registered").size(), 1u);
  enc.registerEncodeCompleteCallback(&out);
  EXPECT_EQ(enc.initEncode(orvel::base::EncodedVideoCodec::H264), kCodecOk);
  // The codec given at initialisation has to be the one the encoder was created for; a missing
  // codec is refused as well.
  EXPECT_EQ(enc.initEncode(orvel::base::EncodedVideoCodec::AV1), kCodecErrParameter);
  EXPECT_EQ(enc.initEncode(std::nullopt), kCodecErrParameter);

  // A first delta: held, a keyframe asked, a drop reported, no line (nothing passed before).
  src.next = 5;
  EXPECT_EQ(enc.encode(src.frame(false), nullptr), kCodecOk);
  EXPECT_TRUE(src.taken());
  EXPECT_EQ(out.dropped, 1);
  EXPECT_TRUE(log.withMessage(kGapLine).empty());
  // Key, delta, delta: all sent, the bytes shared rather than copied.
  auto key = src.frame(true);
  EXPECT_EQ(enc.encode(key, nullptr), kCodecOk);
  // Compares pointers, not contents: a copy with equal bytes would fail.
  EXPECT_EQ(out.images.back().data, key.encoded->data());
  EXPECT_EQ(out.images.back().capture_time_ms, 5'000);
  EXPECT_TRUE(out.images.back().keyframe);
  enc.encode(src.frame(false), nullptr);
  enc.encode(src.frame(false), nullptr);
  EXPECT_EQ(out.images.size(), 3u);
  EXPECT_FALSE(src.taken());
  // A skipped frame id: held with the line once; the next delta held again without one.
  ++src.next;
  // The last unit sent had id 8 and id 9 was skipped, so this delta is id 10. The one after it, id
  // 11, directly follows a held unit, not a sent one, and is held too.
  enc.encode(src.frame(false), nullptr);
  EXPECT_TRUE(src.taken());
  enc.encode(src.frame(false), nullptr);
  EXPECT_TRUE(src.taken());
  EXPECT_EQ(log.withMessage(kGapLine).size(), 1u);
  EXPECT_EQ(log.withMessage(kGapLine)[0].level, orvel::base::LogLevel::info);
  EXPECT_EQ(out.images.size(), 3u);
  // The next key passes, deltas after it too.
  enc.encode(src.frame(true), nullptr);
  // The key, id 12, starts a new run without regard to the gap, and this delta, id 13, follows it.
  enc.encode(src.frame(false), nullptr);
  EXPECT_EQ(out.images.size(), 5u);
  // A delta from another source, even with the next id: held.
  Source other;
  other.stream = 2;
  other.next = src.next;
  // Both sources stand at id 14, so the stream id is the only difference. Comparing frame ids
  // alone would let a delta through that refers to pictures of another stream.
  enc.encode(other.frame(false), nullptr);
  EXPECT_EQ(out.images.size(), 5u);
  EXPECT_EQ(log.withMessage(kGapLine).size(), 2u);
}

TEST(PassthroughVideoEncoder, RatesAndKeyRequestsReachTheSource) {
  PassthroughVideoEncoder enc({"H264", {}, {}});
  Recorder out;
  Source src;
  enc.registerEncodeCompleteCallback(&out);
  enc.setRates(1'000'000, 30);
  // Replaces the first pair before any frame has carried it, so the source sees only 2'000'000 at
  // 25.
  enc.setRates(2'000'000, 25);
  // Refused at the codec check: the rates stay pending.
  EXPECT_EQ(enc.encode(src.frame(true, {1}, EncodedVideoCodec::AV1), nullptr), kCodecErrParameter);
  EXPECT_FALSE(src.rates->takeRateUpdate().updated);
  // Held by the gap rule: moved all the same.
  enc.encode(src.frame(false), nullptr);
  // The order inside encode() matters: the codec check comes first, then the rates are handed
  // over, then the gap rule decides. A source whose deltas are held still learns its new rate.
  EXPECT_EQ(src.rates->takeRateUpdate(), (RateUpdate{true, 2'000'000, 25}));
  // Clears the request left by the held delta, which would otherwise make the next check fail.
  src.taken();
  // A key asked while the unit is a key: no request; while it is a delta: one.
  const std::vector<EncodedFrameType> askKey{EncodedFrameType::Key};
  enc.encode(src.frame(true), &askKey);
  EXPECT_FALSE(src.taken());
  // This delta directly follows the key just sent, so the gap rule asks for nothing and the
  // request can only come from askKey.
  enc.encode(src.frame(false), &askKey);
  EXPECT_TRUE(src.taken());
  // A picture instead of a unit; an empty unit; a failing callback.
  LogCapture log;
  EXPECT_EQ(enc.encode(VideoFrame{}, nullptr), kCodecErrParameter);
  EXPECT_EQ(enc.encode(src.frame(true, {}), nullptr), kCodecErrParameter);
  out.answer = 3;
  // The callback's own code, 3, appears only in the log; the caller gets the general error.
  EXPECT_EQ(enc.encode(src.frame(true), nullptr), kCodecError);
  EXPECT_EQ(log.withMessage("PassthroughVideoEncoder received a non-encoded frame buffer").size(), 1u);
  EXPECT_EQ(log.withMessage("PassthroughVideoEncoder received an empty frame").size(), 1u);
  EXPECT_EQ(log.withMessage("PassthroughVideoEncoder callback failed 3").size(), 1u);
  out.answer = 0;
  // After the failure the next delta is held.
  const auto sent = out.images.size();
  // Its id directly follows the failed key, but a unit whose callback failed does not count as
  // sent. The count is taken just before because Recorder stored the failed image.
  enc.encode(src.frame(false), nullptr);
  EXPECT_EQ(out.images.size(), sent);
  EXPECT_EQ(enc.encoderInfo().implementation_name, "LiveKit pre-encoded passthrough");
}

TEST(PassthroughVideoEncoder, Av1UnitsAreNormalisedAndGetTheCachedSequenceHeader) {
  LogCapture log;
  PassthroughVideoEncoder enc({"AV1", {}, {}});
  Recorder out;
  Source src;
  enc.registerEncodeCompleteCallback(&out);
  const Vec td{0x12, 0x00}, seq{0x0A, 0x01, 0x00}, frame{0x32, 0x02, 7, 8};
  Vec first = td;
  first.insert(first.end(), seq.begin(), seq.end());
  first.insert(first.end(), frame.begin(), frame.end());
  enc.encode(src.frame(true, first, EncodedVideoCodec::AV1), nullptr);
  Vec withSeq = seq;
  withSeq.insert(withSeq.end(), frame.begin(), frame.end());
  // The temporal delimiter is removed and the sequence header kept.
  EXPECT_EQ(*out.images.back().data, withSeq);
  EXPECT_EQ(out.infos.back().scalability_mode, "L1T1");
  Vec keyOnly = td;
  keyOnly.insert(keyOnly.end(), frame.begin(), frame.end());
  enc.encode(src.frame(true, keyOnly, EncodedVideoCodec::AV1), nullptr);
  // This key came without a sequence header, so the one cached from the first key is put in front
  // and the output equals the first one.
  EXPECT_EQ(*out.images.back().data, withSeq);
  // A delta of a temporal delimiter alone cannot be packetised; the next delta is held.
  EXPECT_EQ(enc.encode(src.frame(false, td, EncodedVideoCodec::AV1), nullptr), kCodecErrParameter);
  EXPECT_EQ(log.withMessage("PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize").size(), 1u);
  // The refused unit used up an id and was never sent, so this delta meets a gap.
  enc.encode(src.frame(false, frame, EncodedVideoCodec::AV1), nullptr);
  EXPECT_EQ(out.images.size(), 2u);
}

TEST(VideoEncoderFactory, PinnedSendersGetThePassThroughEncoderAndOthersNone) {
  PassthroughVideoEncoderFactory pass;
  EXPECT_EQ(pass.supportedFormats().size(), 6u);
  EXPECT_TRUE(pass.create({"H264", {{"profile-level-id", "640034"}}, {}}));
  // This factory compares names exactly, unlike the decoder factory, which takes "h264".
  EXPECT_FALSE(pass.create({"h264", {}, {}}));
  // Asking for L1T3 makes AV1 unsupported, while VP9 with the same mode is accepted below.
  EXPECT_EQ(pass.queryCodecSupport({"AV1", {}, {}}, "L1T3"), (CodecSupport{}));
  EXPECT_EQ(pass.queryCodecSupport({"AV1", {}, {}}, std::nullopt), (CodecSupport{true, true}));
  EXPECT_EQ(pass.queryCodecSupport({"VP9", {}, {}}, "L1T3"), (CodecSupport{true, true}));

  LogCapture log;
  VideoEncoderFactory factory;
  for (const auto& f : factory.supportedFormats()) {
    EXPECT_FALSE(sameCodecName(f.name, "HEVC"));
  }
  const SdpVideoFormat h264{"H264", {{"packetization-mode", "1"}}, {}};
  auto enc = factory.create(formatWithBackend(h264, VideoEncoderBackend::Preencoded));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->encoderInfo().implementation_name, "LiveKit pre-encoded passthrough");
  // Without a backend in the format the pass-through encoder is not chosen, and no other encoder
  // is available.
  EXPECT_FALSE(factory.create(h264));
  EXPECT_EQ(log.withMessage("No VideoEncoder found for H264").size(), 1u);
  EXPECT_FALSE(factory.create(formatWithBackend(h264, VideoEncoderBackend::Vaapi)));
  EXPECT_EQ(log.withMessage("Requested video encoder backend vaapi is unavailable for H264; falling "
                            "back to another compatible encoder.").size(), 1u);

  // A unit that reaches an encoder of pictures is dropped, with one warning per process.
  struct Pictures : VideoEncoder {
    // Counts the calls that get past the guard.
    int encoded = 0;
    int initEncode(std::optional<orvel::base::EncodedVideoCodec>) override { return 0; }
    int registerEncodeCompleteCallback(EncodeCompleteCallback*) override { return 0; }
    int release() override { return 0; }
    int encode(const VideoFrame&, const std::vector<EncodedFrameType>*) override { return ++encoded, 0; }
    void setRates(std::uint64_t, double) override {}
    EncoderInfo encoderInfo() const override { return {}; }
  };
  auto inner = std::make_unique<Pictures>();
  // Kept because the guard takes ownership on the next line; valid as long as the guard lives.
  auto* pictures = inner.get();
  EncodedFrameGuardEncoder guard(std::move(inner));
  Source src;
  // A dropped unit is still answered with success. Of the three calls only the last, a frame
  // without an encoded unit, reaches the inner encoder.
  EXPECT_EQ(guard.encode(src.frame(true), nullptr), kCodecOk);
  EXPECT_EQ(guard.encode(src.frame(true), nullptr), kCodecOk);
  EXPECT_EQ(guard.encode(VideoFrame{}, nullptr), kCodecOk);
  EXPECT_EQ(pictures->encoded, 1);
  // Two units were dropped but one line is expected. As the warning comes once per process, a test
  // that made the guard drop a unit earlier in the same process would use it up.
  EXPECT_EQ(log.withMessage("Dropping pre-encoded access unit sent to a non pass-through encoder; "
                            "waiting for the sender to switch onto the pass-through backend").size(), 1u);
}

// The value is matched with its case: "nvenc" is known but not compiled in, "NVENC" is invalid,
// and a variable set to nothing is reported as invalid rather than treated as unset.
TEST(VideoEncoderFactory, PreferredHardwareEncoderOnlyLogs) {
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"nvenc", "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back to other encoders."},
           {"NVENC", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
           {"", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"\"; expected \"nvenc\" or \"vaapi\"."}}) {
    LogCapture log;
    // The variable has to be set before the factory is constructed, as that is when the line is
    // logged. The last argument replaces a value already in the environment.
    setenv("LIVEKIT_PREFERRED_HW_ENCODER", value.c_str(), 1);
    VideoEncoderFactory factory;
    unsetenv("LIVEKIT_PREFERRED_HW_ENCODER");
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].message, text);
  }
}

TEST(FixedVideoEncoderSelector, AsksOnceForThePinnedBackendUntilTheEngineRunsIt) {
  FixedVideoEncoderSelector s(VideoEncoderBackend::Preencoded);
  // No current encoder has been reported yet, so there is nothing to base a request on.
  EXPECT_FALSE(s.onAvailableBitrate());
  const SdpVideoFormat h264{"H264", {{"packetization-mode", "1"}, {std::string(kEncoderBackendParameter), "software"}}, {}};
  s.onCurrentEncoder(h264);
  const auto ask = s.onAvailableBitrate();
  ASSERT_TRUE(ask);
  // The request is the current format with only the backend replaced; its other parameters are
  // kept.
  EXPECT_EQ(ask->parameters.at(std::string(kEncoderBackendParameter)), "preencoded");
  EXPECT_EQ(ask->parameters.at("packetization-mode"), "1");
  // The request is already out, so a different event does not repeat it.
  EXPECT_FALSE(s.onResolutionChange());
  for (const char* v : {"Preencoded", "auto"}) {
    auto f = h264;
    f.parameters[std::string(kEncoderBackendParameter)] = v;
    // Each report of an encoder other than the pinned one allows a new request. "Preencoded" does
    // not match either, since case counts.
    s.onCurrentEncoder(f);
    EXPECT_FALSE(s.matched());
    EXPECT_TRUE(s.onAvailableBitrate());
  }
  // Reporting the requested format back is what settles the selector.
  s.onCurrentEncoder(*ask);
  EXPECT_TRUE(s.matched());
  EXPECT_FALSE(s.onAvailableBitrate());
  // A broken encoder brings a request even though the backend already matches.
  EXPECT_TRUE(s.onEncoderBroken());
  // A value outside the named backends gets this name too.
  EXPECT_EQ(backendName(static_cast<VideoEncoderBackend>(9)), "preencoded");
}
