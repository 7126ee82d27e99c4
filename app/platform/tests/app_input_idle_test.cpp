/*
 * Checks how the app's own input measures idle time against a fake clock: input sets it back to
 * zero, except off screen, where the time keeps growing until the return to the screen resets it.
 */
#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/platform/idle_source.hpp"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(AppInputIdle, InputOffScreenDoesNotCountAndComingBackDoes) {
  FakeClock clock;
  AppInputIdle idle(clock);
  clock.advance(5s);
  EXPECT_EQ(idle.idleNow(), Millis(5s));
  idle.noteInput();
  EXPECT_EQ(idle.idleNow(), Millis(0));

  idle.offScreen(true);
  clock.advance(11min);
  // Ignored while off screen, so the 11 minutes stand.
  idle.noteInput();
  EXPECT_EQ(idle.idleNow(), Millis(11min));
  idle.offScreen(true);  // unchanged: nothing happens
  EXPECT_EQ(idle.idleNow(), Millis(11min));

  idle.offScreen(false);
  EXPECT_EQ(idle.idleNow(), Millis(0));
  clock.advance(2s);
  idle.offScreen(false);  // unchanged: no reset
  EXPECT_EQ(idle.idleNow(), Millis(2s));
}

}  // namespace
}  // namespace orvel::platform
