// What the voice settings change through the voice session: send modes and the key capture they
// may start, call shortcuts with their notes, the release delay, processing and device menus.

#include <gtest/gtest.h>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/voice/voice_session.hpp"

namespace orvel::voice {
namespace {

// A hook whose captures answer what the test sets, after the fake clock moved.
class ScriptedHook : public native::PttHook {
 public:
  bool available() const override { return true; }
  // Empty until a test sets it; pttUnavailable() then hands the text on unchanged.
  std::optional<std::string> unavailable() const override { return reason; }
  native::Stream<native::HookEvent> watch(
      std::optional<settings::HotKey>,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>&) override {
    return native::Stream<native::HookEvent>::silent();
  }
  QCoro::Task<std::optional<settings::HotKey>> capture() override {
    // The sleep keeps a capture pending until the test moves the clock by 10 ms, which leaves room
    // to check the session in the middle of one. The answer is read after the sleep, so a value
    // set while the capture waits still counts.
    co_await clock->sleep(platform::Millis(10));
    // Builds a new optional, because QCoro moves from an lvalue given to co_return and a later
    // capture must find the member intact.
    co_return std::optional<settings::HotKey>(key);
  }
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override {
    co_await clock->sleep(platform::Millis(10));
    co_return std::optional<settings::Shortcut>(shortcut);
  }
  std::string label(const settings::HotKey& k) override {
    // Key code 66 reads "K66" and a hot key without a code "Mouse". The session puts the modifiers
    // in front, which gives "Ctrl+K77".
    return k.keyCode() ? "K" + std::to_string(*k.keyCode()) : "Mouse";
  }
  void stop() override {}

  // Not owned. open() must set it before a capture starts, since both captures dereference it.
  platform::Clock* clock = nullptr;
  std::optional<settings::HotKey> key;
  std::optional<settings::Shortcut> shortcut;
  std::optional<std::string> reason;
};

class VoiceSettingsOps : public ::testing::Test {
 protected:
  // Gives the hook its clock and the kit its hook before the session is built over them.
  VoiceSession& open() {
    orvel::testing::app();
    hook_->clock = &clock_;
    kit_->pttHook = hook_;
    // The session gets the settings by value and hands a changed record back through
    // writeSettings. A test may also change settings_ directly, and the session sees that the next
    // time it asks.
    session_ =
        std::make_unique<VoiceSession>(VoiceSession::Deps{
                                           .channelName = [](std::int64_t) { return "voice"; },
                                           .kit = kit_,
                                           .livekitUrl = [] { return std::nullopt; },
                                           .myVoiceChannel = [] { return std::nullopt; },
                                           .userName = [](std::int64_t) { return "u"; },
                                           .writeSettings =
                                               [this](settings::AppSettings s) {
                                                 settings_ = std::move(s);
                                                 // Counts writes even when the record is the same, so
                                                 // a test can prove that nothing was written.
                                                 ++writes_;
                                               },
                                           .send = [](const proto::ClientMsg&) {},
                                           .settings = [this] { return settings_; },
                                           .wallNow = [] { return std::int64_t{0}; },
                                       },
                                       clock_);
    return *session_;
  }
  void TearDown() override {
    // Closes while the clock, the settings and the kit still exist. The pointer is null if a test
    // never called open().
    if (session_) orvel::testing::run(session_->close());
  }

  // Members are destroyed in reverse order, so the session declared below goes before the clock,
  // settings, kit and hook it works with.
  platform::FakeClock clock_;
  settings::AppSettings settings_;
  std::shared_ptr<orvel::voice::VoiceKit> kit_ = std::make_shared<orvel::voice::VoiceKit>();
  std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
  std::unique_ptr<VoiceSession> session_;
  int writes_ = 0;
};

// The first flag is Ctrl, as the "Ctrl+" labels show; the other two modifiers stay off.
settings::Shortcut ctrl(std::int64_t code) {
  return settings::Shortcut{settings::HotKey::key(code), true, false, false};
}

// Calls shortcutCaptured() without a session. Its result holds an optional new shortcut map and an
// optional notice: a move gives both, a refusal the notice alone, a plain assignment the map
// alone.
TEST(ShortcutCaptured, MovesAndRefusals) {
  settings::AppSettings settings;
  settings.pttKey = settings::HotKey::key(66);
  settings.shortcuts.set(settings::ShortcutAction::deafen, ctrl(77));
  // Code 77 reads "M" and other keys "F8", so key 66 appears as "F8" in the refusal.
  const auto label = [](const settings::HotKey& k) {
    return k.keyCode() == 77 ? std::string("M") : std::string("F8");
  };
  const auto moved = shortcutCaptured(settings, settings::ShortcutAction::mute, ctrl(77), label);
  EXPECT_EQ(moved.notice, "Ctrl+M moved from Deafen / undeafen.");
  ASSERT_TRUE(moved.shortcuts);
  EXPECT_FALSE(moved.shortcuts->contains(settings::ShortcutAction::deafen));
  EXPECT_EQ(*moved.shortcuts->get(settings::ShortcutAction::mute), ctrl(77));

  // Bare key 66 equals the push-to-talk key, so no map comes back and there is nothing to save.
  const auto refused = shortcutCaptured(settings, settings::ShortcutAction::leave,
                                        settings::Shortcut{settings::HotKey::key(66)}, label);
  EXPECT_FALSE(refused.shortcuts);
  EXPECT_EQ(refused.notice, "F8 is your push-to-talk and push-to-mute key.");
  // The same key with Ctrl is another combination and may be taken.
  const auto withCtrl =
      shortcutCaptured(settings, settings::ShortcutAction::leave, ctrl(66), label);
  ASSERT_TRUE(withCtrl.shortcuts);
  EXPECT_FALSE(withCtrl.notice);
  // Deafen and leave. The earlier move changed just the returned map, so deafen is still in the
  // settings passed in.
  EXPECT_EQ(withCtrl.shortcuts->size(), 2u);
  EXPECT_EQ(shortcutTitle(settings::ShortcutAction::leave), "Leave voice");
}

// setMode() returns while the capture is pending; mode and key are written when the capture ends
// with a key.
TEST_F(VoiceSettingsOps, PushToTalkWithoutAKeyCapturesOneFirst) {
  auto& voice = open();
  hook_->key.reset();
  voice.setMode(settings::PttMode::pushToTalk);
  EXPECT_TRUE(voice.capturing());
  // A capture for the push-to-talk key names no action, which tells it from a shortcut capture.
  EXPECT_FALSE(voice.capturingAction());
  // Matches the hook's sleep, so the capture ends inside advance() and its outcome can be checked
  // at once.
  clock_.advance(platform::Millis(10));
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open) << "a cancelled capture leaves the mode";
  hook_->key = settings::HotKey::key(66);
  voice.setMode(settings::PttMode::pushToTalk);
  clock_.advance(platform::Millis(10));
  EXPECT_EQ(settings_.pttMode, settings::PttMode::pushToTalk);
  EXPECT_EQ(settings_.pttKey, settings::HotKey::key(66));
  EXPECT_EQ(voice.pttKeyLabel(), "K66");
  // Without a capture chain the gate modes are refused, and a saved one reads as open.
  voice.setMode(settings::PttMode::voiceActivity);
  EXPECT_EQ(settings_.pttMode, settings::PttMode::pushToTalk);
  // Put in behind the session's back. The fallback to open happens on reading, and the saved mode
  // stays as it is.
  settings_.pttMode = settings::PttMode::pushToMute;
  EXPECT_EQ(voice.sendMode(), settings::PttMode::open);
  voice.setMode(settings::PttMode::open);
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open);
}

TEST_F(VoiceSettingsOps, ShortcutsCaptureWithNotesAndClear) {
  auto& voice = open();
  settings_.pttKey = settings::HotKey::key(66);
  settings_.shortcuts.set(settings::ShortcutAction::deafen, ctrl(77));
  hook_->shortcut = ctrl(77);
  // Runs up to the hook's sleep and stays pending for the checks before the advance.
  auto capture = voice.captureShortcut(settings::ShortcutAction::mute);
  EXPECT_EQ(voice.capturingAction(), settings::ShortcutAction::mute);
  EXPECT_TRUE(voice.capturing());
  voice.setMode(settings::PttMode::pushToTalk);
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open)
      << "nothing changes the mode during a capture";
  clock_.advance(platform::Millis(10));
  EXPECT_FALSE(voice.capturing());
  EXPECT_EQ(voice.shortcutNotice(), "Ctrl+K77 moved from Deafen / undeafen.");
  EXPECT_EQ(voice.shortcutLabel(settings::ShortcutAction::mute), "Ctrl+K77");
  EXPECT_EQ(voice.shortcutLabel(settings::ShortcutAction::deafen), std::nullopt);
  // Clearing also takes the notice away. The map ends up empty because deafen had already lost its
  // entry to mute.
  voice.clearShortcut(settings::ShortcutAction::mute);
  EXPECT_FALSE(voice.shortcutNotice());
  EXPECT_TRUE(settings_.shortcuts.empty());
  // Set after open(), so this passes only if the session asks the hook at the time of the call.
  hook_->reason = "no native library";
  EXPECT_EQ(voice.pttUnavailable(), "no native library");
}

TEST_F(VoiceSettingsOps, ReleaseDelayProcessingLevellingAndMenus) {
  auto& voice = open();
  // Before the lists were read, a saved device shows its id alone.
  voice.setInputDevice("a");
  EXPECT_EQ(voice.inputMenu().missingLabel, "a");
  // The delay is held within 0 to 500 ms: 900 becomes 500 and -5 becomes 0.
  voice.setPttReleaseMs(900);
  EXPECT_EQ(settings_.pttReleaseMs, 500);
  voice.setPttReleaseMs(-5);
  EXPECT_EQ(settings_.pttReleaseMs, 0);
  // Taken here because the setters above have already written.
  const int before = writes_;
  voice.setVoiceProcessing(settings_.voice);
  EXPECT_EQ(writes_, before) << "an identical record writes nothing";
  settings::VoiceProcessing quieter = settings_.voice;
  quieter.micLevel = 0.5;
  voice.setVoiceProcessing(quieter);
  EXPECT_EQ(settings_.voice.micLevel, 0.5);
  voice.setLevelVoices(false);
  EXPECT_FALSE(settings_.levelVoices);
  EXPECT_FALSE(voice.hasCaptureChain());
  EXPECT_FALSE(voice.strongState());

  // Now that "a" is listed, the missing label goes. An entry with an empty label stays in the menu
  // as it is.
  voice.setDeviceLists({.microphones = {{"a", "Desk Mic"}, {"b", ""}}, .speakers = {{"s", "Speakers"}}});
  EXPECT_EQ(voice.inputMenu(), (DeviceMenu{{{"a", "Desk Mic"}, {"b", ""}}, "a", std::nullopt}));
  // The chosen microphone unplugged: listed no more, kept chosen with its label.
  voice.setDeviceLists({.microphones = {{"b", ""}}});
  EXPECT_EQ(voice.inputMenu().missingLabel, "Desk Mic (not connected) \u2013 using system default");
  EXPECT_EQ(voice.inputMenu().chosen, "a");
  // This id was in no list, so no label is known and the id stands in. The lists have been read by
  // now, so the "not connected" text is added, unlike for "a" at the start.
  voice.setOutputDevice("gone");
  EXPECT_EQ(voice.outputMenu().missingLabel, "gone (not connected) \u2013 using system default");
  voice.setCameraDevice(std::nullopt);
  EXPECT_EQ(voice.cameraMenu(), DeviceMenu{});
}

}  // namespace
}  // namespace orvel::voice
