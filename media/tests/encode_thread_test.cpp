// The encode thread on a fake clock: pacing, the newest of queued pictures, repeats of a quiet
// source, reopening (and its back-off), the scaler under a ceiling, the tidying of H.264 and
// AV1 access units, RTP times, and the ends of the thread.

#include <gtest/gtest.h>

#include <deque>

#include "base/log_capture.hpp"
#include "media/encode_thread.hpp"
#include "media/openh264_encoder.hpp"
#include "media/readback.hpp"
#include "media/tests/aom_units.hpp"
#include "media/tests/synthetic_pictures.hpp"
#include "media/x264_encoder.hpp"

namespace orvel::media {
namespace {

using testing::syntheticPicture;

// One call of the thread's wait: time passes, pictures and commands arrive.
struct Step {
  // Counted from the step before, not from the start of the run. waitFrame takes parts off it when
  // a wait ends before the step is due.
  std::int64_t advance_us = 0;
  int frames = 0;
  // Sent before this step's pictures, so the thread has them when it handles the first of those.
  std::vector<EncoderCommand> commands;
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t content_width = 0;  // 0: the texture's size
  std::uint32_t content_height = 0;
};

// What is left after the thread has ended: the units in the order sent, and the counters it shared
// with the test.
struct Outcome {
  std::vector<EncodedUnit> units;
  std::shared_ptr<EncodeStats> stats;
};

// Plays a script of steps to encodeThread on the test's own thread. Fields are set first and then
// run is called once: it moves the encoder and the scaler out, so a second run would start without
// them.
class EncodeRun {
 public:
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<FrameScaler> scaler;
  ReopenEncoder reopen = [](const EncodeSettings& s) { return openOpenh264Encoder(s); };
  Ceiling ceiling = Ceiling::native;
  // Used to open the default encoder and to fill the starting stats. An encoder that the test
  // brings along is not changed by them.
  std::uint32_t width = 320, height = 240, fps = 30, bitrate = 1'000'000;

  Outcome run(std::vector<Step> steps) {
    // The limit of pictures one step may bring. Nothing takes from the channel while a step is
    // played, so a ninth picture would fail the trySend check below.
    auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(8);
    auto [commandTx, commandRx] = base::makeChannel<EncoderCommand>();
    auto [unitTx, unitRx] = base::makeChannel<EncodedUnit>();
    auto stats = std::make_shared<EncodeStats>();
    stats->width = width;
    stats->height = height;
    stats->fps = fps;
    stats->bitrate = bitrate;
    if (!encoder) {
      encoder = openOpenh264Encoder({.width = width, .height = height, .fps = fps, .bitrate = bitrate}).take();
    }
    // Fake time in microseconds. Picture times are in units of 100 ns, hence the factor ten:
    // 1'040'000 here is 10'400'000 there.
    std::int64_t now = 1'000'000;
    std::int64_t pictureTime = 0;
    // Runs on across the steps, so every picture is drawn with a number of its own.
    int index = 0;
    std::deque<Step> script(steps.begin(), steps.end());
    EncodeClock clock{
        .nowUs = [&] { return now; },
        .now100ns = [&] { return now * 10; },
        .waitFrame =
            [&](base::Receiver<CapturedFrame>& frames, std::chrono::milliseconds limit) {
              // Time passes step by step until a step brings pictures or the limit is up.
              std::int64_t left =
                  std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
              while (!script.empty()) {
                Step& step = script.front();
                // The step is not due within this wait: the wait uses up its limit and the step
                // keeps the rest. With a limit of 100 ms a step of 3'500'000 goes down to
                // 3'400'000 and the thread sees a timeout. A step due exactly at the limit still
                // arrives.
                if (step.advance_us > left) {
                  step.advance_us -= left;
                  now += left;
                  return std::optional<CapturedFrame>{};
                }
                now += step.advance_us;
                // What is left of the limit goes to the following steps, so several steps without
                // pictures can pass in one wait.
                left -= step.advance_us;
                for (auto& command : step.commands) commandTx.send(command);
                // A copy, because `step` refers to the front entry that the next line destroys.
                const Step done = step;
                script.pop_front();
                for (int i = 0; i < done.frames; ++i) {
                  pictureTime = now * 10;
                  CapturedFrame frame{syntheticPicture(done.width, done.height, index++),
                                      pictureTime,
                                      done.content_width ? done.content_width : done.width,
                                      done.content_height ? done.content_height : done.height};
                  EXPECT_EQ(frameTx.trySend(frame), base::SendResult::sent);
                }
                // Returns the first picture of the step; the others stay queued, where the thread
                // finds them as newer ones.
                if (done.frames > 0) return frames.tryRecv();
              }
              // The script is over: dropping the sender ends the frame channel, and that ends
              // encodeThread. Without it the thread would go on waiting and the test would never
              // return.
              frameTx.reset();
              return frames.tryRecv();
            },
    };
    // Runs to its end before returning. Waiting costs no real time, so the tests can compare times
    // exactly.
    encodeThread({std::move(encoder), std::move(frameRx), std::move(commandRx), std::move(unitTx),
                  stats, std::move(scaler), reopen, ceiling},
                 clock);
    Outcome out{{}, stats};
    while (auto unit = unitRx.recvFor(std::chrono::milliseconds(0))) out.units.push_back(*unit);
    EXPECT_TRUE(unitRx.ended()) << "the thread let go of the access-unit channel";
    return out;
  }
};

// The interval also comes before the first picture, so n pictures take n whole intervals.
std::vector<Step> everyUs(std::int64_t interval, int count, std::uint32_t w = 320,
                          std::uint32_t h = 240) {
  return std::vector<Step>(static_cast<std::size_t>(count),
                           Step{.advance_us = interval, .frames = 1, .width = w, .height = h});
}

TEST(EncodeThread, ThirtyAskedOfASixtyHertzSourceSkipsEveryOtherPicture) {
  EncodeRun run;
  // One second of pictures. Those skipped and those encoded add up to those captured: 30 + 30 =
  // 60.
  const auto out = run.run(everyUs(16'667, 60));
  EXPECT_EQ(out.stats->captured.load(), 60u);
  EXPECT_EQ(out.stats->skipped.load(), 30u);
  EXPECT_EQ(out.stats->encodes.load(), 30u);
  EXPECT_EQ(out.units.size(), 30u);
  ASSERT_FALSE(out.units.empty());
  EXPECT_TRUE(out.units.front().keyframe);
  EXPECT_EQ(out.stats->access_units.load(), out.units.size());
}

TEST(EncodeThread, SixtyAskedIsNotPaced) {
  // Declared before `run`, so it is destroyed after the encoder that was opened with it.
  X264Library library;
  auto x264 = openX264(ORVEL_X264_LIBRARY, {.width = 320, .height = 240, .fps = 60, .bitrate = 2'000'000}, library);
  ASSERT_TRUE(x264) << x264.error();
  EncodeRun run;
  run.encoder = x264.take();
  run.fps = 60;
  const auto out = run.run(everyUs(16'667, 30));
  EXPECT_EQ(out.stats->skipped.load(), 0u);
  EXPECT_EQ(out.stats->encodes.load(), 30u);
}

TEST(EncodeThread, OnlyTheNewestOfQueuedPicturesIsEncoded) {
  EncodeRun run;
  // The wait hands over the first picture while two more are already queued. The thread moves on
  // to the last, and the two it passes over count as captured and as skipped.
  const auto out = run.run({Step{.advance_us = 40'000, .frames = 3}});
  EXPECT_EQ(out.stats->captured.load(), 3u);
  EXPECT_EQ(out.stats->skipped.load(), 2u);
  EXPECT_EQ(out.stats->encodes.load(), 1u);
}

// A quiet source: 100 ms after a picture its last one goes out again at the asked rate until
// the encoder makes next to nothing of it (sharp as it gets), then once a second. A picture
// that the encoder still sharpens is sent again; one it cannot is not.
TEST(EncodeThread, AQuietSourceHasItsLastPictureSharpenedThenRepeatedOnceASecond) {
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<Encoder>>()> open;
    // The fewest quick repeats the encoder must show before it settles.
    std::uint64_t leastSharpening;
  };
  X264Library library;
  const Case cases[] = {
      // At 300 kbit/s x264's first picture is rough, and its repeats refine it.
      {"x264",
       [&] {
         return openX264(ORVEL_X264_LIBRARY,
                         {.width = 320, .height = 240, .fps = 30, .bitrate = 300'000}, library);
       },
       3},
      {"openh264",
       [] {
         return openOpenh264Encoder({.width = 320, .height = 240, .fps = 30, .bitrate = 300'000});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    EncodeRun run;
    run.bitrate = 300'000;
    run.encoder = c.open().take();
    // A picture, 3.5 quiet seconds, a picture, 2.5 quiet seconds.
    const auto out =
        run.run({Step{.advance_us = 40'000, .frames = 1}, Step{.advance_us = 3'500'000},
                 Step{.advance_us = 40'000, .frames = 1}, Step{.advance_us = 2'500'000}});
    EXPECT_EQ(out.stats->captured.load(), 2u);
    const std::uint64_t repeated = out.stats->repeated.load();
    // Repeats are units too, but they don't count as captured.
    EXPECT_EQ(out.units.size(), 2 + repeated);
    // Sharpening stops within a second's worth of repeats; then one a second.
    EXPECT_GE(repeated, c.leastSharpening + 3);
    // At most one second's worth at 30 fps in each of the two quiet spells, and five for the slow
    // repeats: about three in 3.5 seconds and two in 2.5.
    EXPECT_LE(repeated, 2 * 30 + 5);
    const auto gap = [&](std::size_t i) {
      return out.units[i].capture_us - out.units[i - 1].capture_us;
    };
    EXPECT_EQ(gap(1), 100'000) << "the first repeat after 100 ms of quiet";
    std::size_t fast = 0;
    // Starts at 2 because gap(1) is the 100 ms wait checked above. Repeats at the asked rate are
    // about 33 ms apart and count; the slow ones, a second apart, don't.
    for (std::size_t i = 2; i < out.units.size(); ++i) fast += gap(i) < 100'000;
    // One less than the minimum, because the first repeat comes after 100 ms and is not among the
    // quick ones: x264 must show at least two, openh264 may show none.
    EXPECT_GE(fast, c.leastSharpening - 1);
    EXPECT_EQ(gap(out.units.size() - 1), 1'000'000)
        << "the last repeat a second after the one before";
    // Logged once for each quiet spell. The message below comes once, because only the second
    // picture ends such a spell.
    EXPECT_EQ(logs.withMessage("stream source quiet; the last frame goes out once a second").size(),
              2u);
    EXPECT_EQ(logs.withMessage("stream source changed again; repeats stop").size(), 1u);
  }
}

TEST(EncodeThread, AFailedReopenIsNotTriedAgainForTwoSecondsAndTheOldEncoderGoesOn) {
  base::LogCapture logs;
  EncodeRun run;
  std::vector<std::int64_t> tries;
  run.reopen = [&](const EncodeSettings& s) -> Result<std::unique_ptr<Encoder>> {
    tries.push_back(s.fps);
    return Error{"no encoder today"};
  };
  // 3.5 seconds of pictures, 100 ms apart. A third try would be due four seconds after the first,
  // past the end of the script, so exactly two are expected.
  auto steps = everyUs(100'000, 35);
  steps.front().commands = {SetRung{15, Ceiling::native}};
  const auto out = run.run(steps);
  // Tried at the first picture and again two whole seconds later; the rest kept the old one.
  EXPECT_EQ(tries, (std::vector<std::int64_t>{15, 15}));
  EXPECT_EQ(logs.withMessage("encoder could not be reopened; keeping the old one").size(), 2u);
  // Every picture still became a unit: the old encoder took the ones in between and those of the
  // failed tries.
  EXPECT_EQ(out.units.size(), 35u);
}

TEST(EncodeThread, WithAScalerTheCeilingSetsTheSizeAndATextureOfANewSizeReopens) {
  std::vector<EncodeSettings> reopened;
  EncodeRun run;
  run.width = 1280;
  run.height = 720;
  run.scaler = createGpuScaler(1920, 1080, 1280, 720).take();
  run.ceiling = Ceiling::p720;
  run.reopen = [&](const EncodeSettings& s) {
    reopened.push_back(s);
    return openOpenh264Encoder(s);
  };
  std::vector<Step> steps = everyUs(40'000, 2, 1920, 1080);
  // A window resized inside its capture: the texture keeps its size, only the content shrinks.
  steps.push_back({.advance_us = 40'000, .frames = 1, .width = 1920, .height = 1080,
                   .content_width = 1280, .content_height = 1024});
  for (const auto& s : everyUs(40'000, 2, 1280, 1024)) steps.push_back(s);
  const auto out = run.run(steps);
  // Two full-size pictures, one whose content alone shrank, and two with a 1280×1024 texture: only
  // the change of texture reopens. The ceiling sets the height to 720, and the width follows the
  // shape: 1280 × 720 / 1024 = 900.
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened.front().width, 900u);
  EXPECT_EQ(reopened.front().height, 720u);
  EXPECT_EQ(out.stats->width.load(), 900u);
  EXPECT_EQ(out.stats->height.load(), 720u);
  EXPECT_EQ(out.units.size(), 5u);
  // Unit 3 is the first from the new texture. Unit 2, with smaller content in the old texture,
  // still came from the old encoder.
  EXPECT_TRUE(out.units[3].keyframe) << "a reopened encoder starts with a keyframe";
}

TEST(EncodeThread, ARungChangeReopensWithAKeyframe) {
  std::vector<EncodeSettings> reopened;
  EncodeRun run;
  run.reopen = [&](const EncodeSettings& s) {
    reopened.push_back(s);
    return openOpenh264Encoder(s);
  };
  // 70 ms is longer than a picture lasts at 15 fps, about 67 ms, so nothing is skipped before or
  // after the change and unit 4 belongs to step 4.
  auto steps = everyUs(70'000, 8);
  steps[4].commands = {SetRung{15, Ceiling::native}};
  const auto out = run.run(steps);
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened.front().fps, 15u);
  EXPECT_EQ(out.stats->fps.load(), 15u);
  std::size_t keyframes = 0;
  for (const auto& unit : out.units) keyframes += unit.keyframe;
  // The first picture's and the reopened encoder's; the change asks for no others.
  EXPECT_EQ(keyframes, 2u);
  EXPECT_TRUE(out.units[4].keyframe);
}

TEST(EncodeThread, H264UnitsAreTidiedAndKeepTheirCaptureTimes) {
  EncodeRun run;
  // The last picture comes exactly when the first repeat would be due, and it wins: three units
  // come out and no repeat.
  const auto out = run.run({Step{.advance_us = 40'000, .frames = 1},
                            Step{.advance_us = 40'000, .frames = 1},
                            Step{.advance_us = 100'000, .frames = 1}});
  ASSERT_EQ(out.units.size(), 3u);
  for (const auto& unit : out.units) {
    const Bytes& bytes = *unit.bytes;
    // Guards the iterator arithmetic below, which would run past the end of a shorter unit.
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0, 0, 0, 1}));
    // The low five bits of the first byte are the NAL type, and 9 is the access unit delimiter,
    // which must be gone.
    for (const auto nal : splitAnnexbNals(bytes)) EXPECT_NE(nal[0] & 0x1F, 9);
  }
  // Capture times of the pictures, in microseconds.
  EXPECT_EQ(out.units[1].capture_us - out.units[0].capture_us, 40'000);
  EXPECT_EQ(out.units[2].capture_us - out.units[1].capture_us, 100'000);
}

// AV1 from libaom behind the encoder interface; key units after the first lose their sequence
// header, as some encoders send it only once.
class AomEncoder final : public Encoder {
 public:
  // `fail_at` counts pictures from 0, so 2 breaks on the third; the default of -1 is never
  // reached.
  AomEncoder(std::uint32_t w, std::uint32_t h, int fail_at = -1) : w_(w), h_(h), failAt_(fail_at) {
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = w;
    cfg.g_h = h;
    // No look-ahead, so a picture's packets come out of the same encode call. With a lag, units
    // would carry the capture time of a later picture.
    cfg.g_lag_in_frames = 0;
    cfg.rc_target_bitrate = 500;
    cfg.g_threads = 2;
    aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &cfg, 0);
    aom_codec_control(&codec_, AOME_SET_CPUUSED, 10);
  }
  ~AomEncoder() override { aom_codec_destroy(&codec_); }

  Result<std::optional<EncodedUnit>> encode(const CapturedFrame& frame) override {
    // Returns before the counter moves, so every later call fails as well.
    if (count_ == failAt_) return Error{"the AV1 encoder broke"};
    auto i420 = readBackI420(readback_, *frame.texture, w_, h_, w_, h_);
    aom_image_t image;
    // Wraps the planes without copying them, so `i420` must live until the encode call is done. An
    // alignment of 1 means that the rows have no padding. The cast is needed because libaom takes
    // a non-const pointer.
    aom_img_wrap(&image, AOM_IMG_FMT_I420, w_, h_, 1, const_cast<std::uint8_t*>(i420.value().y()));
    // The running count is libaom's timestamp, not the capture time, so pictures with equal times
    // still go in with rising timestamps.
    aom_codec_encode(&codec_, &image, count_++, 1, key_ ? AOM_EFLAG_FORCE_KF : 0);
    key_ = false;
    Bytes unit;
    aom_codec_iter_t iter = nullptr;
    // One picture may come out as several packets; joined, they make one unit.
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      unit.insert(unit.end(), data, data + pkt->data.frame.sz);
    }
    // The counter has already moved on, so it is 1 for the first picture, which keeps its header,
    // and at least 2 for those that lose it.
    if (auto header = av1SequenceHeader(unit); header && count_ > 1) {
      // Cut the sequence header out of later key units.
      const auto at = std::search(unit.begin(), unit.end(), header->begin(), header->end());
      unit.erase(at, at + static_cast<std::ptrdiff_t>(header->size()));
    }
    // Never marks a unit as a keyframe, though some are. The flags that the tests check must come
    // from the encode thread.
    return std::optional<EncodedUnit>{EncodedUnit{.bytes = base::shareBytes(std::move(unit)),
                                                  .keyframe = false,
                                                  .codec = base::EncodedVideoCodec::AV1,
                                                  .width = w_,
                                                  .height = h_,
                                                  .capture_us = captureUs(frame.time)}};
  }
  // Takes effect at the next encode call and lasts for that one picture.
  void forceKeyframe() override { key_ = true; }
  Status setBitrate(std::uint32_t) override { return done(); }
  std::string describe() const override { return "libaom (test)"; }
  std::uint32_t maxFps() const override { return 60; }
  VideoCodec codec() const override { return VideoCodec::av1; }

 private:
  aom_codec_ctx_t codec_{};
  ReadbackContext readback_;
  std::uint32_t w_, h_;
  int failAt_;
  int count_ = 0;
  bool key_ = false;
};

TEST(EncodeThread, Av1KeyUnitsWithoutASequenceHeaderGetTheCachedOne) {
  EncodeRun run;
  run.encoder = std::make_unique<AomEncoder>(320, 240);
  run.fps = 60;
  // At 60 fps nothing is paced, so unit n belongs to step n and the requested keyframe must be
  // unit 3.
  auto steps = everyUs(16'667, 6);
  steps[3].commands = {RequestKeyframe{}};
  const auto out = run.run(steps);
  ASSERT_EQ(out.units.size(), 6u);
  EXPECT_TRUE(out.units[0].keyframe);
  EXPECT_EQ(out.units[0].codec, base::EncodedVideoCodec::AV1);
  const auto header = av1SequenceHeader(*out.units[0].bytes);
  ASSERT_TRUE(header);
  EXPECT_TRUE(out.units[3].keyframe);
  EXPECT_EQ(av1SequenceHeader(*out.units[3].bytes), header) << "the cached header went in";
  // Masks the OBU type out of the first byte; 0x10 is type 2, the temporal delimiter. It must stay
  // in front, with the header put in behind it.
  EXPECT_EQ((*out.units[3].bytes)[0] & 0x78, 0x10) << "after the temporal delimiter";
  EXPECT_FALSE(out.units[1].keyframe);
  // The first picture's and the requested one's.
  EXPECT_EQ(out.stats->keyframes.load(), 2u);
}

TEST(EncodeThread, EqualPictureTimesStillGetClimbingCaptureTimes) {
  EncodeRun run;
  run.encoder = std::make_unique<AomEncoder>(320, 240);
  run.fps = 60;
  // The clock stands still: all three pictures carry the same time.
  const auto out = run.run(everyUs(0, 3));
  ASSERT_EQ(out.units.size(), 3u);
  // Equal times move on by one microsecond from the unit before: t, t + 1, t + 2.
  EXPECT_EQ(out.units[1].capture_us, out.units[0].capture_us + 1);
  EXPECT_EQ(out.units[2].capture_us, out.units[1].capture_us + 1);
}

TEST(EncodeThread, AnAv1EncodeFailureSwitchesToH264AtTheNextPicture) {
  base::LogCapture logs;
  std::vector<EncodeSettings> reopened;
  EncodeRun run;
  run.encoder = std::make_unique<AomEncoder>(320, 240, 2);
  run.fps = 30;
  run.reopen = [&](const EncodeSettings& s) {
    reopened.push_back(s);
    return openOpenh264Encoder(s);
  };
  const auto out = run.run(everyUs(40'000, 5));
  EXPECT_EQ(logs.withMessage("AV1 encode failed; H.264 from the next frame").size(), 1u);
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened.front().codec, VideoCodec::h264);
  // Five pictures go in. Two come out as AV1, the third is lost with the failure, and the last two
  // come out as H.264, so unit 2 is the fourth picture.
  ASSERT_EQ(out.units.size(), 4u);
  EXPECT_EQ(out.units[1].codec, base::EncodedVideoCodec::AV1);
  EXPECT_EQ(out.units[2].codec, base::EncodedVideoCodec::H264);
  EXPECT_TRUE(out.units[2].keyframe);
  EXPECT_EQ(out.stats->codec.load(), VideoCodec::h264);
}

TEST(EncodeThread, AnH264EncodeFailureEndsTheThread) {
  base::LogCapture logs;
  // The lambda takes its channels down with it and hands back just the stats.
  const auto out = [&] {
    // A picture without a texture cannot be read back for the CPU encoder.
    auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(4);
    auto [commandTx, commandRx] = base::makeChannel<EncoderCommand>();
    auto [unitTx, unitRx] = base::makeChannel<EncodedUnit>();
    auto stats = std::make_shared<EncodeStats>();
    stats->width = 320;
    stats->height = 240;
    stats->fps = 30;
    CapturedFrame bare{nullptr, 0, 320, 240};
    frameTx.trySend(bare);
    // `frameTx` stays open during the call, so the thread can't be ending because its pictures ran
    // out. This call uses no fake clock.
    encodeThread({openOpenh264Encoder({.width = 320, .height = 240, .fps = 30, .bitrate = 1'000'000}).take(),
                  std::move(frameRx), std::move(commandRx), std::move(unitTx), stats, nullptr,
                  [](const EncodeSettings& s) { return openOpenh264Encoder(s); }, Ceiling::native});
    EXPECT_TRUE(unitRx.ended());
    EXPECT_FALSE(frameTx.isOpen()) << "the frame channel's receiver went with the thread";
    return stats;
  }();
  const auto stops = logs.withMessage("encode failed; the stream stops");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops.front().field("error"), "the software encoder needs a GPU texture to read back");
  EXPECT_EQ(out->access_units.load(), 0u);
}

TEST(EncodeThread, AGoneStreamPumpEndsTheThread) {
  auto [frameTx, frameRx] = base::makeBoundedChannel<CapturedFrame>(4);
  auto [commandTx, commandRx] = base::makeChannel<EncoderCommand>();
  auto [unitTx, unitRx] = base::makeChannel<EncodedUnit>();
  // Closed before the thread starts, so its first attempt to send a unit fails.
  unitRx.close();
  auto stats = std::make_shared<EncodeStats>();
  stats->width = 320;
  stats->height = 240;
  stats->fps = 30;
  CapturedFrame frame{syntheticPicture(320, 240, 0), 0, 320, 240};
  frameTx.trySend(frame);
  encodeThread({openOpenh264Encoder({.width = 320, .height = 240, .fps = 30, .bitrate = 1'000'000}).take(),
                std::move(frameRx), std::move(commandRx), std::move(unitTx), stats, nullptr,
                [](const EncodeSettings& s) { return openOpenh264Encoder(s); }, Ceiling::native});
  // The picture is still encoded: the thread learns that nobody listens when it sends. The open
  // `frameTx` rules out the other way to end.
  EXPECT_EQ(stats->encodes.load(), 1u);
  EXPECT_FALSE(frameTx.isOpen());
}

TEST(GpuScaler, RingCyclesPassThroughKeepsItAndRebuildsRestartIt) {
  auto created = createGpuScaler(640, 480, 320, 240);
  ASSERT_TRUE(created);
  GpuScaler& scaler = *created.value();
  const CapturedFrame big{syntheticPicture(640, 480, 1), 7, 640, 480};
  // Plain pointers, for comparing only. The ring keeps its textures, so an equal address means the
  // same texture used again.
  std::vector<const BgraTexture*> seen;
  for (int i = 0; i < 4; ++i) {
    // Read before scaling, so it is the place the next picture goes to: 0, 1, 2 and 0 again.
    EXPECT_EQ(scaler.ringIndex(), static_cast<std::size_t>(i % 3));
    auto scaled = scaler.scaleFrame(big);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled.value().width, 320u);
    EXPECT_EQ(scaled.value().time, 7);
    seen.push_back(scaled.value().texture.get());
  }
  EXPECT_EQ(seen[0], seen[3]) << "the fourth picture goes into the first texture again";
  // A picture of the output size passes through untouched.
  const CapturedFrame fitting{syntheticPicture(320, 240, 2), 9, 300, 200};
  auto same = scaler.scaleFrame(fitting);
  EXPECT_EQ(same.value().texture, fitting.texture);
  // The width is the texture's 320 and not the content's 300: a picture that passes through counts
  // as whole.
  EXPECT_EQ(same.value().width, 320u);
  EXPECT_EQ(scaler.ringIndex(), 1u);
  // A new input size rebuilds; the same output size keeps the ring.
  EXPECT_TRUE(scaler.setScalerOutput(320, 240));
  EXPECT_EQ(scaler.ringIndex(), 1u);
  ASSERT_TRUE(scaler.scaleFrame({syntheticPicture(800, 600, 3), 0, 800, 600}));
  EXPECT_EQ(scaler.inputWidth(), 800u);
  // The same number as before but for another reason: the rebuild set the index back to 0 and this
  // picture took the first place. Without the restart it would be 2.
  EXPECT_EQ(scaler.ringIndex(), 1u);
  // A rebuild that cannot be done keeps everything as it was.
  EXPECT_FALSE(scaler.setScalerOutput(0, 240));
  EXPECT_EQ(scaler.outputWidth(), 320u);
  EXPECT_EQ(scaler.inputWidth(), 800u);
  EXPECT_EQ(scaler.scaleFrame({nullptr, 0, 10, 10}).error(), "the scaler needs a GPU texture");
}

TEST(GpuScaler, AScaledPictureShowsTheSourceColours) {
  auto source = BgraTexture::make(1920, 1080);
  // Four bytes a pixel in the order blue, green, red, alpha. The colours differ, so mixed-up
  // channels would show in the checks below.
  for (std::size_t i = 0; i < source->pixels.size(); i += 4) {
    source->pixels[i] = 200;
    source->pixels[i + 1] = 100;
    source->pixels[i + 2] = 50;
    source->pixels[i + 3] = 255;
  }
  auto scaler = createGpuScaler(1920, 1080, 1280, 720).take();
  auto scaled = scaler->scaleFrame({source, 0, 1920, 1080});
  ASSERT_TRUE(scaled);
  const auto& out = *scaled.value().texture;
  EXPECT_EQ(out.width, 1280u);
  // Bilinear filtering rounds: within a step or two of the source.
  EXPECT_NEAR(out.pixels[(360 * 1280 + 640) * 4], 200, 2);
  EXPECT_NEAR(out.pixels[(360 * 1280 + 640) * 4 + 1], 100, 2);
  EXPECT_NEAR(out.pixels[(360 * 1280 + 640) * 4 + 2], 50, 2);
}

TEST(GpuScaler, KeepingTheShapeCentresThePictureOnEvenSidesWithBlackBars) {
  struct Case {
    std::uint32_t inWidth, inHeight, outWidth, outHeight;
    PlacedPicture want;
  };
  // The wanted values are x, y, width and height. 1280×800 into 720 rows gives 720 × 1280 / 800 =
  // 1152 columns, and half of the remaining 128 is 64. Offsets go down to even numbers: 2560×1080
  // leaves 270 rows, half is 135, and the picture starts at 134.
  const std::vector<Case> cases = {
      {1280, 800, 1280, 720, {64, 0, 1152, 720}},    // 16:10 into 16:9: bars aside
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},    // the same shape fills it
      {2560, 1080, 1920, 1080, {0, 134, 1920, 810}},  // wider: bars above and below
      {1080, 1920, 1916, 1078, {654, 0, 606, 1078}},  // upright into 1079's even size
      {1, 1000, 640, 360, {318, 0, 2, 360}},          // never narrower than two columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inWidth) + "x" + std::to_string(c.inHeight));
    EXPECT_EQ(placeKeepingShape(c.inWidth, c.inHeight, c.outWidth, c.outHeight), c.want);
  }

  auto source = BgraTexture::make(1280, 800);
  std::fill(source->pixels.begin(), source->pixels.end(), std::uint8_t{255});
  auto scaler = createGpuScaler(1280, 800, 1280, 720).take();
  scaler->setKeepShape(true);
  // The fourth round draws into a texture that already holds a picture, so its bars must be black
  // on a used texture too.
  for (int round = 0; round < 4; ++round) {  // every entry of the ring, and one again
    auto scaled = scaler->scaleFrame({source, 0, 1280, 800});
    ASSERT_TRUE(scaled);
    const auto& out = *scaled.value().texture;
    ASSERT_EQ(out.width, 1280u);
    ASSERT_EQ(out.height, 720u);
    // Reads the green byte of a pixel; for black and white any colour would do.
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return out.pixels[(y * 1280 + x) * 4 + 1]; };
    EXPECT_EQ(at(0, 360), 0) << "the left bar";
    EXPECT_EQ(at(63, 0), 0);
    // Bilinear filtering rounds white down by a step or two.
    EXPECT_GT(at(64, 0), 250) << "the picture's first column";
    // The picture covers columns 64 to 1215, since 64 + 1152 = 1216 is the first column of the
    // right bar.
    EXPECT_GT(at(1215, 719), 250);
    EXPECT_GT(at(640, 360), 250);
    EXPECT_EQ(at(1216, 360), 0) << "the right bar";
  }
}

}  // namespace
}  // namespace orvel::media
