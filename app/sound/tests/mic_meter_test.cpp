/*
 * Drives the microphone meter and its clip detector with levels fed by hand and with a fake clock,
 * so no sound device is needed and the timing is exact. A source is a function that returns a
 * stream of decibel levels; the meter calls it at the start and again when a stream ends.
 */
#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/sound/mic_meter.hpp"
#include "app/testing/run_task.hpp"

namespace orvel::sound {
namespace {

using namespace std::chrono_literals;

// A source whose stream the test feeds by hand.
struct HandSource {
  std::vector<Stream<double>> made;
  MicMeter::LevelSource source() {
    return [this] {
      // The test keeps one handle and the meter gets a copy; both reach the same stream, so a push
      // here arrives there.
      made.emplace_back();
      return made.back();
    };
  }
};

TEST(MicMeter, TheBarFallsAtMostThreeDecibelsASample) {
  platform::FakeClock clock;
  MicMeter meter(clock);
  HandSource hand;
  meter.start(hand.source());
  std::vector<double> levels;
  // From -10 the drop to -60 is shown in steps of 3: -13, -16, -19.
  for (double v : {-10.0, -60.0, -60.0, -60.0}) {
    hand.made.back().push(v);
    levels.push_back(meter.level());
  }
  EXPECT_EQ(levels, (std::vector<double>{-10, -13, -16, -19}));
  EXPECT_EQ(meter.samples(), 4);
  // The stream's end subscribes again; an error ends the meter with its message.
  hand.made.back().end();
  EXPECT_EQ(hand.made.size(), 2u);
  hand.made.back().fail(std::make_exception_ptr(MicCheckFailure("no microphone")));
  EXPECT_EQ(meter.error(), "no microphone");
  EXPECT_EQ(meter.level(), -120);
}

TEST(MicMeter, FillOfTheBar) {
  // Levels beyond either end stop at an empty or full bar, and NaN counts as empty.
  const std::pair<double, double> cases[] = {{-120, 0}, {-30, 0.5}, {0, 1}, {6, 1}, {NAN, 0}};
  for (const auto& [level, fill] : cases) EXPECT_EQ(MicMeter::fillOf(level), fill) << level;
}

TEST(ClipDetector, FiveNearFullScaleSamplesInTwoSecondsAndFiveSecondsToClear) {
  ClipDetector four;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(four.note(platform::Millis(i * 200), -0.4));
  ClipDetector five;
  for (int i = 0; i < 5; ++i) five.note(platform::Millis(i * 200), -0.4);
  EXPECT_TRUE(five.clipping());
  // Set at 800 ms, the warning still holds 4900 ms later and is gone after 5100 ms.
  EXPECT_TRUE(five.note(platform::Millis(5700), -30));
  EXPECT_FALSE(five.note(platform::Millis(5900), -30))
      << "more than 5 s after it was set at 800 ms";
  ClipDetector spread;
  // These five samples span 2400 ms, too long for the two-second window.
  for (int i = 0; i < 5; ++i) spread.note(platform::Millis(i * 600), -0.1);
  EXPECT_FALSE(spread.clipping()) << "not within 2 s";
}

TEST(MicMeter, TheChainMeterShowsNothingWhileTheChainIsIdle) {
  platform::FakeClock clock;
  MicMeter meter(clock);
  native::CaptureState state;
  state.installed = true;
  state.inPeakHoldDb = -6;
  meter.start(chainLevels(clock, [&] { return std::optional(state); }));
  std::vector<double> seen;
  QObject::connect(&meter, &MicMeter::changed, [&] { seen.push_back(meter.level()); });
  clock.advance(50ms);  // first tick: no previous counter
  clock.advance(50ms);  // the counter did not move
  state.frames = 5;
  clock.advance(50ms);
  // The held peak of -6 counts only once the frame counter moves, here from 0 to 5; until then the
  // meter stays at -120.
  EXPECT_EQ(seen, (std::vector<double>{-120, -120, -6}));
  meter.stop();
  clock.advance(50ms);
  EXPECT_EQ(seen.size(), 4u) << "stop notifies once; the ticks end";
}

TEST(MicMeter, SpeakingLevels) {
  platform::FakeClock clock;
  MicMeter meter(clock);
  bool speaking = true;
  meter.start(speakingLevels(clock, [&] { return speaking; }));
  clock.advance(50ms);
  EXPECT_EQ(meter.level(), -12);
  speaking = false;
  clock.advance(50ms);
  // Silence does not empty the bar at once: the level falls from -12 by the usual 3.
  EXPECT_EQ(meter.level(), -15);
}

}  // namespace
}  // namespace orvel::sound
