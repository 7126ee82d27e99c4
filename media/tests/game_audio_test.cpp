// Game sound: the timeline's framing on its own, and the capture against a private sound server
// where paplay plays a 440 Hz tone in a child process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/game_audio.hpp"
#include "media/x11/testing/child_process.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using x11::testing::ChildProcess;

std::vector<float> samplesOf(std::uint32_t frames, float value) {
  return std::vector<float>(std::size_t{frames} * 2, value);
}

// A sample frame is not a whole number of 100 ns units: times here are in sample frames, rounded
// up so that they read back as the same count.
std::uint64_t at(std::uint64_t sampleFrames) {
  return (sampleFrames * 10'000'000 + kGameAudioRate - 1) / kGameAudioRate;
}

TEST(GameAudioTimeline, PacketsAreCutIntoFramesOfNineHundredSixtyOnAContinuousTimeline) {
  GameAudioTimeline timeline(1000);
  const auto half = samplesOf(480, 0.5f);
  EXPECT_TRUE(timeline.packet(half.data(), 480, at(0)).empty());
  const auto second = timeline.packet(half.data(), 480, at(480));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().position, 1000u);
  EXPECT_EQ(second.front().samples.size(), kGameAudioFrameSamples);
  EXPECT_TRUE(timeline.packet(half.data(), 480, at(960)).empty());
  EXPECT_EQ(timeline.pendingFrames(), 480u);
  // Silence keeps the timeline going.
  const auto silent = timeline.packet(nullptr, 960, at(1440));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent.front().position, 1960u);
  EXPECT_EQ(silent.front().samples.front(), 0.5f);
  EXPECT_EQ(silent.front().samples.back(), 0.0f);
}

TEST(GameAudioTimeline, DriftBeyondNineteenTwentyMovesTheTimeline) {
  const auto packet = samplesOf(480, 0.1f);
  // Late: the clock says the timeline should be `drift` frames further than it is.
  for (const std::int64_t drift : {1920, 1921}) {
    SCOPED_TRACE(drift);
    GameAudioTimeline timeline(0);
    timeline.packet(packet.data(), 480, at(9'999));  // anchors on a whole 100 ns count
    const auto frames =
        timeline.packet(packet.data(), 480, at(static_cast<std::uint64_t>(9'999 + 480 + drift)));
    if (drift == 1920) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames.front().position, 0u);
    } else {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ(timeline.position(), 480u + 1921u);
      EXPECT_EQ(timeline.pendingFrames(), 480u);
    }
  }
  // Early: more samples came than time passed.
  for (const std::uint32_t ahead : {1920u, 1921u}) {
    SCOPED_TRACE(ahead);
    GameAudioTimeline timeline(0);
    const auto lead = samplesOf(ahead, 0.1f);
    timeline.packet(lead.data(), ahead, at(9'999));
    timeline.packet(packet.data(), 480, at(9'999));
    if (ahead == 1920) {
      EXPECT_EQ(timeline.position(), 1920u);
      EXPECT_EQ(timeline.pendingFrames(), 480u);
    } else {
      EXPECT_EQ(timeline.position(), 0u) << "moved back to where the clock says";
      EXPECT_EQ(timeline.pendingFrames(), 480u);
    }
  }
}

TEST(GameAudioTimeline, PositionsWrapAndEarlyClocksCountAsNoTime) {
  GameAudioTimeline timeline(4294967295u - 959);
  const auto frame = samplesOf(960, 0.2f);
  EXPECT_EQ(timeline.packet(frame.data(), 960, at(5000)).front().position, 4294967295u - 959);
  EXPECT_EQ(timeline.packet(frame.data(), 960, at(5960)).front().position, 1u - 1u);
  // A packet from before the anchor counts as no time passed; with 1920 frames already on the
  // timeline that is a drift of exactly −1920, which keeps it.
  EXPECT_EQ(timeline.packet(frame.data(), 960, at(100)).front().position, 960u);
}

TEST(GameAudioLevel, PeakTimesAThousandWithNaNSkipped) {
  const std::vector<float> samples{0.1f, -0.75f, NAN, 0.5f};
  EXPECT_EQ(packetLevel(samples.data(), 2), 750u);
  EXPECT_EQ(packetLevel(samples.data(), 0), 0u);
  const std::vector<float> loud{5e6f, 0};
  EXPECT_EQ(packetLevel(loud.data(), 1), 4294967295u);
}

// A private sound server with one null sink, for the whole program.
class SoundServer : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvel-game-audio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    ChildProcess::Options options;
    options.argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                    "--use-pid-file=no", "--system=no",
                    "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                    "--load=module-null-sink sink_name=tests rate=48000"};
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      options.env[name] = dir_.string();
    }
    options.pipeStdin = false;
    options.captureStderr = true;
    server_ = std::make_unique<ChildProcess>(std::move(options));
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the sound server made no socket";
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  static std::filesystem::path dir() { return dir_; }

 private:
  static inline std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> server_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new SoundServer);

// A 16-bit stereo WAV file of a 440 Hz tone.
std::string toneFile(double seconds) {
  const auto path = (SoundServer::dir() / "tone.wav").string();
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 4);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440 * i / rate));
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
  return path;
}

struct Heard {
  std::size_t frames = 0;
  float peak = 0;
  // Frames that do not start where the previous one ended. The timeline moves when packets come
  // more than 40 ms off their clock time, which a starved sound server causes now and then; most
  // frames still follow on (the cutting itself has its own tests).
  std::size_t jumps = 0;
  bool sized = true;
  std::size_t firstSoundAt = 0;
  // The highest level the stats showed while frames came. It is the latest packet's alone, and
  // a starved sound server leaves some packets silent, so one reading could miss the tone.
  std::uint32_t level = 0;
};

// Listens for `span`, or, when `untilHeard`, until the tone has been heard for a tenth of a
// second and the stats have shown its level.
Heard listen(LoopbackMode mode, std::uint32_t pid, std::chrono::milliseconds span,
             bool untilHeard = false) {
  auto [tx, rx] = base::makeChannel<GameAudioFrame>();
  auto stats = std::make_shared<GameAudioStats>();
  auto capture = captureProcessAudio(mode, pid, std::move(tx), stats);
  EXPECT_TRUE(capture) << capture.error();
  Heard heard;
  if (!capture) return heard;
  std::optional<std::uint32_t> next;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = rx.recvFor(100ms);
    if (!frame) continue;
    ++heard.frames;
    heard.sized = heard.sized && frame->samples.size() == kGameAudioFrameSamples;
    if (next && frame->position != *next) ++heard.jumps;
    next = frame->position + kGameAudioFrameLength;
    for (float s : frame->samples) heard.peak = std::max(heard.peak, std::fabs(s));
    if (heard.peak > 0 && !heard.firstSoundAt) heard.firstSoundAt = heard.frames;
    heard.level = std::max(heard.level, stats->level.load());
    if (untilHeard && heard.firstSoundAt && heard.frames >= heard.firstSoundAt + 5 && heard.level > 0)
      break;
  }
  capture.value()->stop();
  EXPECT_GE(stats->frames.load(), heard.frames);
  return heard;
}

TEST(GameAudioCapture, AProcessIsHeardAndEverythingButItIsSilent) {
  const auto tone = toneFile(30);
  ChildProcess::Options options;
  // A short buffer, as games keep theirs: the server then passes the sound on as it plays.
  options.argv = {"/usr/bin/paplay", "--latency-msec=20", tone};
  options.pipeStdin = false;
  ChildProcess player(std::move(options));
  const auto pid = static_cast<std::uint32_t>(player.pid());
  // Listen once the player's stream is there (pactl asks the server).
  bool playing = false;
  for (int i = 0; i < 100 && !playing; ++i) {
    ChildProcess::Options ask;
    ask.argv = {"/usr/bin/pactl", "list", "short", "sink-inputs"};
    ask.pipeStdin = false;
    ChildProcess pactl(std::move(ask));
    const auto listed = pactl.readAll(5s);
    playing = listed && !listed->empty();
    if (!playing) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(playing) << "paplay did not start playing";

  // The null sink renders ahead: what it took before the capture came is not passed on, so the
  // tone shows after up to two seconds.
  const Heard own = listen(kLoopbackProcessTree, pid, 8000ms, true);
  EXPECT_GT(own.frames, 5u);
  EXPECT_TRUE(own.sized);
  EXPECT_LT(own.jumps * 2, own.frames);
  EXPECT_GT(own.peak, 0.3f) << "the tone is there";
  EXPECT_GT(own.level, 0u);

  const Heard others = listen(kLoopbackAllButTree, pid, 2500ms);
  EXPECT_GT(others.frames, 20u);
  EXPECT_LT(others.jumps * 2, others.frames);
  EXPECT_EQ(others.peak, 0.0f) << "nothing else plays";
  EXPECT_EQ(others.level, 0u);

  // Everything but another process hears the tone.
  ChildProcess::Options idle;
  idle.argv = {"/bin/sleep", "30"};
  idle.pipeStdin = false;
  ChildProcess other(std::move(idle));
  const Heard all =
      listen(kLoopbackAllButTree, static_cast<std::uint32_t>(other.pid()), 8000ms, true);
  EXPECT_GT(all.peak, 0.3f);
}

TEST(GameAudioCapture, NoSoundServerIsAnError) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string keep = saved ? saved : "";
  ::setenv("PULSE_SERVER", ("unix:" + (SoundServer::dir() / "none").string()).c_str(), 1);
  auto [tx, rx] = base::makeChannel<GameAudioFrame>();
  auto capture = captureProcessAudio(kLoopbackProcessTree, 1, std::move(tx), std::make_shared<GameAudioStats>());
  ::setenv("PULSE_SERVER", keep.c_str(), 1);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().rfind("pa_context_connect: ", 0), 0u) << capture.error();
}

TEST(ProcessTree, ChildrenBelongToTheirParentsTree) {
  EXPECT_TRUE(inProcessTree(static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getppid())));
  EXPECT_TRUE(inProcessTree(static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(inProcessTree(static_cast<std::uint32_t>(::getppid()), static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace orvel::media
