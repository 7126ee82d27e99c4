// The health watch and the setup check over the real native library on a private sound server:
// a microphone whose sound stops in the middle of a call is found, and the check picks the
// microphone that carries speech over a silent one.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/native/native_bridge.hpp"
#include "app/native/ptt_hook.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/health_watch.hpp"
#include "app/voice/setup_check_model.hpp"
#include "media/x11/testing/child_process.hpp"
#include "native/tests/sound_server.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using ChildProcess = media::x11::testing::ChildProcess;

// Real time: every wait below is bounded by it.
constexpr auto kLimit = 20s;

std::string run(std::vector<std::string> argv) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  options.pipeStdin = false;
  ChildProcess child(options);
  auto out = child.readAll(10s);
  child.wait(10s);
  return out.value_or("");
}

// Events of the event loop until `done`, at most kLimit of real time.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The voice path's part: the source's sound handed to the library's capture chain in 10 ms frames,
// as the media engine does during a call.
class CaptureFeeder {
 public:
  explicit CaptureFeeder(const std::string& source) {
    void* library = ::dlopen(ORVEL_NATIVE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!library) throw std::runtime_error("the native library is not loaded");
    process_ = reinterpret_cast<Process>(::dlsym(library, "orvel_native_capture_process"));
    ::dlclose(library);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              480 * sizeof(float)};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "health test", PA_STREAM_RECORD, source.c_str(), "voice", &spec, nullptr,
                            &attr, &error);
    if (!stream_) throw std::runtime_error("no recording stream");
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<float> frame(480);
      int error = 0;
      while (!stop.stop_requested()) {
        if (pa_simple_read(stream_, frame.data(), frame.size() * sizeof(float), &error) < 0) break;
        process_(frame.data(), frame.size(), 48000, 1);
        ++frames;
      }
    });
  }
  // The caller lets the source run again first, so that the last read returns.
  ~CaptureFeeder() {
    thread_.request_stop();
    thread_.join();
    pa_simple_free(stream_);
  }
  std::atomic<std::int64_t> frames{0};

 private:
  using Process = std::int32_t (*)(float*, std::size_t, std::uint32_t, std::uint32_t);
  Process process_ = nullptr;
  pa_simple* stream_ = nullptr;
  std::jthread thread_;
};

class HealthPulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvel::testing::app();
    server_ = new native::testing::SoundServer();
    // A second tone to fall back on, a silent microphone, and one that carries what a null sink
    // plays (a microphone, not a monitor).
    run({"/usr/bin/pactl", "load-module", "module-sine-source", "source_name=tone", "frequency=300",
         "source_properties=device.description=Second"});
    run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=quietbus"});
    run({"/usr/bin/pactl", "load-module", "module-remap-source", "master=quietbus.monitor", "source_name=quiet",
         "source_properties=device.description=Quiet"});
    run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=talkbus"});
    run({"/usr/bin/pactl", "load-module", "module-remap-source", "master=talkbus.monitor", "source_name=talk",
         "source_properties=device.description=Talk"});
    native::forgetPttHookForTests();
    library_ = new std::shared_ptr<native::NativeLibrary>(
        orvel::testing::run(native::NativeLibrary::load(ORVEL_NATIVE_LIBRARY)));
  }
  static void TearDownTestSuite() {
    native::NativeLibrary::resetForTests();
    delete library_;
    native::forgetPttHookForTests();
    delete server_;
  }

  void TearDown() override {
    // Stops that were not awaited answer before the test ends.
    ASSERT_TRUE(pumpUntil([] { return (*library_)->pending() == 0; }));
  }

  void SetUp() override {
    hook_ = std::make_shared<native::NativePttHook>();
    io_ = std::make_shared<NativeVoiceHealth>(
        std::make_shared<native::NativeHealthIo>(true, "/usr/bin/orvel"),
        std::make_shared<native::DefaultDevices>(platform::Capabilities::current(), hook_, clock_));
  }

  static native::testing::SoundServer* server_;
  static std::shared_ptr<native::NativeLibrary>* library_;
  platform::FakeClock clock_;
  std::shared_ptr<native::PttHook> hook_;
  std::shared_ptr<HealthIo> io_;
};

native::testing::SoundServer* HealthPulseTest::server_ = nullptr;
std::shared_ptr<native::NativeLibrary>* HealthPulseTest::library_ = nullptr;

TEST_F(HealthPulseTest, AMicrophoneThatStopsMidCallIsSelectedAgainThenShown) {
  std::vector<HealthOutcome> reports;
  int selectedAgain = 0;
  HealthWatch watch(HealthWatch::Deps{.io = io_,
                                      .micId = [] { return std::optional<std::string>("sine"); },
                                      .speakerId = [] { return std::optional<std::string>("speakers"); },
                                      .transmitting = [] { return true; },
                                      .selectAgain = [&]() -> QCoro::Task<> {
                                        ++selectedAgain;
                                        co_return;
                                      },
                                      .report = [&](HealthOutcome o) { reports.push_back(std::move(o)); },
                                      .wallNow = [] { return std::int64_t{0}; }},
                    clock_);
  auto feeder = std::make_unique<CaptureFeeder>("sine");
  ASSERT_TRUE(pumpUntil([&] { return feeder->frames > 10; }));
  // A second of the call: the tick's readings come from the sound server in real time.
  const auto second = [&] {
    clock_.advance(1s);
    return pumpUntil([&] { return !watch.reading(); });
  };
  watch.start();
  ASSERT_TRUE(pumpUntil([&] { return !watch.reading(); }));
  for (int i = 0; i < 3; ++i) {
    const auto before = feeder->frames.load();
    ASSERT_TRUE(pumpUntil([&] { return feeder->frames > before; }));
    ASSERT_TRUE(second());
  }
  EXPECT_FALSE(watch.line());

  // The microphone stops delivering sound.
  run({"/usr/bin/pactl", "suspend-source", "sine", "1"});
  int seconds = 0;
  while (selectedAgain == 0 && seconds++ < 8) ASSERT_TRUE(second());
  EXPECT_EQ(selectedAgain, 1) << "the first time, the microphone is selected again";
  EXPECT_FALSE(watch.line());
  while (!watch.line() && seconds++ < 16) ASSERT_TRUE(second());
  ASSERT_TRUE(watch.line());
  EXPECT_EQ(watch.line()->text, "Orvel gets no sound from Sine source at 440 Hz. Another program may have taken it over.");
  EXPECT_EQ(watch.line()->fix, "Sound settings");
  // The probe for another microphone listens on the server for three seconds of the call: the
  // second tone is heard.
  while (watch.probing() && seconds++ < 30) ASSERT_TRUE(second());
  ASSERT_FALSE(watch.probing());
  EXPECT_EQ(watch.line()->alt, "Use Second");

  // Sound again: the finding goes away by itself.
  run({"/usr/bin/pactl", "suspend-source", "sine", "0"});
  const auto before = feeder->frames.load();
  ASSERT_TRUE(pumpUntil([&] { return feeder->frames > before + 5; }));
  ASSERT_TRUE(second());
  EXPECT_FALSE(watch.line());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].finding, HealthFinding::micNoAudio);
  EXPECT_EQ(reports[0].ending, "went away by itself");
  EXPECT_EQ(reports[0].device, "Sine source at 440 Hz");
  watch.stop();
  feeder.reset();
}

TEST_F(HealthPulseTest, TheSetupCheckPicksTheMicrophoneThatCarriesSpeech) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvel-speech-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = (dir / "speech.wav").string();
  run({"/usr/bin/espeak-ng", "-w", wav, "Orvel, test. One two three four five. This is my microphone, can you hear me? "
                               "Orvel, test. Six seven eight nine ten."});
  ASSERT_GT(std::filesystem::file_size(wav), 10000u);
  run({"/usr/bin/pactl", "set-default-source", "quiet"});
  // The sine tones are no microphones for this check.
  run({"/usr/bin/pactl", "suspend-source", "sine", "1"});
  run({"/usr/bin/pactl", "suspend-source", "tone", "1"});

  std::vector<std::optional<std::string>> chosen;
  std::vector<std::string> reports;
  bool closed = false;
  auto check = std::make_shared<SetupCheckModel>(
      SetupCheck::Deps{.done = [&] { closed = true; },
                       .report = [&](std::string kind, std::string text,
                                     std::vector<std::string>) { reports.push_back(kind + ": " + text); },
                       .chooseInput = [&](std::optional<std::string> id) { chosen.push_back(id); }},
      io_, clock_);
  check->start();
  ASSERT_TRUE(pumpUntil([&] { return check->step() == SetupStep::listening && !check->levels().empty(); }));
  ChildProcess::Options speak;
  speak.argv = {"/usr/bin/paplay", "--device=talkbus", wav};
  speak.pipeStdin = false;
  ChildProcess speaking(speak);
  // Listening in 200 ms steps of the check's clock, each after as much real time.
  const auto started = std::chrono::steady_clock::now();
  int steps = 0;
  while (check->step() == SetupStep::listening && steps < 75) {
    const auto due = started + std::chrono::milliseconds(200 * (steps + 1));
    ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() >= due; }));
    clock_.advance(200ms);
    ++steps;
  }
  speaking.stop();
  run({"/usr/bin/pactl", "suspend-source", "sine", "0"});
  run({"/usr/bin/pactl", "suspend-source", "tone", "0"});
  std::filesystem::remove_all(dir);

  ASSERT_EQ(check->step(), SetupStep::result) << "heard nothing after " << steps << " steps";
  EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{"talk"}));
  EXPECT_EQ(check->result(), "Using Talk. Friends will hear you.");
  EXPECT_EQ(reports, std::vector<std::string>{"picked: setup check: Talk (saved)"});
  const auto levels = check->levels();
  const auto quiet = std::find_if(levels.begin(), levels.end(), [](const auto& l) { return l.id == "quiet"; });
  ASSERT_NE(quiet, levels.end());
  EXPECT_EQ(quiet->voiceMs, 0);
  check->done();
  EXPECT_TRUE(closed);
  check->dispose();
}

}  // namespace
}  // namespace orvel::voice
