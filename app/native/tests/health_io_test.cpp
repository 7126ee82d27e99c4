/*
 * Checks the texts and error mapping of the audio health readings, and what the default-device
 * reads do when the library is absent or stays silent. The time-limit test drives a fake clock, so
 * two seconds pass without real waiting. The log subscription and level outlive a single test, so
 * the test that changes them puts them back.
 */
#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/native/health_io.hpp"
#include "app/native/native_bridge.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::native {
namespace {

// Both the per-app and the device switch deny here, and the per-app one is named. "Deny", "deny"
// and "DENY" all count as denied, and a switch without a value is printed as "-".
TEST(HealthIo, ConsentNamesThePerAppSwitchFirst) {
  const Consent consent{.thisApp = "Deny", .device = "deny"};
  EXPECT_EQ(consent.deniedToggle(), "Orvel in the microphone list");
  EXPECT_TRUE(consent.denied());
  EXPECT_EQ(consent.text(), "consent: this app Deny, desktop apps -, apps -, device deny");
  EXPECT_EQ((Consent{.apps = "DENY"}).deniedToggle(), "Microphone access for apps");
  EXPECT_FALSE((Consent{.apps = "Allow"}).denied());
}

TEST(HealthIo, EndpointTexts) {
  // The volume is rounded to whole percent, 0.456 to 46, and the peak is printed with three
  // decimals, 0.1 as 0.100.
  EXPECT_EQ((EndpointHealth{.name = "Mic", .volume = 0.456, .peak = 0.1}).text(), "Mic: on, 46 %, peak 0.100");
  EXPECT_EQ((EndpointHealth{.name = "Head", .muted = true, .volume = 1, .bluetooth = true, .handsFree = true,
                            .note = "8 kHz"})
                .text(),
            "Head: muted, 100 %, peak 0.000, Bluetooth hands-free, 8 kHz");
}

// The two halves differ only in the message: the "gave no answer" text becomes an EndpointTimeout,
// while another NativeError comes through with its text unchanged.
TEST(HealthIo, AnEndpointThatDoesNotAnswerIsATimeOut) {
  EXPECT_THROW(orvel::testing::run(guardedEndpointWrite([]() -> QCoro::Task<> {
                 throw NativeError("the sound server gave no answer within 2000 ms");
                 // Never reached, but it makes the lambda a coroutine, so the error comes out of
                 // the awaited task and not out of the call.
                 co_return;
               })),
               EndpointTimeout);
  try {
    orvel::testing::run(guardedEndpointWrite([]() -> QCoro::Task<> {
      throw NativeError("No such entity");
      co_return;
    }));
    ADD_FAILURE();
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "No such entity");
  }
  EXPECT_STREQ(EndpointTimeout().what(), "the endpoint did not answer");
}

TEST(HealthIo, WithoutTheLibraryTheDefaultDevicesLogOnceLoudly) {
  std::vector<std::string> lines;
  const int id = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "audio-default")
      lines.push_back(std::string(log::levelName(r.level)) + " " + r.message);
  });
  // Lets the quieter second line through to the subscriber; clearing the level at the end removes
  // this override.
  log::Logger("audio-default").setLevel(base::LogLevel::debug);
  platform::FakeClock clock;
  DefaultDevices defaults(platform::Capabilities::current(), std::make_shared<NoPttHook>(), clock);
  EXPECT_EQ(orvel::testing::run(defaults.defaultInputDevice()), std::nullopt);
  EXPECT_EQ(orvel::testing::run(defaults.defaultOutputDevice()), std::nullopt);
  // This read throws where the two before it gave none, and it adds no line to the log.
  EXPECT_THROW(orvel::testing::run(defaults.foregroundProcess()), StateError);
  log::unsubscribeRecords(id);
  log::Logger("audio-default").setLevel(std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO default microphone not read: no native library (libwebrtc picks the device; further "
                       "failures at fine)",
                       "FINE default playback device not read: no native library"}));
}

TEST(HealthIo, ALibraryThatDoesNotAnswerRunsIntoTheTwoSecondLimit) {
  orvel::testing::app();
  forgetPttHookForTests();
  std::shared_ptr<NativeLibrary> silent = orvel::testing::run(NativeLibrary::load(ORVEL_SILENT_NATIVE_LIBRARY));
  platform::FakeClock clock;
  DefaultDevices defaults(platform::Capabilities::current(), std::make_shared<NativePttHook>(),
                          clock);
  auto front = defaults.foregroundProcess();
  auto mixer = defaults.mixerSnapshot();
  // Both reads started at clock time 0, so at 1999 ms neither has run out, and the next
  // millisecond ends both.
  clock.advance(platform::Millis(1999));
  QCoreApplication::processEvents();
  EXPECT_FALSE(front.isReady());
  clock.advance(platform::Millis(1));
  ASSERT_TRUE(front.isReady());
  ASSERT_TRUE(mixer.isReady());
  try {
    orvel::testing::run(std::move(front));
    ADD_FAILURE();
  } catch (const TimeLimitError& e) {
    EXPECT_STREQ(e.what(), "foregroundProcessName gave no answer within 2000 ms");
  }
  EXPECT_THROW(orvel::testing::run(std::move(mixer)), TimeLimitError);
  // The default device reads turn it into "none" with their report.
  auto input = defaults.defaultInputDevice();
  // This read started at 2000 ms and has its own full limit, so it runs out at 4000 ms.
  clock.advance(platform::Millis(2000));
  EXPECT_EQ(orvel::testing::run(std::move(input)), std::nullopt);
  // Gives up the test's own reference before the library is reset.
  silent.reset();
  forgetPttHookForTests();
}

}  // namespace
}  // namespace orvel::native
