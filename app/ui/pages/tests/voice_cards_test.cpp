// The voice section and its cards offscreen, over a voice session of its own on the fake clock:
// device menus with an unplugged device, the setup-check entry, send modes and key captures,
// shortcuts, the processing card with the strong-filter line, the changes card with its undo
// notes, and the setup-check card at each step.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimeZone>

#include "app/native/native_chains.hpp"
#include "app/platform/fake_clock.hpp"
#include <qcoro/qcorotask.h>
#include "app/ui/pages/health_line.hpp"
#include "app/ui/pages/processing_card.hpp"
#include "app/ui/pages/settings_kit.hpp"
#include "app/ui/pages/setup_check_card.hpp"
#include "app/ui/pages/voice_section.hpp"
#include "app/ui/pages/windows_changes_card.hpp"
#include "app/ui/theme/tests/ui_testing.hpp"
#include "app/ui/theme/theme.hpp"
#include "app/voice/tests/scripted_health.hpp"

namespace orvel::ui::pages {
namespace {

using namespace std::chrono_literals;
using ui::testing::find;
using ui::testing::findShown;

// A hook whose captures wait until the test answers them.
class HeldHook : public native::PttHook {
 public:
  bool available() const override { return true; }
  // Empty by default, so push-to-talk counts as usable unless a test sets a reason before showing
  // the section.
  std::optional<std::string> unavailable() const override { return reason; }
  native::Stream<native::HookEvent> watch(
      std::optional<settings::HotKey>,
      const settings::OrderedMap<settings::ShortcutAction, settings::Shortcut>&) override {
    // The hook never delivers a key event, so what the tests see comes from the two captures
    // below.
    return native::Stream<native::HookEvent>::silent();
  }
  // Polls every 10 ms of the fake clock, so a capture cannot finish while the test leaves the
  // clock alone. Setting the key and advancing 20 ms is enough to end it. A cancel with no key set
  // yields nullopt.
  QCoro::Task<std::optional<settings::HotKey>> capture() override {
    while (!key && !cancel) co_await clock->sleep(10ms);
    // Clearing the flag lets the next capture wait again instead of ending at once.
    cancel = false;
    // The exchange empties the field, so one answer serves one capture and a later capture has to
    // be answered anew.
    co_return std::exchange(key, std::nullopt);
  }
  // Works like capture() but waits on its own answer field. The cancel flag is shared between the
  // two.
  QCoro::Task<std::optional<settings::Shortcut>> captureShortcut() override {
    while (!shortcut && !cancel) co_await clock->sleep(10ms);
    cancel = false;
    co_return std::exchange(shortcut, std::nullopt);
  }
  std::string label(const settings::HotKey& k) override {
    // Gives labels that do not depend on a platform's key names: key code 66 reads "K66", and a
    // hot key without a key code reads "Mouse".
    return k.keyCode() ? "K" + std::to_string(*k.keyCode()) : "Mouse";
  }
  void stop() override {}

  // Not owned, and read as soon as a capture has to wait, so it must be set before any capture
  // starts.
  platform::Clock* clock = nullptr;
  std::optional<settings::HotKey> key;
  std::optional<settings::Shortcut> shortcut;
  std::optional<std::string> reason;
  bool cancel = false;
};

// Lets queued rebuilds and deleteLater calls take effect. Deferred deletes are sent by hand
// because processEvents does not deliver them when no event loop is running. It goes three rounds
// because handling one batch can post another.
void flush() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// settings_ is the one store behind both sides: the session reads and replaces it through its
// callbacks, and the section reads it through its own. A test that writes it directly notifies
// nobody and has to trigger a refresh itself. Time moves only when a test advances clock_.
class VoiceCards : public ::testing::Test {
 protected:
  VoiceCards() {
    // Comes first because Qt widgets need an application object before they are created.
    ui::testing::guiApp();
    // Fixes the scale so that pixel checks, such as the 400 px width, do not depend on an earlier
    // theme setting.
    theme::Theme::current().setScale(1.0);
    hook_->clock = &clock_;
    // The kit and the fixture share the hook, so a test can answer a capture that the session
    // started.
    kit_->pttHook = hook_;
    caps_.deviceChoice = true;
    caps_.nativeLibrary = true;
    caps_.audioHealth = true;
    caps_.screenLock = true;
  }
  ~VoiceCards() override {
    // The section holds a reference to the session, so it has to go first.
    section_.reset();
    if (voice_) {
      // Ends a capture still waiting on the hook; the next 20 ms cover its 10 ms poll. After that
      // the close task is kept alive in its own block while the clock runs on, so it can finish
      // before the session is destroyed.
      hook_->cancel = true;
      clock_.advance(20ms);
      { auto closing = voice_->close(); clock_.advance(1000ms); flush(); }
    }
    flush();
  }
  // Separate from show() so that a test can feed the session device labels and lists before the
  // section is built.
  voice::VoiceSession& open() {
    voice_ = std::make_unique<voice::VoiceSession>(
        voice::VoiceSession::Deps{
            .channelName = [](std::int64_t) { return "voice"; },
            .kit = kit_,
            .livekitUrl = [] { return std::nullopt; },
            .myVoiceChannel = [] { return std::nullopt; },
            .userName = [](std::int64_t) { return "u"; },
            .writeSettings = [this](settings::AppSettings s) { settings_ = std::move(s); },
            .send = [](const proto::ClientMsg&) {},
            .settings = [this] { return settings_; },
            .wallNow = [] { return std::int64_t{0}; },
        },
        clock_);
    return *voice_;
  }
  // Opens a session if the test has not done so. Settings, capabilities and kit parts a test needs
  // from the start must be set before this call.
  VoiceSection& show() {
    if (!voice_) open();
    section_ = std::make_unique<VoiceSection>(
        *voice_,
        VoiceSectionDeps{
            .caps = caps_,
            .settings = [this] { return settings_; },
            .healthAccess = true,
            .openSetupCheck = [this] { ++setupOpened_; },
            .setMuteOnLock = [this](bool on) { settings_.muteOnLock = on; },
            .undoWindowsChange =
                [this](settings::WindowsChange c) -> QCoro::Task<settings::UndoResult> {
              // Recorded before the wait, so a second undo started during the 100 ms would show up
              // as a second entry.
              undone_.push_back(c);
              co_await clock_.sleep(100ms);
              // Read after the wait, so a test may still choose the answer after clicking undo.
              co_return undoAnswer_;
            },
            .meterSource = {},
            .testTone = [] { return nullptr; },
            .keysOff = [this] { ++keysOff_; },
        },
        clock_);
    section_->resize(640, 1400);
    section_->show();
    // Needed before lookups, so that layout and queued updates have run.
    flush();
    return *section_;
  }
  // Looks the widget up afresh on each call. A rebuild can replace widgets, so tests fetch by name
  // again instead of keeping a pointer across a flush. It is for widgets expected on screen; use
  // visible() to check for absence.
  template <class W = QWidget>
  W* shown(const QString& name) {
    return findShown<W>(section_.get(), name);
  }
  // Goes through all matches because an old widget waiting for deletion can still share its name
  // with the new one. A missing widget and a hidden one both give false.
  bool visible(const QString& name) {
    for (QWidget* w : section_->findChildren<QWidget*>(name))
      if (w->isVisible()) return true;
    return false;
  }
  // QPushButton::click() does nothing on a disabled button, so this also serves to check that a
  // control is held.
  void click(const QString& name) {
    shown<QPushButton>(name)->click();
    flush();
  }

  // Members are destroyed in reverse order, so the clock, settings and kit outlive the session and
  // section that refer to them.
  platform::FakeClock clock_;
  platform::Capabilities caps_;
  settings::AppSettings settings_;
  std::shared_ptr<voice::VoiceKit> kit_ = std::make_shared<voice::VoiceKit>();
  std::shared_ptr<HeldHook> hook_ = std::make_shared<HeldHook>();
  std::unique_ptr<voice::VoiceSession> voice_;
  std::unique_ptr<VoiceSection> section_;
  int setupOpened_ = 0;
  int keysOff_ = 0;
  std::vector<settings::WindowsChange> undone_;
  // May be changed between clicks; the undo callback reads it when its wait ends.
  settings::UndoResult undoAnswer_ = settings::UndoResult::undone;
};

TEST_F(VoiceCards, AnUnpluggedMicrophoneStaysChosenWithItsLine) {
  settings_.inputDevice = "usb";
  auto& voice = open();
  // Gives the saved id "usb" a name although the device list below does not contain it. The menu
  // can then show "USB Mic" instead of a bare id.
  voice.noteInputLabels({{"usb", "USB Mic"}});
  voice.setDeviceLists({.microphones = {{"desk", "Desk Mic"}, {"cam", ""}}, .speakers = {}, .cameras = {}});
  show();
  auto* menu = shown<MenuBox>("input-device");
  // The absent device gets an entry of its own, so the menu does not pretend that the default was
  // chosen.
  EXPECT_EQ(menu->choice(), "missing");
  EXPECT_EQ(menu->text(), QString::fromUtf8("USB Mic (not connected) \u2013 using system default"));
  ASSERT_NE(menu->entry("default"), nullptr);
  EXPECT_EQ(menu->entry("default")->objectName(), "input-device-option-default");
  EXPECT_EQ(menu->entry("cam")->text(), "cam") << "a device without a name shows its id";
  menu->entry("desk")->trigger();
  flush();
  EXPECT_EQ(settings_.inputDevice, "desk");
  // The menu is fetched again because the previous choice may have rebuilt the section and left
  // the old pointer dangling.
  shown<MenuBox>("input-device")->entry("default")->trigger();
  // The system default is stored as no device at all, not as the id "default".
  EXPECT_EQ(settings_.inputDevice, std::nullopt);
}

TEST_F(VoiceCards, WithEveryModeTheSectionStillFitsTheSettingsColumn) {
  // The capture chain brings voice activity and push to mute; the library behind it is absent.
  kit_->captureChain = voice::captureChainOver(std::make_shared<native::CaptureChainControl>());
  show();
  for (const char* mode : {"mode-open", "mode-ptt", "mode-voice-activity", "mode-ptm"})
    EXPECT_TRUE(visible(QString::fromLatin1(mode))) << mode;
  // The settings page gives a section about 400 px beside its navigation.
  EXPECT_LE(section_->minimumSizeHint().width(), 400);
}

TEST_F(VoiceCards, SetupEntryTestSoundAndNoChangesCard) {
  show();
  click("settings-setup-check");
  EXPECT_EQ(setupOpened_, 1);
  EXPECT_FALSE(visible("windows-changes-card")) << "nothing recorded, no card";
  click("test-sound");
  // The tone factory in show() returns nullptr, which leads to this message and leaves nothing
  // playing.
  EXPECT_EQ(shown<QLabel>("test-sound-error")->text(), "Orvel cannot play a test sound here.");
  EXPECT_FALSE(section_->testPlaying());
  EXPECT_FALSE(visible("mic-check")) << "no meter source, no check";
}

TEST_F(VoiceCards, PushToTalkWithoutAKeyCapturesFirstAndShortcutCapturesHoldTheOtherControls) {
  show();
  EXPECT_TRUE(shown<QPushButton>("mode-open")->property("selected").toBool());
  EXPECT_FALSE(visible("mode-voice-activity")) << "no capture chain";
  click("mode-ptt");
  // The section asks for the active keys to be turned off as the capture starts.
  EXPECT_EQ(keysOff_, 1);
  EXPECT_TRUE(voice_->capturing());
  EXPECT_EQ(shown<QPushButton>("ptt-key")->text(), QString::fromUtf8("Press a key…"));
  EXPECT_TRUE(visible("ptt-key-esc"));
  EXPECT_EQ(settings_.pttMode, settings::PttMode::open) << "the mode waits for the key";
  hook_->key = settings::HotKey::key(66);
  // Two polls of the hook fit in 20 ms, so the capture picks up key 66 and the waiting mode change
  // goes through.
  clock_.advance(20ms);
  flush();
  EXPECT_EQ(settings_.pttMode, settings::PttMode::pushToTalk);
  EXPECT_EQ(shown<QPushButton>("ptt-key")->text(), "K66");
  EXPECT_TRUE(shown<QPushButton>("mode-ptt")->property("selected").toBool());

  // The release delay moves in 50 ms steps and saves when let go.
  auto* release = shown<QSlider>("ptt-release");
  EXPECT_EQ(release->maximum(), 10);
  // Marks the slider as held, as a mouse drag would. setValue alone would look like a finished
  // change.
  release->setSliderDown(true);
  release->setValue(7);
  // Seven steps of 50 ms make 350 ms; the maximum of 10 steps is 500 ms.
  EXPECT_EQ(shown<QLabel>("ptt-release-value")->text(), "350 ms");
  EXPECT_EQ(settings_.pttReleaseMs, 150) << "nothing saved while dragging";
  // Qt emits sliderReleased when the slider goes from down to up.
  release->setSliderDown(false);
  flush();
  EXPECT_EQ(settings_.pttReleaseMs, 350);

  // A shortcut capture for deafen: the others and the mode chips do nothing meanwhile.
  settings_.shortcuts.set(settings::ShortcutAction::mute,
                          settings::Shortcut{settings::HotKey::key(77), true, false, false});
  voice_->setLevelVoices(false);  // a notification: the section rebuilds
  flush();
  click("shortcut-deafen");
  EXPECT_EQ(shown<QPushButton>("shortcut-deafen")->text(), QString::fromUtf8("Press keys…"));
  EXPECT_FALSE(shown<QPushButton>("shortcut-mute-clear")->isEnabled());
  click("shortcut-leave");
  // The click on another action neither replaces nor ends the running capture.
  EXPECT_EQ(voice_->capturingAction(), settings::ShortcutAction::deafen);
  click("mode-open");
  EXPECT_EQ(settings_.pttMode, settings::PttMode::pushToTalk);
  // The mute shortcut taken for deafen moves, with the note.
  hook_->shortcut = settings::Shortcut{settings::HotKey::key(77), true, false, false};
  clock_.advance(20ms);
  flush();
  EXPECT_EQ(shown<QLabel>("shortcut-note")->text(), "Ctrl+K77 moved from Mute / unmute.");
  EXPECT_EQ(shown<QPushButton>("shortcut-mute")->text(), "Not set");
  click("shortcut-deafen-clear");
  EXPECT_EQ(shown<QPushButton>("shortcut-deafen")->text(), "Not set");
  // Clearing the shortcut also removes the note about where it came from.
  EXPECT_FALSE(visible("shortcut-note"));
}

TEST_F(VoiceCards, UnavailablePushToTalkAndMuteOnLock) {
  // Set before show(), so the section finds the reason when it is built.
  hook_->reason = "Push-to-talk needs an X11 session.";
  show();
  EXPECT_EQ(shown<QLabel>("ptt-unavailable")->text(), "Push-to-talk needs an X11 session.");
  EXPECT_FALSE(shown<SwitchButton>("mute-on-lock")->isChecked());
}

TEST(ProcessingCard, FilterOffHidesTheLineAndTheClickFilterReadsOff) {
  ui::testing::guiApp();
  platform::FakeClock clock;
  settings::VoiceProcessing saved;  // strong, clicks filtered, auto gain on
  std::vector<settings::VoiceProcessing> set;
  // The card reads this through a callback, so changing the variable stands for the chain changing
  // state during a call.
  std::optional<voice::StrongState> state = voice::StrongState::running;
  auto card = std::make_unique<ProcessingCard>(
      saved, [&](settings::VoiceProcessing p) { set.push_back(p); }, [&] { return state; }, clock);
  card->resize(600, 900);
  card->show();
  auto* line = findShown<QLabel>(card.get(), "strong-state");
  EXPECT_TRUE(line->text().startsWith("DeepFilterNet3"));
  EXPECT_FALSE(line->property("warning").toBool());
  // The chain falls behind: amber within a second.
  state = voice::StrongState::fellBehind;
  // Nobody tells the card about the new state; it looks again as its clock runs, and one second is
  // enough.
  clock.advance(1000ms);
  EXPECT_TRUE(line->property("warning").toBool());
  EXPECT_EQ(line->text(), "Strong fell behind in this call (the processor is busy): Standard until the next call.");

  findShown<QPushButton>(card.get(), "noise-filter-off")->click();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].noiseFilter, settings::NoiseFilter::off);
  // The callback receives the whole settings struct, so a click must carry the untouched fields
  // along.
  EXPECT_TRUE(set[0].clickFilter) << "only the filter changes";

  settings::VoiceProcessing off = saved;
  off.noiseFilter = settings::NoiseFilter::off;
  // The new card is built before the assignment destroys the old one. The line pointer belongs to
  // the first card and must not be used from here on.
  card = std::make_unique<ProcessingCard>(
      off, [&](settings::VoiceProcessing p) { set.push_back(p); }, [&] { return state; }, clock);
  card->show();
  // findShown throws when no shown widget has the name, which is how absence is checked here.
  EXPECT_THROW(findShown<QLabel>(card.get(), "strong-state"), std::runtime_error);
  auto* click = find<SwitchButton>(card.get(), "click-filter");
  EXPECT_FALSE(click->isEnabled());
  // The saved click filter is still on in these settings; the switch reads off because the noise
  // filter is off.
  EXPECT_FALSE(click->isChecked());

  // Dragging the level to 0 shows 0 % and saves only when let go.
  auto* level = findShown<QSlider>(card.get(), "mic-level");
  level->setSliderDown(true);
  level->setValue(0);
  EXPECT_EQ(findShown<QLabel>(card.get(), "mic-level-value")->text(), "0 %");
  // Still the one entry from the filter click, so dragging has sent nothing.
  EXPECT_EQ(set.size(), 1u);
  level->setSliderDown(false);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1].micLevel, 0.0);
  EXPECT_EQ(set[1].noiseFilter, settings::NoiseFilter::off);
}

TEST(ProcessingCard, StrongLines) {
  using voice::StrongState;
  // The result is an optional pair of the text and a warning flag. With the filter off there is no
  // line, whatever state the chain reports.
  EXPECT_EQ(strongLine(settings::NoiseFilter::off, StrongState::running), std::nullopt);
  EXPECT_EQ(strongLine(settings::NoiseFilter::standard, std::nullopt)->first,
            "RNNoise: light on the processor.");
  EXPECT_EQ(strongLine(settings::NoiseFilter::strong, StrongState::loading)->first,
            QString::fromUtf8("Strong is loading…"));
  EXPECT_TRUE(strongLine(settings::NoiseFilter::strong, StrongState::unavailable)->second);
  // No reported state is not a problem to warn about, unlike the unavailable state above.
  EXPECT_FALSE(strongLine(settings::NoiseFilter::strong, std::nullopt)->second);
}

// Makes a change whose values suit its kind: a volume going from 0.0 to 0.75, shown as "0 % → 75
// %", or a mute flag going from true to false, shown as "muted → on". The time is in milliseconds
// since the epoch.
settings::WindowsChange change(
    std::int64_t at, settings::WindowsChangeKind kind = settings::WindowsChangeKind::micUnmute) {
  return settings::WindowsChange{
      .kind = kind,
      .device = "mic",
      .label = "Desk Mic",
      .before = kind == settings::WindowsChangeKind::micVolume ? settings::ChangeValue(0.0)
                                                               : settings::ChangeValue(true),
      .after = kind == settings::WindowsChangeKind::micVolume ? settings::ChangeValue(0.75)
                                                              : settings::ChangeValue(false),
      .at = at};
}

TEST_F(VoiceCards, ChangesCardUndoNotes) {
  // QDateTime takes the date and time as local time here, matching the expected text without
  // fixing a time zone.
  const std::int64_t at = QDateTime(QDate(2025, 3, 3), QTime(9, 5)).toMSecsSinceEpoch();
  // The 1 ms difference gives the two changes different times as well as different kinds.
  settings_.windowsChanges = {change(at), change(at + 1, settings::WindowsChangeKind::micVolume)};
  show();
  EXPECT_TRUE(visible("windows-changes-card"));
  EXPECT_EQ(shown<QLabel>("windows-change-text-0")->text(),
            QString::fromUtf8("Desk Mic: muted → on, 2025-03-03 09:05"));
  EXPECT_TRUE(shown<QLabel>("windows-change-text-1")->text().startsWith(QString::fromUtf8("Desk Mic: 0 % → 75 %")));
  // Twice quickly: one undo.
  click("windows-change-undo-0");
  // The first undo is still inside its 100 ms wait, so this click must not start another.
  click("windows-change-undo-0");
  EXPECT_EQ(undone_.size(), 1u);
  // A failed undo stays listed with its note; the second try replaces the note.
  undoAnswer_ = settings::UndoResult::failed;
  clock_.advance(100ms);
  flush();
  EXPECT_EQ(shown<QLabel>("windows-change-note-0")->text(), "Could not undo it.");
  undoAnswer_ = settings::UndoResult::undone;
  // A failed undo leaves the button usable, unlike one still running.
  click("windows-change-undo-0");
  clock_.advance(100ms);
  flush();
  EXPECT_EQ(shown<QLabel>("windows-change-note-0")->text(), "Undone.");
  // The controller drops the change: its note stands on its own line.
  settings_.windowsChanges = {change(at + 1, settings::WindowsChangeKind::micVolume)};
  // The store was written directly, so the section has to be told to read it again.
  section_->settingsChanged();
  flush();
  EXPECT_EQ(shown<QLabel>("windows-change-note-gone-0")->text(), "Undone.");
  // The remaining change has moved up to row 0. The note must not pass to it just because it took
  // over the index.
  EXPECT_FALSE(visible("windows-change-note-0"));
  // The last one goes: the section shows no card.
  settings_.windowsChanges.clear();
  // With the list empty the card goes away, and the leftover note goes with it.
  section_->settingsChanged();
  flush();
  EXPECT_FALSE(visible("windows-changes-card"));
}

TEST(WindowsChangesCard, SameTimeAndKindShareANote) {
  ui::testing::guiApp();
  platform::FakeClock clock;
  // Both entries have time 5 and the same kind, so nothing but their row tells them apart.
  std::vector<settings::WindowsChange> two{change(5), change(5)};
  WindowsChangesCard card(two, [](settings::WindowsChange) -> QCoro::Task<settings::UndoResult> {
    // There is no wait in this undo, so a flush is enough and the clock stays where it is.
    co_return settings::UndoResult::changedSince;
  });
  card.show();
  findShown<QPushButton>(&card, "windows-change-undo-1")->click();
  flush();
  // Row 1 was clicked, yet row 0 shows the note too: notes are found by time and kind, not by row.
  EXPECT_EQ(findShown<QLabel>(&card, "windows-change-note-0")->text(), "Changed in the system since; left as it is.");
  EXPECT_EQ(findShown<QLabel>(&card, "windows-change-note-1")->text(), "Changed in the system since; left as it is.");
}

// --- setup-check card ---------------------------------------------------------------------------

class SetupCard : public ::testing::Test {
 protected:
  // Scripts a system with two things to report, a muted default microphone and a very quiet
  // default speaker. The probe hears two microphones, and tests refer to them by index: 0 is
  // "mic", 1 is "usb".
  SetupCard() {
    ui::testing::guiApp();
    io_->capture["mic"] = native::EndpointHealth{.id = "mic", .name = "Desk Mic", .muted = true, .volume = 1.0};
    io_->playback["spk"] = native::EndpointHealth{.id = "spk", .name = "Speakers", .volume = 0.02};
    io_->defaultInput = "mic";
    io_->defaultOutput = "spk";
    io_->probeLevels = {level("mic", "Desk Mic", -70), level("usb", "USB Mic", -30)};
  }
  // The card refers to the model, so it goes first. The model is then disposed before its last
  // reference is dropped here.
  ~SetupCard() override {
    card_.reset();
    if (check_) check_->dispose();
    check_.reset();
    flush();
  }
  // Builds a reading with a peak but no voice time set. A test that wants speech recognised fills
  // in voiceMs itself.
  static native::ProbeLevel level(std::string id, std::string name, double peak) {
    return native::ProbeLevel{.id = std::move(id), .name = std::move(name), .peakDb = peak, .onlyZeros = false};
  }
  // Kept out of the constructor so that a test can change the scripted devices and levels first.
  // The card is shown before the check starts, so it follows the steps from the beginning.
  void start() {
    check_ = std::make_shared<voice::SetupCheckModel>(
        voice::SetupCheck::Deps{.done = [this] { ++done_; },
                                .healthAccess = io_,
                                .recordChange = [](settings::WindowsChange) {},
                                .report = [](std::string, std::string, std::vector<std::string>) {},
                                .chooseInput = [](std::optional<std::string>) {}},
        io_, clock_);
    card_ = std::make_unique<SetupCheckCard>(*check_, false);
    card_->resize(440, 500);
    card_->show();
    check_->start();
    flush();
  }
  template <class W = QWidget>
  W* shown(const QString& name) {
    return findShown<W>(card_.get(), name);
  }
  bool visible(const QString& name) {
    for (QWidget* w : card_->findChildren<QWidget*>(name))
      if (w->isVisible()) return true;
    return false;
  }

  platform::FakeClock clock_;
  std::shared_ptr<voice::testing::ScriptedHealth> io_ = std::make_shared<voice::testing::ScriptedHealth>();
  std::shared_ptr<voice::SetupCheckModel> check_;
  std::unique_ptr<SetupCheckCard> card_;
  // Counts how often the check reports that it is finished, whether by skipping or by Done.
  int done_ = 0;
};

TEST_F(SetupCard, ListeningShowsTheBarsAndItemsThenNothingHeardOffersRetry) {
  start();
  EXPECT_EQ(check_->step(), voice::SetupStep::listening);
  EXPECT_EQ(shown<QLabel>("setup-prompt")->text(), "Say something, like \"Orvel, test\".");
  clock_.advance(200ms);
  flush();
  EXPECT_EQ(shown("setup-mic-0")->property("fill").toDouble(), 0.0) << "-70 dB is empty";
  EXPECT_DOUBLE_EQ(shown("setup-mic-1")->property("fill").toDouble(), 0.5) << "-30 dB is half";
  EXPECT_FALSE(shown("setup-mic-1")->property("voice").toBool());
  // The muted microphone and the speaker at 2 %.
  auto lines = card_->findChildren<HealthLine*>();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->model().finding, voice::HealthFinding::micMuted);
  EXPECT_EQ(lines[1]->model().text, "The system has Speakers at 0 %. You won't hear friends.");
  EXPECT_TRUE(visible("setup-check-skip"));
  EXPECT_FALSE(visible("setup-retry"));
  EXPECT_FALSE(visible("setup-done"));
  // Dismissing the speaker's line drops it at once; fixing the microphone re-reads it away.
  findShown<QPushButton>(lines[1], "health-dismiss")->click();
  flush();
  ASSERT_EQ(card_->findChildren<HealthLine*>().size(), 1u);
  // The fix goes through the scripted health object, and the line disappears without the clock
  // moving.
  findShown<QPushButton>(card_->findChildren<HealthLine*>()[0], "health-fix")->click();
  flush();
  EXPECT_TRUE(card_->findChildren<HealthLine*>().empty());

  // Together with the 200 ms above this is past the listening limit, so the step changes without
  // any voice heard.
  clock_.advance(15000ms);
  flush();
  EXPECT_EQ(check_->step(), voice::SetupStep::heardNothing);
  EXPECT_EQ(shown<QLabel>("setup-heard-nothing")->text(), "We heard nothing.");
  EXPECT_TRUE(visible("setup-retry"));
  EXPECT_FALSE(visible("setup-try-headset")) << "no Bluetooth microphone";
  shown<QPushButton>("setup-check-skip")->click();
  EXPECT_EQ(done_, 1);
}

TEST_F(SetupCard, WithNoMicrophoneProbedOnlySkipIsOfferedAtEveryStep) {
  // Must happen before start(), so the check finds no microphone from its first reading.
  io_->probeLevels.clear();
  start();
  // The first pass looks during listening, the second after a further 15 seconds, when the usual
  // card would say that nothing was heard.
  for (const auto wait : {200ms, 15000ms}) {
    clock_.advance(wait);
    flush();
    EXPECT_TRUE(visible("setup-prompt"));
    EXPECT_FALSE(visible("setup-mic-row-0"));
    EXPECT_FALSE(visible("setup-heard-nothing")) << "nothing could have heard";
    EXPECT_FALSE(visible("setup-retry"));
    EXPECT_FALSE(visible("setup-try-headset"));
    EXPECT_TRUE(visible("setup-check-skip"));
  }
}

TEST_F(SetupCard, AResultOffersOnlyDone) {
  // Entry 1 is the USB microphone. With 1200 ms of voice it wins over the muted default, and the
  // result names it.
  io_->probeLevels[1].voiceMs = 1200;
  io_->probeLevels[1].peakDb = -20;
  start();
  clock_.advance(2200ms);
  flush();
  ASSERT_EQ(check_->step(), voice::SetupStep::result);
  EXPECT_EQ(shown<QLabel>("setup-result")->text(), "Using USB Mic. Friends will hear you.");
  EXPECT_FALSE(visible("setup-check-skip"));
  shown<QPushButton>("setup-done")->click();
  EXPECT_EQ(done_, 1);
}

TEST_F(SetupCard, TheHeadsetIsOfferedOncePerCheck) {
  // A Bluetooth capture device that is not the default is what brings up the headset offer.
  io_->capture["bt"] = native::EndpointHealth{.id = "bt", .name = "Headset", .volume = 1.0, .bluetooth = true};
  start();
  clock_.advance(15000ms);
  flush();
  ASSERT_EQ(check_->step(), voice::SetupStep::heardNothing);
  shown<QPushButton>("setup-try-headset")->click();
  flush();
  // Trying the headset starts a new listening round within the same check.
  EXPECT_EQ(check_->step(), voice::SetupStep::listening);
  clock_.advance(15000ms);
  flush();
  ASSERT_EQ(check_->step(), voice::SetupStep::heardNothing);
  // The offer was used up in the first round, so a second silent round leaves retry without it.
  EXPECT_FALSE(visible("setup-try-headset"));
  EXPECT_TRUE(visible("setup-retry"));
}

}  // namespace
}  // namespace orvel::ui::pages
