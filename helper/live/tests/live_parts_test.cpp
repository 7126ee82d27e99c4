// The live session's parts that need no room: the pump's bitrate and keyframe rules, the tick's
// rates and stats values, the strain test, the end reasons, the sound conversion, the noise and
// sync-mark painters, the click tone and the bounded wait for a test window.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <thread>

#include "base/encoded_unit.hpp"
#include "base/log_capture.hpp"
#include "helper/live/adapt_tick.hpp"
#include "helper/live/game_audio_feed.hpp"
#include "helper/live/live_end.hpp"
#include "helper/live/live_event.hpp"
#include "helper/live/noise_source.hpp"
#include "helper/live/sync_marks.hpp"
#include "media/unit_pump.hpp"

namespace orvel::helper::live {
namespace {

using namespace std::chrono_literals;
using media::kbpsToBps;
using media::PumpRules;

TEST(PumpRules, TheTargetFollowsTheCapAndTheNetworkRateWithinItsLimits) {
  // Before any rate from the network: the cap, at most 5000.
  PumpRules rules(16000, 5000);
  EXPECT_EQ(rules.target(), 5000u);
  EXPECT_EQ(rules.networkRate(8'000'000), 8000u);  // afterwards no 5000 limit
  EXPECT_EQ(rules.networkRate(8'000'999), std::nullopt);  // same target: nothing to send
  EXPECT_EQ(rules.networkRate(100'000), 300u);            // never below 300
  EXPECT_EQ(rules.uploadCap(200), 300u);
  EXPECT_EQ(rules.uploadCap(300), 300u);  // an unchanged target is still sent on

  PumpRules early(16000, 5000);
  EXPECT_EQ(early.uploadCap(2000), 2000u);
  EXPECT_EQ(early.uploadCap(9000), 5000u);

  // A network far above what a u32 of bits per second holds.
  PumpRules huge(std::numeric_limits<std::uint32_t>::max(), 5000);
  EXPECT_EQ(huge.networkRate(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(kbpsToBps(4000), 4'000'000u);
  EXPECT_EQ(kbpsToBps(4'294'967), 4'294'967'000u);
  EXPECT_EQ(kbpsToBps(4'294'968), std::numeric_limits<std::uint32_t>::max());
}

TEST(PumpRules, KeyframeRequestsForceAtMostOneKeyframeASecond) {
  PumpRules rules(4000, 4000);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(rules.keyframeRequest(t0));
  EXPECT_FALSE(rules.keyframeRequest(t0 + 300ms));
  EXPECT_FALSE(rules.keyframeRequest(t0 + 999ms));
  EXPECT_TRUE(rules.keyframeRequest(t0 + 1000ms));
}

TEST(AdaptTick, RatesAndStatsValuesOverOneInterval) {
  TickBaselines before;
  TickBaselines now;
  now.sent = 60;
  now.bytes = 625'000;
  now.taken = 61;
  now.encoded = 60;
  now.captureFrames = 50;
  now.captureDelayUs = 100'000;
  now.encodeCalls = 60;
  now.encodeUs = 300'000;
  const auto rates = tickRates(before, now, 1s);
  EXPECT_EQ(fpsOf(rates.window.sent), 60.0);
  EXPECT_EQ(kbpsOf(rates.bitsPerSecond), 5000u);
  EXPECT_FLOAT_EQ(rates.window.delay_ms, 2.0f);
  EXPECT_FLOAT_EQ(rates.window.encode_ms, 5.0f);
  EXPECT_EQ(fpsOf(59.94f), 59.9);

  // Counters below their baselines count nothing; two ticks at once divide by 1 ms.
  const auto backwards = tickRates(now, before, 0ns);
  EXPECT_EQ(backwards.window.sent, 0.0f);
  EXPECT_EQ(kbpsOf(backwards.bitsPerSecond), 0u);
  TickBaselines one;
  one.sent = 1;
  EXPECT_FLOAT_EQ(tickRates(before, one, -5ms).window.sent, 1000.0f);
}

TEST(AdaptTick, KbpsIsRoundedAndSaturated) {
  EXPECT_EQ(kbpsOf(1499.9), 1u);
  EXPECT_EQ(kbpsOf(1500.0), 2u);  // halves away from zero
  EXPECT_EQ(kbpsOf(-5000.0), 0u);
  EXPECT_EQ(kbpsOf(std::nan("")), 0u);
  EXPECT_EQ(kbpsOf(4294967040.0 * 1000), 4294967040u);
  EXPECT_EQ(kbpsOf(4294967041.0 * 1000), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(kbpsOf(1e300), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(kbpsOf(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint32_t>::max());
}

TEST(AdaptTick, StrainNeedsASourceThatDeliversAndFallsShort) {
  media::StarveState noBaseline;
  media::StarveState baseline;
  baseline.baseline_known = true;
  baseline.baseline_ms = 2.0f;
  struct Case {
    media::RateWindow window;
    const media::StarveState& starve;
    bool strained;
  } cases[] = {
      {{.captured = 50, .encoded = 40, .sent = 40, .delay_ms = 5, .encode_ms = 1}, noBaseline, true},
      {{.captured = 50, .encoded = 40, .sent = 40, .delay_ms = 2, .encode_ms = 9}, noBaseline, false},
      {{.captured = 50, .encoded = 40, .sent = 40, .delay_ms = 2, .encode_ms = 6}, baseline, true},
      {{.captured = 50, .encoded = 40, .sent = 40, .delay_ms = 2, .encode_ms = 5.9f}, baseline, false},
      {{.captured = 0.3f, .encoded = 0, .sent = 0, .delay_ms = 90, .encode_ms = 90}, baseline, false},
      {{.captured = 60, .encoded = 60, .sent = 60, .delay_ms = 9, .encode_ms = 1}, noBaseline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.captured);
    EXPECT_EQ(strained(c.window, 60, c.starve), c.strained);
  }
}

TEST(AdaptTick, AStarvationCauseIsLoggedOnceWhenTheClassifierReportsIt) {
  base::LogCapture logs;
  media::StarveState starve;
  const media::RateWindow gpu{
      .captured = 50, .encoded = 40, .sent = 40, .delay_ms = 5, .encode_ms = 1};
  const media::RateWindow clean{
      .captured = 60, .encoded = 60, .sent = 60, .delay_ms = 1, .encode_ms = 1};
  for (int i = 0; i < 7; ++i) noteStarve(starve, gpu, 60);
  const auto starved = logs.withMessage("live: the stream is starved: gpu");
  ASSERT_EQ(starved.size(), 1u) << "reported on the fifth interval, and only then";
  EXPECT_EQ(starved[0].field("rate"), "40");
  for (int i = 0; i < 5; ++i) noteStarve(starve, clean, 60);
  noteStarve(starve, {}, 60);  // a source that sends nothing, after pictures: "still"
  for (int i = 0; i < 4; ++i) noteStarve(starve, {}, 60);
  EXPECT_EQ(logs.withMessage("live: the stream is starved: still").size(), 1u);
  EXPECT_EQ(logs.withMessage("live: the stream is starved: gpu").size(), 1u);
}

TEST(LiveEvents, WhichEventsEndTheStream) {
  EXPECT_EQ(endReasonOf(LiveEvent{proto::ToLive{proto::ToLiveStop{}}}), (LiveEnd{"stop", false}));
  EXPECT_EQ(endReasonOf(LiveEvent{proto::ToLive{proto::ToLiveQuality{}}}), std::nullopt);
  EXPECT_EQ(endReasonOf(LiveEvent{shell::InputEnded{}}), (LiveEnd{"stop", false}));
  EXPECT_EQ(endReasonOf(LiveEvent{shell::AppGone{}}), (LiveEnd{"stop", true}));
  EXPECT_EQ(endReasonOf(LiveEvent{SourceEnded{}}), (LiveEnd{"source_ended", false}));
  EXPECT_EQ(endReasonOf(LiveEvent{EncoderStopped{}}),
            (LiveEnd{"failed: the video encoder stopped", false}));
  EXPECT_EQ(endReasonOf(LiveEvent{CodecSwitched{}}), std::nullopt);
  EXPECT_EQ(endReasonOf(LiveEvent{GameAudioResult{std::string("no")}}), std::nullopt);
  EXPECT_EQ(lineKind(proto::ToLive{proto::ToLiveGameAudio{}}), "game_audio");
}

TEST(GameAudioFeed, SamplesBecomeSixteenBitsWithNaNAsSilence) {
  EXPECT_EQ(pcm16(1.5f), 32767);
  EXPECT_EQ(pcm16(-1.5f), -32767);
  EXPECT_EQ(pcm16(0.5f), 16383);
  EXPECT_EQ(pcm16(-0.5f), -16383);
  EXPECT_EQ(pcm16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(pcm16(-std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(pcm16(std::numeric_limits<float>::infinity()), 32767);

  std::vector<std::vector<std::int16_t>> frames;
  const AudioFrameSink sink = [&](std::span<const std::int16_t> block) {
    frames.emplace_back(block.begin(), block.end());
    return frames.size() != 1;  // the first is refused: the second still follows
  };
  std::vector<float> chunk(1920, 0.25f);
  chunk[961] = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::int16_t> buffer;
  feedGameAudioFrame(sink, chunk, buffer);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 960u);
  EXPECT_EQ(frames[1][1], 0);
  EXPECT_EQ(frames[1][2], 8191);
  // A rest shorter than a block is dropped.
  frames.clear();
  feedGameAudioFrame(sink, std::vector<float>(1000, 0.0f), buffer);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(GameAudioFeed{}.debugText(), "Marks");
  EXPECT_EQ((GameAudioFeed{LoopbackTarget{LoopbackTarget::Kind::allBut, 42}}.debugText()),
            "Capture(AllBut(42))");
}

TEST(NoisePainter, RampsWithSixtyFourLevelsOfNoise) {
  NoisePainter painter(0x1234'5678'9abc'def0ULL);
  const std::uint32_t width = 301;  // odd: the last pixel of a row takes a step of its own
  std::vector<std::uint32_t> pixels(width * 3, 0xFFFFFFFF);
  painter(pixels.data(), pixels.size(), width, 0);
  for (int shift : {0, 8, 16}) EXPECT_LE((pixels[0] >> shift) & 0xFF, 63u);
  EXPECT_EQ(pixels[0] >> 24, 0u);
  // Frame 5: columns c and c + 1 (c even) share their red base; blue falls back every 256.
  painter(pixels.data(), pixels.size(), width, 5);
  auto base = [](std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; };
  for (std::uint32_t c = 0; c + 1 < width; c += 2) {
    const std::uint32_t red = (3 * ((5 + c / 2) & 0xFF)) / 4;
    EXPECT_GE(base(pixels[c], 16), red);
    EXPECT_LE(base(pixels[c], 16), red + 63);
    EXPECT_GE(base(pixels[c + 1], 16), red);
    EXPECT_LE(base(pixels[c + 1], 16), red + 63);
  }
  EXPECT_LE(base(pixels[236], 0), 63u);  // (4 × 5 + 236) mod 256 = 0
  // A width of 1 or a buffer shorter than a row.
  std::vector<std::uint32_t> column(4, 0xFFFFFFFF);
  painter(column.data(), column.size(), 1, 0);
  for (auto p : column) EXPECT_EQ(p >> 24, 0u);
  std::vector<std::uint32_t> short_(3, 7);
  painter(short_.data(), short_.size(), 4, 0);
  EXPECT_EQ(short_, (std::vector<std::uint32_t>(3, 7)));
  EXPECT_NE(NoisePainter(0).state(), 0u);
}

TEST(SyncMarks, FlashesWhiteAtEachPeriodAndMovesABandBetween) {
  std::vector<std::uint32_t> pixels(4 * 10);
  for (auto t : {0ns, 49'999'999ns, 2'000'000'000ns}) {
    drawSyncMark(pixels.data(), pixels.size(), 4, 0, t);
    EXPECT_EQ(pixels, std::vector<std::uint32_t>(40, kMarkWhite)) << t.count();
  }
  for (auto t : {50'000'000ns, 1'999'000'000ns}) {
    drawSyncMark(pixels.data(), pixels.size(), 4, 4, t);
    for (std::size_t row = 0; row < 10; ++row) {
      EXPECT_EQ(pixels[row * 4], row >= 8 ? kMarkBand : kMarkBackground) << row;
    }
  }
}

TEST(SyncMarks, TheClickStartsAtEachPeriodAndLastsTenMilliseconds) {
  const auto block = syncToneBlock(100);  // 2 s after the epoch
  EXPECT_FLOAT_EQ(block[0], 0.0f);
  EXPECT_NEAR(block[12 * 2], 0.0f, 1e-3);
  EXPECT_NEAR(block[6 * 2], 0.8f, 1e-4);
  EXPECT_EQ(block[6 * 2], block[6 * 2 + 1]);
  for (std::size_t j = 480; j < 960; ++j) EXPECT_EQ(block[2 * j], 0.0f) << j;
  const auto quiet = syncToneBlock(101);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float s) { return s == 0.0f; }));
  // The burst carries 2 kHz.
  double re = 0;
  double im = 0;
  for (std::size_t j = 0; j < 480; ++j) {
    re += block[2 * j] * std::cos(2 * std::numbers::pi * 2000.0 * static_cast<double>(j) / 48000.0);
    im += block[2 * j] * std::sin(2 * std::numbers::pi * 2000.0 * static_cast<double>(j) / 48000.0);
  }
  EXPECT_GT(std::hypot(re, im), 150.0);
}

// A block is stamped with the time its first sample stands for, not with when it was sent (a
// block is sent once its 20 ms have passed), so the room times the sound as it times pictures.
TEST(SyncMarks, ToneBlocksCarryTheTimeTheirSamplesBegan) {
  auto [tx, rx] = base::makeChannel<media::GameAudioFrame>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread tone([tx = std::move(tx), stop]() mutable { syncMarksToneThread(std::move(tx), stop); });
  const auto epochUs =
      std::chrono::duration_cast<std::chrono::microseconds>(markEpoch().time_since_epoch()).count();
  std::vector<media::GameAudioFrame> got;
  for (int i = 0; i < 2; ++i) {
    auto chunk = rx.recv();
    ASSERT_TRUE(chunk);
    EXPECT_LE(chunk->capture_us + 20'000, base::monotonicUs());
    got.push_back(std::move(*chunk));
  }
  stop->store(true);
  tone.join();
  for (const auto& chunk : got) {
    EXPECT_EQ(chunk.capture_us, epochUs + static_cast<std::int64_t>(chunk.position / 960) * 20'000);
  }
  EXPECT_EQ(got[1].capture_us - got[0].capture_us, 20'000);
}

// A display whose server takes the connection and never answers: the window thread hangs in
// its connect, and the opener must give up instead of holding the pipeline's start.
TEST(NoiseTestSource, AWindowThatNeverComesIsGivenUpAfterTheWait) {
  int number = 900;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  std::filesystem::create_directories("/tmp/.X11-unix");
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);

  const auto began = std::chrono::steady_clock::now();
  auto opened = openNoiseTestSource(64, 64, "noise", NoisePainter(1), ":" + std::to_string(number), 300ms);
  EXPECT_FALSE(opened);
  if (!opened) {
    EXPECT_EQ(opened.error(), "could not open the test pattern");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ::close(server);  // the hung connect fails now and its thread ends
  ::unlink(path.c_str());
}

// Every step of the end hangs: the pump, the encode thread and two game-audio stop tasks. The
// orderly end still leaves the runtime's shutdown within 4 s of its start, and the end after
// the app has gone within 800 ms.
TEST(LiveEnd, HangingStepsCannotStretchTheEndPastItsLimit) {
  auto runtime = shell::SessionRuntime::create();
  ASSERT_TRUE(runtime);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto hang = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  auto hungState = [&] {
    auto state = std::make_unique<StreamState>();
    state->runtime = runtime.value().get();
    state->encodeStats = std::make_shared<media::EncodeStats>();
    state->sendStats = std::make_shared<SendStats>();
    state->pumpThread = LiveThread::start("hung-pump", hang).take();
    state->encodeThread = LiveThread::start("hung-encode", hang).take();
    for (int i = 0; i < 2; ++i) {
      state->pendingStops.push_back(runtime.value()->spawnBlocking([hang](std::stop_token) { hang(); }));
    }
    return state;
  };
  using Clock = std::chrono::steady_clock;

  // Uncut, the hung steps would take their budgets one after the other: 12 s orderly, over
  // 3 s once the app is gone. The margins leave room for a loaded machine, not for that.
  auto began = Clock::now();
  const auto orderly = endStream(hungState(), LiveEnd{"stop", false});
  EXPECT_LE(Clock::now() - began, kOrderlyEndLimit + 1s);
  EXPECT_EQ(orderly.end, (LiveEnd{"stop", false}));
  ASSERT_TRUE(orderly.shutdownBy);
  EXPECT_GE(*orderly.shutdownBy - began, kOrderlyEndLimit);
  EXPECT_LE(*orderly.shutdownBy - began, kOrderlyEndLimit + 250ms);

  auto state = hungState();
  state->appGone = true;
  began = Clock::now();
  const auto gone = endStream(std::move(state), LiveEnd{"stop", true});
  EXPECT_LE(Clock::now() - began, kAppGoneEndLimit + 500ms);
  EXPECT_EQ(gone.end, (LiveEnd{"stop", true}));
  EXPECT_FALSE(gone.shutdownBy);

  release->store(true);
  EXPECT_TRUE(runtime.value()->shutdown(5s));
  // Let the threads that were let go see the release before the test ends.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace orvel::helper::live
