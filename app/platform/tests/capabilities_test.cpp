/*
 * Pins which switches each capability set turns on, how a set is chosen by name, and when a screen
 * counts as phone sized. The current set is state shared by the whole process: choosing another
 * one changes what earlier references to it show. A test that chooses a set must therefore put the
 * desktop set back.
 */
#include "app/platform/capabilities.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvel::platform {
namespace {

TEST(Capabilities, DesktopBuildIsLinuxWithTheDesktopSwitches) {
  const auto& caps = Capabilities::current();
  EXPECT_EQ(caps.platform, "linux");
  for (bool on :
       {caps.desktopShell, caps.selfUpdate, caps.streamHelper, caps.nativeLibrary,
        caps.defaultDevices, caps.deviceChoice, caps.nativeVoiceNotes, caps.voiceNotes,
        caps.voicePeerConnection, caps.voiceChains, caps.audioHealth, caps.notifications,
        caps.autostart, caps.nativeActivity, caps.nativeIdle, caps.screenLock, caps.fileDrop}) {
    EXPECT_TRUE(on);
  }
  for (bool off :
       {caps.askPermissions, caps.phoneAudio, caps.phoneStartup, caps.phoneChrome, caps.touch,
        caps.audioContexts, caps.backButton, caps.inAppWatch, caps.headsetLive, caps.apkUpdate}) {
    EXPECT_FALSE(off);
  }
}

TEST(Capabilities, HeadsetVariantOnlyTurnsOnHeadsetLive) {
  const auto headset = Capabilities::current().withHeadsetLive();
  EXPECT_TRUE(headset.headsetLive);
  // Undoing the one switch on a copy and comparing the whole value catches a variant that changed
  // something else too.
  auto back = headset;
  back.headsetLive = false;
  EXPECT_EQ(back, Capabilities::current());
}

TEST(Capabilities, PhoneAndHeadsetSetsWatchInTheAppAndUpdateByPackage) {
  for (const auto& caps : {Capabilities::phone(), Capabilities::headset()}) {
    EXPECT_EQ(caps.platform, "linux");
    for (bool on : {caps.phoneChrome, caps.inAppWatch, caps.apkUpdate, caps.touch, caps.backButton,
                    caps.phoneAudio, caps.voiceNotes, caps.voicePeerConnection})
      EXPECT_TRUE(on);
    // Nothing of the desktop's own: no tray, no zip updater, no helper, no native library.
    for (bool off : {caps.desktopShell, caps.selfUpdate, caps.streamHelper, caps.nativeLibrary,
                     caps.voiceChains, caps.audioHealth, caps.autostart, caps.fileDrop})
      EXPECT_FALSE(off);
  }
  EXPECT_FALSE(Capabilities::phone().headsetLive);
  EXPECT_EQ(Capabilities::headset(), Capabilities::phone().withHeadsetLive());
}

TEST(Capabilities, SetsAreChosenByNameAndTheChoiceHoldsForTheRun) {
  EXPECT_EQ(Capabilities::named("desktop"), Capabilities::desktop());
  EXPECT_EQ(Capabilities::named("phone"), Capabilities::phone());
  EXPECT_EQ(Capabilities::named("headset"), Capabilities::headset());
  // Names must match exactly: a capital letter or a trailing blank is enough to get no set.
  for (const char* wrong : {"", "Phone", "tablet", "phone "})
    EXPECT_FALSE(Capabilities::named(wrong));

  // Held by reference on purpose; a copy would still show the desktop set after the choice below.
  const Capabilities& caps = Capabilities::current();
  EXPECT_EQ(caps, Capabilities::desktop());
  Capabilities::choose(Capabilities::phone());
  // Readers that kept the reference see the chosen set.
  EXPECT_TRUE(caps.inAppWatch);
  // Restores the set that other tests in this process expect from current().
  Capabilities::choose(Capabilities::desktop());
  EXPECT_EQ(Capabilities::current(), Capabilities::desktop());
}

TEST(Capabilities, PhoneSizedByTheShorterSide) {
  // The limit is 600 and exclusive: 599.9 by 2000 passes in both orientations, 600 by 600 does
  // not.
  EXPECT_TRUE(Capabilities::phoneSized(599.9, 2000));
  EXPECT_TRUE(Capabilities::phoneSized(2000, 599.9));
  EXPECT_FALSE(Capabilities::phoneSized(600, 600));
  // Both orders matter, since comparisons with NaN are false: std::min(300, NAN) gives 300, which
  // would pass as a phone, while std::min(NAN, 300) gives NaN.
  EXPECT_FALSE(Capabilities::phoneSized(NAN, 300));
  EXPECT_FALSE(Capabilities::phoneSized(300, NAN));
}

}  // namespace
}  // namespace orvel::platform
