/*
 * On the desktop the phone services accept their calls without effect: fullscreen,
 * picture-in-picture and back-to-background stay inactive, and entering or leaving fullscreen
 * sends no change.
 */
#include <gtest/gtest.h>

#include "app/platform/phone_services.hpp"

namespace orvel::platform {
namespace {

TEST(PhoneServices, AreInertOnTheDesktop) {
  Fullscreen fullscreen;
  int changes = 0;
  QObject::connect(&fullscreen, &Fullscreen::changes, [&](bool) { ++changes; });
  fullscreen.enter();
  fullscreen.exit();
  EXPECT_FALSE(fullscreen.active());
  EXPECT_EQ(changes, 0);
  KeepAwake().on();
  EXPECT_FALSE(PictureInPicture().active());
  EXPECT_FALSE(backToBackgroundActive(Capabilities::current()));
}

}  // namespace
}  // namespace orvel::platform
