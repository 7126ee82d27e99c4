/*
 * Checks how a video encoder is chosen, opened and retired, along with the bitrate caps, x264
 * settings and thread boost around it. A list of encoder descriptions becomes a choice, a kind
 * plus an index into that list; openEncoder passes the choice to an opener and moves on to the CPU
 * when hardware fails. Captured log events tell a quiet result from a fallback that must warn. The
 * preset environment variable and the count of retiring encoders outlive a single call, so the
 * tests clear the one and wait for the other to reach zero before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/log_capture.hpp"
#include "media/boost.hpp"
#include "media/encoder.hpp"
#include "media/hw_encoder.hpp"
#include "media/x264_encoder.hpp"

namespace orvel::media {
namespace {

TEST(RateCaps, ByHeightCodecAndRate) {
  struct Case {
    std::uint32_t height;
    VideoCodec codec;
    std::uint32_t fps;
    std::uint32_t kbps;
  };
  // Heights sit on both sides of a tier edge, which belongs to the lower tier: H.264 at 30 fps is
  // capped at 3000 for 720 lines and 6000 for 721. The 31 fps row expects 30000 at 2160 lines, the
  // same cap that 60 fps gets below, so the higher rate tier already applies one frame above 30.
  const Case cases[] = {
      {1080, VideoCodec::h264, 60, 10000}, {1081, VideoCodec::av1, 30, 6000},
      {2160, VideoCodec::h264, 31, 30000}, {720, VideoCodec::av1, 30, 2000},
      {720, VideoCodec::h264, 30, 3000},   {721, VideoCodec::h264, 30, 6000},
      {1440, VideoCodec::av1, 60, 10000},  {1441, VideoCodec::av1, 60, 18000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rateCapKbps(c.height, c.codec, c.fps), c.kbps) << c.height << " " << c.fps;
  }
  EXPECT_EQ(rateCapBps(2160, VideoCodec::h264, 60), 30'000'000u);
}

// Builds one list entry for the choice tests. An empty adapter stands for an encoder whose GPU is
// not known, and bgra = false makes an entry that must be passed over even when its codec and
// adapter match.
EncoderInfo hardware(std::string name, VideoCodec codec, std::optional<AdapterId> adapter,
                     bool bgra = true) {
  return {.name = std::move(name),
          .vendor_id = "VEN_10DE",
          .adapter = adapter,
          .takes_bgra = bgra,
          .hardware = true,
          .codec = codec};
}

TEST(EncoderChain, ChoosesOnTheCaptureAdapterFirst) {
  const AdapterId capture{128, 0};
  const AdapterId other{129, 0};
  using K = EncoderChoice::Kind;
  struct Case {
    const char* name;
    std::vector<EncoderInfo> list;
    VideoCodec codec;
    EncoderChoice choice;
  };
  // The number in each expected choice is a position in the list, so "ours wins" expects 1, the
  // second entry. The CPU is a last resort for H.264 alone: with nothing usable in the list, AV1
  // ends in none.
  const std::vector<Case> cases = {
      {"empty list, H.264", {}, VideoCodec::h264, {K::cpu, 0}},
      {"empty list, AV1", {}, VideoCodec::av1, {K::none, 0}},
      {"another adapter when none on ours",
       {hardware("a", VideoCodec::h264, other)},
       VideoCodec::h264,
       {K::hardware, 0}},
      {"ours wins over an earlier one",
       {hardware("a", VideoCodec::h264, other), hardware("b", VideoCodec::h264, capture)},
       VideoCodec::h264,
       {K::hardware, 1}},
      {"no BGRA input is never chosen",
       {hardware("a", VideoCodec::h264, capture, false)},
       VideoCodec::h264,
       {K::cpu, 0}},
      {"codec must match",
       {hardware("a", VideoCodec::h264, capture)},
       VideoCodec::av1,
       {K::none, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chooseEncoder(c.list, capture, c.codec), c.choice) << c.name;

  // This question has no capture adapter in it, so an entry with an unknown adapter counts, while
  // one without BGRA input still does not.
  EXPECT_TRUE(hasHardwareAv1Encoder({hardware("a", VideoCodec::av1, std::nullopt)}));
  EXPECT_FALSE(hasHardwareAv1Encoder({hardware("a", VideoCodec::av1, capture, false)}));
}

TEST(EncoderChain, AdapterFromTheVendorId) {
  // Two adapters share vendor 0x10DE, and the first in list order must win: 129, not 130.
  const std::vector<std::pair<std::uint32_t, AdapterId>> adapters = {
      {0x8086, {128, 0}}, {0x10DE, {129, 0}}, {0x10DE, {130, 0}}};
  EXPECT_EQ(adapterForVendor("VEN_10DE", adapters), (AdapterId{129, 0}));
  // The vendor digits are found inside a longer device id, not only when the string starts with
  // VEN_.
  EXPECT_EQ(adapterForVendor("PCI\\VEN_8086&DEV_1", adapters), (AdapterId{128, 0}));
  EXPECT_FALSE(adapterForVendor("software", adapters));
  // A prefix with no digits after it gives no adapter, and neither does a well-formed id whose
  // vendor is not in the list.
  EXPECT_FALSE(adapterForVendor("VEN_", adapters));
  EXPECT_FALSE(adapterForVendor("VEN_1002", adapters));
}

TEST(EncoderChain, OpensTheCpuEncoderAndFallsBack) {
  const EncodeSettings h264{.width = 640, .height = 360, .fps = 30, .bitrate = 1'000'000};
  {
    base::LogCapture log;
    auto encoder = openEncoder({}, {}, h264);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(encoder.value()->describe(), "openh264, software (CPU)");
    EXPECT_TRUE(log.events().empty()) << "no warning on the direct CPU road";
  }
  {
    base::LogCapture log;
    EncodeSettings av1 = h264;
    av1.codec = VideoCodec::av1;
    // With an empty list the AV1 choice is none, yet the call succeeds with H.264. Callers must
    // therefore read codec() from the encoder they get and not rely on the settings they passed.
    auto encoder = openEncoder({}, {}, av1);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(encoder.value()->codec(), VideoCodec::h264);
    const auto warned = log.withMessage("no AV1 encoder opened; H.264 instead");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "no encoder for this codec on this PC");
  }
  {
    // A hardware encoder that fails to open falls to the CPU with a warning.
    base::LogCapture log;
    std::vector<EncoderChoice> asked;
    // Records each choice before acting on it, so the order of attempts can be compared
    // afterwards. Only the hardware choice is refused; others go to the real opener, so the
    // fallback yields a working encoder.
    const EncoderOpener opener = [&](EncoderChoice choice, const std::vector<EncoderInfo>& list,
                                     const EncodeSettings& s) -> Result<std::unique_ptr<Encoder>> {
      asked.push_back(choice);
      if (choice.kind == EncoderChoice::Kind::hardware) return Error{"ActivateObject: refused"};
      return openVaapiEncoder(choice, list, s);
    };
    auto encoder =
        openEncoder({hardware("gpu", VideoCodec::h264, std::nullopt)}, {}, h264, opener);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(asked, (std::vector<EncoderChoice>{{EncoderChoice::Kind::hardware, 0},
                                                 {EncoderChoice::Kind::cpu, 0}}));
    const auto warned = log.withMessage("hardware encoder failed; trying the CPU");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "ActivateObject: refused");
  }
  // Index 3 into an empty list must come back as an error, not as a read past the end.
  EXPECT_EQ(openVaapiEncoder({EncoderChoice::Kind::hardware, 3}, {}, h264).error(),
            "encoder 3 is not in the list");
}

TEST(EncoderChain, X264AskedWithoutTheLibraryIsAnErrorNotAFallback) {
  // The test program's folder holds no liborvel-x264.so.
  EncodeSettings settings{.width = 640, .height = 360, .fps = 30, .bitrate = 1'000'000};
  // AV1 with an empty list would normally end in openh264 and a warning. Asking for x264 takes
  // precedence over that path, so the caller gets the x264 error instead.
  settings.codec = VideoCodec::av1;
  settings.x264 = true;
  base::LogCapture log;
  auto encoder = openEncoder({}, {}, settings);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "x264 is not installed (liborvel-x264.so beside orvel-stream)");
  EXPECT_TRUE(log.events().empty()) << "a missing file is no event";
}

TEST(X264Library, RefusesOtherBuildsAndMissingEntryPoints) {
  {
    base::LogCapture log;
    X264Library library;
    EXPECT_FALSE(library.available("/nonexistent/liborvel-x264.so"));
    // The path exists but is a directory, which counts as no library and stays as quiet as a
    // missing file.
    EXPECT_FALSE(library.available("/tmp"));
    EXPECT_TRUE(log.events().empty());
  }
  {
    base::LogCapture log;
    X264Library library;
    const std::string path = ORVEL_FAKE_X264_BUILD164;
    EXPECT_FALSE(library.available(path));
    const auto info = log.withMessage("x264 not available");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("error"), path + " is x264 build 164, this helper wants 165");
    // A refusal is not remembered as already reported: the second call brings the count of log
    // lines from one to two.
    EXPECT_FALSE(library.available(path));
    EXPECT_EQ(log.withMessage("x264 not available").size(), 2u) << "logged on every call";
  }
  {
    // A name without a slash would make the dynamic loader search its library paths, so only an
    // absolute path is accepted.
    auto bare = loadX264Api("liborvel-x264.so");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "liborvel-x264.so: not an absolute path");
  }
  {
    auto loaded = loadX264Api(ORVEL_FAKE_X264_NO_CLOSE);
    ASSERT_FALSE(loaded);
    // rfind with position 0 is a prefix test: the message must start with the missing entry point,
    // and the rest is left open.
    EXPECT_EQ(loaded.error().rfind("rx_close: ", 0), 0u) << loaded.error();
  }
  {
    X264Library library;
    auto loaded = library.load(ORVEL_X264_LIBRARY);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_NE(loaded.value()->rx_close, nullptr);
  }
}

TEST(X264Library, SettingsFromThreadsRateAndPreset) {
  struct Case {
    std::optional<unsigned> hardware;
    std::uint32_t threads;
  };
  // The rows fit half the hardware threads with a floor of two: 16 gives 8 and 6 gives 3, while 2,
  // 1 and an unknown count all give 2.
  for (const auto c : {Case{16, 8}, Case{6, 3}, Case{2, 2}, Case{1, 2}, Case{std::nullopt, 2}}) {
    EXPECT_EQ(x264Settings(30, c.hardware).threads, c.threads);
  }
  EXPECT_EQ(x264Settings(60, 4).keyint, 120u);
  // The keyframe interval is two seconds of frames, 120 at 60 fps. A rate of 0 counts as 1, giving
  // 2 and not an interval of zero.
  EXPECT_EQ(x264Settings(0, 4).keyint, 2u);

  // The variable belongs to the whole process and is read anew on each call. It is cleared first
  // so a preset from the developer's shell cannot break the default check, and again at the end
  // for later tests.
  unsetenv("ORVEL_X264_PRESET");
  EXPECT_EQ(x264Settings(30, 4).preset, "veryfast");
  setenv("ORVEL_X264_PRESET", " faster", 1);
  EXPECT_EQ(x264Settings(30, 4).preset, " faster") << "passed on unchanged";
  setenv("ORVEL_X264_PRESET", "", 1);
  EXPECT_EQ(x264Settings(30, 4).preset, "");
  // The byte 0xff never occurs in valid UTF-8, so the whole value is dropped for the default.
  setenv("ORVEL_X264_PRESET", "fast\xff", 1);
  EXPECT_EQ(x264Settings(30, 4).preset, "veryfast") << "not text";
  unsetenv("ORVEL_X264_PRESET");
}

// A transform whose drain completes after `pumpsToDrain` pumps (never when negative).
class FakeTransform : public HardwareTransform {
 public:
  explicit FakeTransform(int pumpsToDrain, std::atomic<bool>* shutDown)
      : pumpsToDrain_(pumpsToDrain), shutDown_(shutDown) {}
  void endOfStream() override {}
  bool commandDrain() override { return true; }
  bool pump() override {
    // Starting from 3, the counter goes 2, 1, 0 and the third pump completes the drain. A negative
    // start fails the first test and is never decremented, so the drain stays open for good.
    if (pumpsToDrain_ >= 0 && --pumpsToDrain_ <= 0) drained_ = true;
    return true;
  }
  bool drained() const override { return drained_; }
  void endStreaming() override {}
  // Runs on the retirement thread, so the name check also proves that the caller's thread did not
  // do the shutdown.
  void shutdown() override {
    const auto& name = threadName();
    EXPECT_EQ(name, "orvel-mft-retir") << "the kernel keeps 15 bytes";
    shutDown_->store(true);
  }

 private:
  static std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }
  int pumpsToDrain_;
  bool drained_ = false;
  // Not owned, and written from another thread. The flag must outlive the transform, so a test has
  // to wait for retirement before its local flag goes out of scope.
  std::atomic<bool>* shutDown_;
};

TEST(Retirement, DrainsAtMostOneSecondAndShutsDownOnItsOwnThread) {
  using namespace std::chrono;
  {
    base::LogCapture log;
    std::atomic<bool> shutDown{false};
    const auto start = steady_clock::now();
    retireHardwareEncoder(std::make_unique<FakeTransform>(-1, &shutDown));
    const auto drainTime = steady_clock::now() - start;
    EXPECT_GE(drainTime, milliseconds(1000));
    // The upper bound shows that the caller does not sit through the later delay: 1000 ms of
    // draining plus 500 ms of sleep would already reach 1500.
    EXPECT_LT(drainTime, milliseconds(1500));
    EXPECT_EQ(log.withMessage(
                     "hardware encoder did not finish its frames in time; shutting it down anyway")
                  .size(),
              1u);
    EXPECT_EQ(retiringEncoders(), 1u);
    EXPECT_FALSE(shutDown.load()) << "shut down 500 ms later, not on the caller";
    EXPECT_TRUE(waitEncodersRetired(seconds(3)));
    EXPECT_TRUE(shutDown.load());
    EXPECT_EQ(retiringEncoders(), 0u);
  }
  {
    base::LogCapture log;
    std::atomic<bool> shutDown{false};
    retireHardwareEncoder(std::make_unique<FakeTransform>(3, &shutDown));
    EXPECT_TRUE(log.events().empty());
    // A wait shorter than the 500 ms delay reports false and leaves the retirement running, so a
    // later wait can still succeed.
    EXPECT_FALSE(waitEncodersRetired(milliseconds(50))) << "still sleeping its 500 ms";
    // Needed even though the flag is not checked here: the retirement thread still writes to it,
    // and it lives on this stack.
    EXPECT_TRUE(waitEncodersRetired(seconds(3)));
  }
}

TEST(Boost, FallsBackToAboveNormalAndRestores) {
  base::LogCapture log;
  // Priority belongs to a thread, so the test changes one of its own and the test runner's thread
  // is never touched.
  std::thread([&] {
    const auto before = currentThreadPriority();
    ASSERT_TRUE(before.has_value());
    ThreadBoost boost = capturePriorityBoost();
    EXPECT_EQ(
        log.withMessage("MMCSS Capture unavailable; the thread keeps normal priority").size(), 1u)
        << "two tries, one line";
    // Whether the raise succeeds depends on the rights of the user running the test, so both
    // outcomes are accepted.
    if (boost.kind() == ThreadBoost::Kind::aboveNormal) {
      EXPECT_EQ(boost.previousPriority(), *before);
      // A lower nice value means a higher priority, hence the subtraction.
      EXPECT_EQ(currentThreadPriority(), *before - kAboveNormalNiceStep);
    } else {
      // Without the right to raise priority the thread stays as it was.
      EXPECT_EQ(boost.kind(), ThreadBoost::Kind::none);
    }
    boost.undo();
    EXPECT_EQ(currentThreadPriority(), before);
    boost.undo();
    EXPECT_EQ(currentThreadPriority(), before) << "undoing twice changes nothing";
    // A boost that never raised anything has no earlier priority to put back, so undoing it must
    // leave the thread alone.
    ThreadBoost none;
    none.undo();
    EXPECT_EQ(currentThreadPriority(), before);
  }).join();
}

}  // namespace
}  // namespace orvel::media
