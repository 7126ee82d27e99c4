// The meter, the test tone and voice notes over the built native library, on a private sound
// server with a null sink "speakers" and a sine source "sine".

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>

#include "app/native/health_io.hpp"
#include "app/native/native_bridge.hpp"
#include "app/native/voice_notes.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/sound/mic_meter.hpp"
#include "app/testing/run_task.hpp"
#include "native/tests/sound_server.hpp"

namespace orvel::sound {
namespace {

namespace fs = std::filesystem;

// Runs the Qt event loop while waiting, since results from the native side arrive through it. The
// condition is asked once more after the limit, so the answer is its state at the end and not
// merely whether time ran out.
template <class F>
bool spinUntil(F done, int limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// One private sound server serves the whole suite, so a test that changes a device must put it
// back. The native hook, in contrast, is opened afresh for each test.
class NativeSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new native::testing::SoundServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    orvel::testing::app();
    // The process remembers the opened hook and recorder; forgetting both keeps one test from
    // getting what another opened.
    native::forgetPttHookForTests();
    native::forgetVoiceNotesForTests();
    hook_ = orvel::testing::run(native::openPttHook(platform::Capabilities::current(),
                                                    fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
    // The tests hand this hook on to open recorders, tones and devices, so none of them runs
    // without it.
    ASSERT_TRUE(hook_->available());
  }
  void TearDown() override { native::forgetPttHookForTests(); }

  static native::testing::SoundServer* server_;
  std::shared_ptr<native::PttHook> hook_;
};

native::testing::SoundServer* NativeSound::server_ = nullptr;

TEST_F(NativeSound, TheMeterFillsFromTheSineAndShowsClippingForAFullScaleTone) {
  platform::QtClock clock;
  const auto recorder = orvel::testing::run(native::openVoiceNotes(
      platform::Capabilities::current(), *hook_, fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
  ASSERT_TRUE(recorder);
  MicMeter meter(clock);
  meter.start(recorderLevels(recorder, "sine"));
  // Ten samples give the level time to settle before the bar is judged.
  ASSERT_TRUE(spinUntil([&] { return meter.samples() >= 10; }));
  EXPECT_GT(meter.fill(), 0.6) << meter.level();
  EXPECT_FALSE(meter.clipping());
  meter.stop();

  // A full-scale tone on the speakers, heard through their monitor.
  meter.start(recorderLevels(recorder, "speakers.monitor"));
  std::vector<std::int16_t> loud(48000);
  // A square wave of 24 samples up and 24 down: at 48000 samples a second that is 1000 Hz, and the
  // 48000 samples last one second. Every sample sits at full scale, which the clip detector needs.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 48 < 24 ? 32767 : -32767;
  auto playing = native::testTonePlay(std::optional<std::string>("speakers"), std::optional<std::string>(), loud,
                                      std::uint32_t{48000});
  EXPECT_TRUE(spinUntil([&] { return meter.clipping(); }));
  meter.stop();
  // Waits for the tone to end, so that it does not run on into the next test on the shared server.
  EXPECT_TRUE(spinUntil([&] { return playing.isReady(); }));
}

TEST_F(NativeSound, TheTestToneIsPlayedAndAMissingSpeakerIsAToneFailure) {
  const auto tone = platformTestTone(platform::Capabilities::current(), *hook_);
  ASSERT_TRUE(tone);
  EXPECT_EQ(NativeTestTone::samples().size(), 39360u);
  orvel::testing::run(tone->play(std::optional<std::string>("speakers"), std::nullopt));
  // A speaker that is asked for by name and is not there is an error; the tone is not quietly
  // played on another one.
  EXPECT_THROW(orvel::testing::run(tone->play(std::optional<std::string>("nowhere"), std::nullopt)), TestToneFailure);
  // Without a native hook there is no tone object at all, so callers must check for it before
  // playing.
  EXPECT_FALSE(platformTestTone(platform::Capabilities::current(), native::NoPttHook()));
}

TEST_F(NativeSound, AVoiceNoteRecordsDecodesAndARejectedDeviceGivesOneFailure) {
  const auto recorder = orvel::testing::run(native::openVoiceNotes(
      platform::Capabilities::current(), *hook_, fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
  std::vector<native::NoteEvent> events;
  bool ended = false;
  auto stream = recorder->record("sine");
  stream.listen([&](native::NoteEvent e) { events.push_back(e); }, {}, [&] { ended = true; });
  // Lets some sound be recorded first, so that the clip has a length worth comparing.
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 10; }));
  recorder->finish();
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  // The clip comes as the last event before the stream ends; the check stops the test before the
  // next line would read the wrong kind of event.
  ASSERT_TRUE(std::holds_alternative<native::NoteDone>(events.back()));
  const auto clip = std::get<native::NoteDone>(events.back()).clip;
  const auto decoded = orvel::testing::run(recorder->decode(clip.ogg));
  // Encoding and decoding may shift the length a little, so 50 ms either way is accepted.
  EXPECT_NEAR(double(decoded.durationMs), double(clip.durationMs), 50.0);
  // Two bytes are no Ogg file, and decoding reports that by throwing.
  EXPECT_THROW(orvel::testing::run(recorder->decode(native::Bytes{1, 2})), native::VoiceNoteFailure);

  std::vector<native::NoteEvent> rejected;
  bool rejectedEnded = false;
  auto bad = recorder->record("nowhere");
  bad.listen([&](native::NoteEvent e) { rejected.push_back(e); }, {}, [&] { rejectedEnded = true; });
  // Waits for the end of the stream and not for the first event, so that a second failure would be
  // counted too.
  ASSERT_TRUE(spinUntil([&] { return rejectedEnded; }));
  // An unknown device is told as an event on the stream: record itself does not throw, and the
  // stream still ends.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<native::NoteFailed>(rejected[0]));
}

TEST_F(NativeSound, ACancelledVoiceNoteEndsWithoutAClip) {
  const auto recorder = orvel::testing::run(native::openVoiceNotes(
      platform::Capabilities::current(), *hook_, fs::path(ORVEL_NATIVE_LIBRARY).parent_path()));
  ASSERT_TRUE(recorder);
  std::vector<native::NoteEvent> events;
  bool ended = false;
  auto stream = recorder->record("sine");
  stream.listen([&](native::NoteEvent e) { events.push_back(e); }, {}, [&] { ended = true; });
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 5; }));
  recorder->cancel();
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  // Events already sent stay valid after a cancel, but neither a clip nor a failure may follow
  // them.
  for (const auto& e : events)
    EXPECT_TRUE(std::holds_alternative<native::NoteLevel>(e)) << "only levels, no clip";
}

TEST_F(NativeSound, HealthAccessReadsAndWritesEndpoints) {
  native::NativeHealthIo io(true, "/opt/Orvel");
  const auto mics = orvel::testing::run(io.captureEndpoints());
  // The monitor of the speakers can be recorded from as well, yet it is not listed as a
  // microphone.
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "sine");
  orvel::testing::run(io.setMute("sine", true));
  EXPECT_EQ(orvel::testing::run(io.endpoint("sine", true))->muted, true);
  // Unmuted again because the other tests record from this same source.
  orvel::testing::run(io.setMute("sine", false));
  EXPECT_THROW(orvel::testing::run(io.setMute("nowhere", true)), native::NativeError);
  // Reading a missing endpoint gives an empty answer, whereas changing one, as above, throws.
  EXPECT_EQ(orvel::testing::run(io.endpointHealth("nowhere", true)), std::nullopt);
  EXPECT_EQ(io.consent(), native::Consent{});
  EXPECT_EQ(io.duckingPreference(), std::nullopt);
  const auto started = orvel::testing::run(io.probeStart(false));
  ASSERT_EQ(started.size(), 1u);
  // Nothing has been measured yet, so the peak starts at the meter's floor.
  EXPECT_EQ(started[0].peakDb, -120);
  ASSERT_TRUE(spinUntil([&] {
    const auto r = io.probeRead();
    // The reading may be empty at first, so that is checked before its first entry is used.
    return !r.empty() && r[0].soundMs > 100;
  }));
  EXPECT_EQ(io.probeRead()[0].name, started[0].name);
  orvel::testing::run(io.probeStop());

  platform::QtClock clock;
  native::DefaultDevices defaults(platform::Capabilities::current(), hook_, clock);
  // The server has a single output and a single microphone, so the defaults can only be these two.
  EXPECT_EQ(orvel::testing::run(defaults.defaultOutputDevice()), "speakers");
  EXPECT_EQ(orvel::testing::run(defaults.defaultInputDevice()), "sine");
  const auto mixer = orvel::testing::run(defaults.mixerSnapshot());
  ASSERT_EQ(mixer.size(), 1u);
  EXPECT_TRUE(mixer[0].consoleDefault);
}

}  // namespace
}  // namespace orvel::sound
