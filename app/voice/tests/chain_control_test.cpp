// The app's control of the native capture and render chains: settings as the library takes
// them, the states read back and their texts, failures as warnings, and the start-up log checks.

#include "app/voice/chain_control.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;

// Gathers what the "voice" logger writes while the object lives, each record as its level name, a
// space and the message, so a test can compare whole lines. Records of other loggers are left out.
class VoiceLog {
 public:
  VoiceLog() {
    // The callback holds `this`, so the object has to stay where it is until the destructor ends
    // the subscription. Declare it before the calls under test, since earlier records are not
    // collected.
    id_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "voice")
        lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
  }
  ~VoiceLog() { log::unsubscribeRecords(id_); }
  std::vector<std::string> lines;

 private:
  int id_ = 0;
};

TEST(ChainControl, ProcessingSettingsBecomeTheNativeRecord) {
  settings::VoiceProcessing p;
  p.noiseFilter = settings::NoiseFilter::strong;
  p.micLevel = 1.5;
  p.compressor = settings::CompressorPreset::strong;
  p.vadSensitivity = 0.7;
  p.vadHoldMs = 450;
  p.clickFilter = false;
  p.agc = false;
  // The second argument alone decides `voiceGate`: it is true here and false in the later calls,
  // while the sensitivity and hold time in `p` stay the same.
  const native::CaptureSettings s = captureSettingsOf(p, true);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.denoise);
  EXPECT_FALSE(s.autoGain);
  EXPECT_EQ(s.compressor, 2);
  // The level is squared on its way to a linear gain: 1.5 × 1.5 = 2.25.
  EXPECT_FLOAT_EQ(s.inputGain, 2.25f);
  EXPECT_FALSE(s.flag6);
  EXPECT_TRUE(s.voiceGate);
  EXPECT_FLOAT_EQ(s.gateSensitivity, 0.7f);
  EXPECT_FLOAT_EQ(s.gateHoldMs, 450.0f);
  EXPECT_TRUE(s.flag10);
  EXPECT_FALSE(s.clickFilter);
  EXPECT_TRUE(s.strongDenoise);
  // `standard` and `strong` both turn `denoise` on, and only `strong` adds `strongDenoise`. With
  // `off` the first flag is false too.
  p.noiseFilter = settings::NoiseFilter::standard;
  p.compressor = settings::CompressorPreset::off;
  const auto standard = captureSettingsOf(p, false);
  EXPECT_TRUE(standard.denoise);
  EXPECT_FALSE(standard.strongDenoise);
  EXPECT_FALSE(standard.voiceGate);
  EXPECT_EQ(standard.compressor, 0);
  p.noiseFilter = settings::NoiseFilter::off;
  EXPECT_FALSE(captureSettingsOf(p, false).denoise);
}

TEST(ChainControl, StatesAndTheirTexts) {
  EXPECT_EQ(strongStateOf(0), StrongState::off);
  EXPECT_EQ(strongStateOf(1), StrongState::loading);
  EXPECT_EQ(strongStateOf(4), StrongState::fellBehind);
  // The native side hands over a bare number, and 7 comes out as `unavailable` rather than as a
  // cast to an enum value with no name.
  EXPECT_EQ(strongStateOf(7), StrongState::unavailable);
  EXPECT_EQ(strongStateName(StrongState::fellBehind), "fellBehind");

  // The peaks are values a float holds exactly, so widening them to double adds no stray digits to
  // the JSON compared below. That comparison is on the dumped string, so the order of the keys
  // counts as well.
  native::CaptureState native{.installed = true, .enabled = true, .initializes = 2, .frames = 500, .passed = 3,
                              .rate = 48000, .channels = 1, .gated = 40, .inPeakDb = -12.5f, .outPeakDb = -14.0f,
                              .inPeakHoldDb = -6.0f};
  const CaptureChainState capture = CaptureChainState::of(native);
  EXPECT_EQ(capture.text(), "capture chain on: 500 frames processed, 3 passed through, 40 gated, 48000Hz/1 ch");
  EXPECT_EQ(capture.toJson().dump(),
            R"({"installed":true,"enabled":true,"initializes":2,"frames":500,"passed":3,"rate":48000,)"
            R"("channels":1,"inPeakDb":-12.5,"outPeakDb":-14.0,"gated":40,"inPeakHoldDb":-6.0})");
  // The native counter is unsigned 64-bit and the app's is signed. All bits set is
  // 18446744073709551615, which a plain cast would turn into -1; it is held at the signed maximum
  // instead.
  native::CaptureState huge;
  huge.frames = ~std::uint64_t{0};
  EXPECT_EQ(CaptureChainState::of(huge).frames, std::numeric_limits<std::int64_t>::max());

  // `spareCount` is set but has no place in the text. The peak of -3.24 is printed with one
  // decimal as -3.2, and negative infinity is printed as "-inf".
  native::RenderState render{.installed = true, .on = true, .headroomDb = 18.0f, .spareCount = 99, .frames = 100,
                             .passed = 0, .rate = 48000, .channels = 2, .limited = 4, .peakInDb = -3.24f,
                             .peakOutDb = -INFINITY};
  EXPECT_EQ(RenderChainState::of(render).text(),
            "render hook: installed, on at +18 dB, 100 frames, 0 passed, 48000 Hz x2, 4 limited, peak in -3.2 out "
            "-inf dBFS");
  // A peak that is not a number reads the same as silence, "-inf", so "nan" does not reach the
  // log.
  render.peakOutDb = NAN;
  render.installed = false;
  render.on = false;
  EXPECT_EQ(RenderChainState::of(render).text(),
            "render hook: not installed, off at +18 dB, 100 frames, 0 passed, 48000 Hz x2, 4 limited, peak in -3.2 "
            "out -inf dBFS");
}

// A control made without a library stands for a failed native call. Reads come back empty, setters
// return normally, and each of the ten calls leaves exactly one warning.
TEST(ChainControl, WithoutTheLibraryEveryCallIsAWarningAndNoAnswer) {
  VoiceLog log;
  NativeCaptureChain capture(std::make_shared<native::CaptureChainControl>());
  EXPECT_FALSE(capture.state());
  EXPECT_FALSE(capture.strongState()) << "a failed read is none, not unavailable";
  EXPECT_FALSE(capture.gain());
  EXPECT_FALSE(capture.levelError());
  capture.configure(settings::VoiceProcessing{}, false);
  capture.seedGain(3);
  capture.setLearning(true);
  capture.strongReset();
  NativeRenderChain render(std::make_shared<native::RenderChainControl>());
  EXPECT_FALSE(render.state());
  render.configure(true, 0);
  // The prefixes stand in the order of the calls above, eight for the capture chain and two for
  // the render hook, because the loop compares them by index. A call added or moved above needs
  // its prefix at the same place here.
  const std::vector<std::string> prefixes{
      "WARNING capture chain: state failed: ",      "WARNING capture chain: strong state failed: ",
      "WARNING capture chain: gain not read: ",     "WARNING capture chain: level not read: ",
      "WARNING capture chain: configure failed: ",  "WARNING capture chain: seed failed: ",
      "WARNING capture chain: learning not set: ",  "WARNING capture chain: strong reset failed: ",
      "WARNING render hook: state not read: ",      "WARNING render hook: configure failed: "};
  // This has to be an ASSERT: with fewer lines than prefixes the loop would read past the end of
  // `log.lines`.
  ASSERT_EQ(log.lines.size(), prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_TRUE(log.lines[i].starts_with(prefixes[i])) << log.lines[i];
    EXPECT_GT(log.lines[i].size(), prefixes[i].size()) << "the library's text follows";
  }
  // A null control gives no chain at all, so a caller can test the result instead of getting a
  // chain whose every call warns.
  EXPECT_FALSE(captureChainOver(nullptr));
  EXPECT_FALSE(renderChainOver(nullptr));
}

// A capture chain whose state is whatever the test last put in `now`. It is read when the check
// asks, not when the check is set up, and the other calls do nothing or answer with none.
class ScriptedCapture final : public CaptureChain {
 public:
  std::optional<CaptureChainState> now;
  std::optional<CaptureChainState> state() override { return now; }
  void configure(const settings::VoiceProcessing&, bool) override {}
  std::optional<double> gain() override { return std::nullopt; }
  std::optional<double> levelError() override { return std::nullopt; }
  void seedGain(double) override {}
  void setLearning(bool) override {}
  std::optional<StrongState> strongState() override { return std::nullopt; }
  void strongReset() override {}
};

// The render side of the same idea: `now` is the answer, and an empty `now` stands for a state
// that could not be read.
class ScriptedRender final : public RenderChain {
 public:
  std::optional<RenderChainState> now;
  void configure(bool, double) override {}
  std::optional<RenderChainState> state() override { return now; }
};

// A chain that is on but has processed no frames while passing some through was given a format it
// does not handle, and that makes the report a warning with the reason added.
TEST(ChainControl, FiveSecondsAfterAConnectionTheChainsReport) {
  VoiceLog log;
  platform::FakeClock clock;
  auto capture = std::make_shared<ScriptedCapture>();
  auto render = std::make_shared<ScriptedRender>();
  capture->now = CaptureChainState{.installed = true, .enabled = true, .frames = 0, .passed = 480, .rate = 44100,
                                   .channels = 2};
  // Fields not named here keep their defaults, which is where "+0 dB" and the two -120.0 peaks in
  // the expected line come from.
  render->now = RenderChainState{.installed = true, .on = true, .frames = 0, .passed = 12, .rate = 22050,
                                 .channels = 1};
  // The returned timers must be kept, since the pending check lives only as long as its timer.
  // Both fall due at the same moment, and the expected lines have the capture chain first.
  platform::Timer a = logCaptureChain(capture, clock);
  platform::Timer b = logRenderChain(render, clock);
  // One millisecond short of the five seconds, so that the next step pins the exact moment.
  clock.advance(4999ms);
  EXPECT_TRUE(log.lines.empty());
  clock.advance(1ms);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "WARNING capture chain on: 0 frames processed, 480 passed through, 0 gated, 44100Hz/2 ch: libwebrtc "
                "did not hand it 48 kHz mono frames",
                "WARNING render hook: installed, on at +0 dB, 0 frames, 12 passed, 22050 Hz x1, 0 limited, peak in "
                "-120.0 out -120.0 dBFS: libwebrtc did not hand it 16, 32 or 48 kHz frames"}));
  log.lines.clear();
  // An idle chain is only written down; one without a state says nothing.
  capture->now->enabled = false;
  // The render check still runs at five seconds but finds no state, so the capture line is the
  // only one expected.
  render->now.reset();
  a = logCaptureChain(capture, clock);
  b = logRenderChain(render, clock);
  clock.advance(5s);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "INFO capture chain off: 0 frames processed, 480 passed through, 0 gated, 44100Hz/2 ch"});
  // Dropping the timer drops the check.
  log.lines.clear();
  // The result is not stored, so the timer is destroyed at the end of this statement, before the
  // clock moves.
  logCaptureChain(capture, clock);
  clock.advance(5s);
  EXPECT_TRUE(log.lines.empty());
}

// The host as the check after a connection asks it about the system's own voice processing.
class ScriptedHost final : public platform::SessionChannel {
 public:
  // An empty value stands for a host that gives no answer, in which case no line about the voice
  // processing is written.
  std::optional<platform::VoiceDsp> dsp;
  void flash() override {}
  void quitting() override {}
  void overlay(std::optional<platform::OverlayIcon>) override {}
  std::optional<platform::VoiceDsp> voiceDsp() override { return dsp; }
  std::optional<bool> allowForeground(std::int64_t) override { return true; }
};

// Each connection: the voice processing at once, both chains 5 s later; a connection within those
// 5 s takes the place of the checks still waiting.
TEST(ChainControl, EachConnectionLogsTheVoiceProcessingAndFiveSecondsLaterTheChains) {
  VoiceLog log;
  platform::FakeClock clock;
  auto host = std::make_shared<ScriptedHost>();
  // The count of refusals shows up in the line as "refused 3x".
  host->dsp = platform::VoiceDsp{.blocked = true, .refusals = 3};
  auto capture = std::make_shared<ScriptedCapture>();
  auto render = std::make_shared<ScriptedRender>();
  capture->now = CaptureChainState{.installed = true, .enabled = true, .frames = 500, .rate = 48000, .channels = 1};
  render->now = RenderChainState{.installed = true, .on = true, .frames = 100, .rate = 48000, .channels = 2};
  const auto afterConnect = chainLogsAfterConnect(host, capture, render, clock);
  const std::string dsp = "INFO Windows voice capture DSP blocked (refused 3x)";
  afterConnect();
  EXPECT_EQ(log.lines, std::vector<std::string>{dsp});
  clock.advance(3s);
  // The first connection at 0 s would report at 5 s. This one at 3 s replaces it, so the chains
  // are due at 8 s.
  afterConnect();
  // The clock is now at 7.999 s, well past the first connection's 5 s. Still only the two
  // immediate lines are there, which shows that the earlier checks were dropped and not merely
  // delayed.
  clock.advance(4999ms);
  EXPECT_EQ(log.lines, (std::vector<std::string>{dsp, dsp}));
  // At 8 s each chain reports once, not once per connection.
  clock.advance(1ms);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           dsp, dsp, "INFO capture chain on: 500 frames processed, 0 passed through, 0 gated, 48000Hz/1 ch",
                           "INFO render hook: installed, on at +0 dB, 100 frames, 0 passed, 48000 Hz x2, 0 limited, "
                           "peak in -120.0 out -120.0 dBFS"}));

  // A host without an answer and no chains: nothing to say.
  log.lines.clear();
  host->dsp.reset();
  // Host and chains may each be null on their own. `quiet` has a host without an answer and no
  // chains, while `hostless` has just a capture chain, so a single line comes out of both.
  const auto quiet = chainLogsAfterConnect(host, nullptr, nullptr, clock);
  const auto hostless = chainLogsAfterConnect(nullptr, capture, nullptr, clock);
  quiet();
  hostless();
  clock.advance(10s);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "INFO capture chain on: 500 frames processed, 0 passed through, 0 gated, 48000Hz/1 ch"});
}

}  // namespace
}  // namespace orvel::voice
