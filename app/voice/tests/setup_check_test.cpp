// The microphone setup check on the fake clock over a scripted system: what it reads first, how
// long it listens, which microphone it picks, the items with their fixes, and its reports.

#include "app/voice/setup_check_model.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/voice/tests/scripted_health.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHealth;

// The sound time is set 100 ms above the voice time, so a microphone that heard no voice still
// reports "sound 100 ms" in the expected report lines further down.
native::ProbeLevel level(std::string id, std::string name, std::int64_t voiceMs, double peakDb = -30,
                         bool failed = false) {
  return native::ProbeLevel{.id = std::move(id), .name = std::move(name), .peakDb = peakDb, .voiceMs = voiceMs,
                            .soundMs = voiceMs + 100, .onlyZeros = false, .failed = failed};
}

// A MicPick holds an id and a name. An id of nullopt with a name means the system default stays in
// use, while a nullopt pick means no microphone qualified. The second argument of pickMic is the
// id of the system's default input.
TEST(SetupCheck, ThePickRule) {
  const std::optional<std::string> none;
  EXPECT_EQ(pickMic({level("a", "A", 500)}, none), (MicPick{"a", "A"})) << "exactly 500 ms is enough";
  EXPECT_EQ(pickMic({level("a", "A", 499)}, none), std::nullopt);
  EXPECT_EQ(pickMic({level("a", "A", 900, -30, true)}, none), std::nullopt) << "a failed one never";
  EXPECT_EQ(pickMic({level("a", "A", 600), level("b", "B", 3000)}, std::string("a")), (MicPick{std::nullopt, "A"}))
      << "the system default among the candidates is kept";
  // The default "c" is not among the candidates, so it cannot be kept and the longest voice
  // decides: 3000 ms on "b" beats 600 ms on "a".
  EXPECT_EQ(pickMic({level("a", "A", 600), level("b", "B", 3000)}, std::string("c")), (MicPick{"b", "B"}));
  EXPECT_EQ(pickMic({level("a", "A", 800), level("b", "B", 800)}, none), (MicPick{"a", "A"})) << "earlier on a tie";
  EXPECT_EQ(pickMic({}, none), std::nullopt);
}

class SetupCheckTest : public ::testing::Test {
 protected:
  // The starting system has nothing to complain of: volumes are full, nothing is muted and the
  // desk microphone is the default. A test that wants an item or a different pick changes io_
  // before it calls start().
  void SetUp() override {
    io_->capture["mic"] = native::EndpointHealth{.id = "mic", .name = "Desk Mic", .volume = 1.0};
    io_->capture["usb"] = native::EndpointHealth{.id = "usb", .name = "USB Mic", .volume = 1.0};
    io_->playback["spk"] = native::EndpointHealth{.id = "spk", .name = "Speakers", .volume = 1.0};
    io_->defaultInput = "mic";
    io_->defaultOutput = "spk";
    io_->probeLevels = {level("mic", "Desk Mic", 0), level("usb", "USB Mic", 0)};
    // The callback captures the fixture, so TearDown has to unsubscribe it before the fixture
    // goes. Records of other loggers are dropped, which lets tests read warnings_.back() as the
    // check's own last message.
    logs_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "setup") warnings_.push_back(r.message);
    });
  }
  void TearDown() override {
    // The model's callbacks write into the fixture's vectors, which are declared after check_ and
    // so would be destroyed before it. Releasing the model here lets it go while they still exist.
    check_.reset();
    log::unsubscribeRecords(logs_);
  }
  // Each call puts a new model in check_ and drops the fixture's hold on the one before, so a
  // reference from an earlier call must not be used afterwards.
  SetupCheckModel& make() {
    check_ = std::make_shared<SetupCheckModel>(
        SetupCheck::Deps{
            .done = [this] { ++done_; },
            .healthAccess = io_,
            .recordChange = [this](settings::WindowsChange c) { changes_.push_back(c); },
            .report =
                [this](std::string kind, std::string text, std::vector<std::string> lines) {
                  reports_.push_back({kind, text, lines});
                },
            .chooseInput = [this](std::optional<std::string> id) { chosen_.push_back(id); },
        },
        io_, clock_);
    QObject::connect(check_.get(), &SetupCheckModel::changed, [this] { ++notes_; });
    return *check_;
  }
  // The probe hears `ms` more voice on one microphone.
  void speak(const std::string& id, std::int64_t ms) {
    // Voice and sound grow together, which keeps the 100 ms between them. An id that is not in the
    // list changes nothing.
    for (auto& l : io_->probeLevels)
      if (l.id == id) {
        l.voiceMs += ms;
        l.soundMs += ms;
        l.peakDb = -20;
      }
  }

  struct Report {
    std::string kind;
    std::string text;
    std::vector<std::string> lines;
  };
  platform::FakeClock clock_;
  std::shared_ptr<ScriptedHealth> io_ = std::make_shared<ScriptedHealth>();
  std::shared_ptr<SetupCheckModel> check_;
  int done_ = 0;
  int notes_ = 0;
  std::vector<settings::WindowsChange> changes_;
  std::vector<Report> reports_;
  std::vector<std::optional<std::string>> chosen_;
  std::vector<std::string> warnings_;
  int logs_ = 0;
};

// Speech is added in five steps of 200 ms from 2000 ms on, so the full 1000 ms is there when the
// clock reaches 3000 ms. The check then listens two seconds more: still listening at 4800 ms,
// result at 5000 ms.
TEST_F(SetupCheckTest, TheFirstSecondOfVoiceAtThreeSecondsEndsTheCheckAtFive) {
  auto& check = make();
  check.start();
  EXPECT_EQ(check.step(), SetupStep::listening);
  // The digit tells whether the probe includes hands-free microphones: 0 here, 1 once the headset
  // is tried.
  EXPECT_EQ(io_->calls.front(), "probeStart 0");
  ASSERT_EQ(check.levels().size(), 2u);
  EXPECT_TRUE(check.items().empty());
  // The USB microphone hears speech from 2 s on; a second of it is in at 3 s.
  clock_.advance(2000ms);
  for (int i = 0; i < 5; ++i) {
    speak("usb", 200);
    clock_.advance(200ms);
  }
  EXPECT_EQ(check.elapsed(), 3000ms);
  clock_.advance(1800ms);
  EXPECT_EQ(check.step(), SetupStep::listening);
  clock_.advance(200ms);
  EXPECT_EQ(check.step(), SetupStep::result);
  EXPECT_EQ(check.elapsed(), 5000ms);
  EXPECT_EQ(check.result(), "Using USB Mic. Friends will hear you.");
  // The default microphone heard no voice, so the choice is the USB microphone's own id and the
  // report says "saved" rather than "System default".
  EXPECT_EQ(chosen_, (std::vector<std::optional<std::string>>{"usb"}));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, "picked");
  EXPECT_EQ(reports_[0].text, "setup check: USB Mic (saved)");
  EXPECT_EQ(reports_[0].lines, (std::vector<std::string>{"Desk Mic: voice 0 ms, sound 100 ms",
                                                         "USB Mic: voice 1000 ms, sound 1100 ms"}));
  EXPECT_EQ(io_->calls.back(), "probeStop");
  // Retry listens again; Done closes once.
  check.retry();
  EXPECT_EQ(check.step(), SetupStep::listening);
  // This second retry comes while the check is listening and must not start another probe: the
  // expected two starts are the one from start() and the one from the first retry.
  check.retry();
  EXPECT_EQ(std::count(io_->calls.begin(), io_->calls.end(), "probeStart 0"), 2) << "not while listening";
  check.done();
  check.skip();
  EXPECT_EQ(done_, 1);
  const int seen = notes_;
  // Twenty seconds is longer than the 15 s a silent check listens, so a timer left running by the
  // closed check would show up in notes_.
  clock_.advance(20s);
  EXPECT_EQ(notes_, seen) << "a closed check tells nobody";
}

TEST_F(SetupCheckTest, TheSystemDefaultIsKeptWhenItHeardTheVoice) {
  auto& check = make();
  check.start();
  speak("mic", 600);
  speak("usb", 2000);
  clock_.advance(2200ms);
  EXPECT_EQ(check.step(), SetupStep::result);
  // Keeping the default is still passed on as a choice, with nullopt in place of an id. That
  // differs from hearing nothing, where chooseInput is not called at all.
  EXPECT_EQ(chosen_, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(check.result(), "Using Desk Mic. Friends will hear you.");
  EXPECT_EQ(reports_.back().text, "setup check: Desk Mic (System default)");
}

TEST_F(SetupCheckTest, FifteenSecondsOfNothingAndTheHeadsetTriedOnce) {
  io_->capture["bt"] = native::EndpointHealth{.id = "bt", .name = "Headset", .volume = 1.0, .bluetooth = true};
  // Built by hand because level() always adds 100 ms of sound and clears onlyZeros, while this
  // headset delivers nothing but zeros until its call mode is used.
  io_->probeLevels.push_back(native::ProbeLevel{.id = "bt", .name = "Headset", .bluetooth = true, .onlyZeros = true});
  auto& check = make();
  check.start();
  EXPECT_TRUE(check.bluetoothPresent());
  // 499 ms of voice is not enough.
  speak("usb", 499);
  // 14800 ms and 200 ms make exactly 15 s, so these two steps pin the limit from both sides.
  clock_.advance(14800ms);
  EXPECT_EQ(check.step(), SetupStep::listening);
  clock_.advance(200ms);
  EXPECT_EQ(check.step(), SetupStep::heardNothing);
  EXPECT_TRUE(check.offersHeadset());
  EXPECT_FALSE(check.blocked());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, "heard nothing");
  EXPECT_EQ(reports_[0].text, "setup check: heard nothing");
  EXPECT_EQ(reports_[0].lines,
            (std::vector<std::string>{"Desk Mic: voice 0 ms, sound 100 ms", "USB Mic: voice 499 ms, sound 599 ms",
                                      "Headset: voice 0 ms, sound 0 ms, only zeros, Bluetooth",
                                      "microphone: Desk Mic: on, 100 %, peak 0.000",
                                      "consent: this app -, desktop apps -, apps -, device -"}));
  EXPECT_TRUE(chosen_.empty());

  // Trying the headset starts a whole new listening period with hands-free microphones included,
  // so another 15 s must pass before it gives up.
  check.tryHeadset();
  EXPECT_EQ(io_->calls.back(), "probeStart 1");
  EXPECT_TRUE(check.handsFreeIncluded());
  clock_.advance(15s);
  EXPECT_EQ(check.step(), SetupStep::heardNothing);
  EXPECT_FALSE(check.offersHeadset()) << "once per check";
  check.tryHeadset();
  check.retry();
  EXPECT_EQ(io_->calls.back(), "probeStart 1") << "later retries keep the headset's call mode";
}

// With no microphone to probe there is nothing to wait for, so the result stands without the clock
// moving. Blocked comes from the denied consent: once that is cleared below, the step is still
// heardNothing but blocked is false.
TEST_F(SetupCheckTest, NoMicrophoneToProbeIsHeardNothingAtOnceAndBlockedByConsentAlone) {
  io_->probeLevels.clear();
  io_->consentNow = native::Consent{.desktopApps = "Deny"};
  auto& check = make();
  check.start();
  EXPECT_EQ(check.step(), SetupStep::heardNothing);
  EXPECT_TRUE(check.blocked());
  ASSERT_EQ(check.items().size(), 1u);
  EXPECT_EQ(check.items()[0],
            (HealthLineModel{.finding = HealthFinding::micBlocked,
                             .text = "The system is blocking Orvel from your microphone (Let desktop apps access your microphone).",
                             .fix = "Open the system settings"}));
  check.fixItem(check.items()[0]);
  EXPECT_EQ(io_->calls.back(), "openPage micPrivacy");
  // Opening a settings page alters nothing by itself, so no change is recorded, unlike the volume
  // and mute fixes.
  EXPECT_TRUE(changes_.empty());

  // A probe that does not start is heard nothing too.
  io_->probeLevels = {level("mic", "Desk Mic", 0)};
  io_->probeFails = true;
  io_->consentNow = {};
  check.retry();
  EXPECT_EQ(check.step(), SetupStep::heardNothing);
  EXPECT_FALSE(check.blocked());
  EXPECT_EQ(warnings_.back(), "probe did not start: runtime_error");
}

TEST_F(SetupCheckTest, ItemsWithTheirFixesAndDismissals) {
  // A volume of 2 % already raises the micVolumeZero item. The recorded change keeps the real
  // figure, hence "2 % → 75 %" below.
  io_->capture["mic"].volume = 0.02;
  io_->playback["spk"].muted = true;
  // The speaker is both muted and at zero. Only the muted item shows at first; the volume item
  // takes its place after the unmute, so the list still holds one entry.
  io_->playback["spk"].volume = 0;
  io_->capture["mic"].handsFree = true;
  auto& check = make();
  check.start();
  ASSERT_EQ(check.items().size(), 3u);
  EXPECT_EQ(check.items()[0], (HealthLineModel{.finding = HealthFinding::micVolumeZero,
                                               .text = "The system has Desk Mic at 0 %.", .fix = "Turn up"}));
  EXPECT_EQ(check.items()[1], (HealthLineModel{.finding = HealthFinding::speakerMuted,
                                               .text = "The system has Speakers muted. You won't hear friends.",
                                               .fix = "Unmute"}))
      << "a muted endpoint shows only the muted item";
  EXPECT_EQ(check.items()[2].finding, HealthFinding::handsFree);
  EXPECT_EQ(check.items()[2].fix, std::nullopt);

  // Dismissed before the fix, so that the reading which follows the fix also proves a dismissal
  // outlasts a new reading.
  check.dismissItem(check.items()[2]);
  check.fixItem(check.items()[0]);
  EXPECT_EQ(io_->calls.back(), "setVolume mic 0.750000");
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].kind, settings::WindowsChangeKind::micVolume);
  EXPECT_EQ(changes_[0].device, "mic");
  EXPECT_EQ(changes_[0].describe(), "Desk Mic: 2 % \u2192 75 %");
  EXPECT_GT(changes_[0].at, 1600000000000);
  // Read again: the fixed item and the dismissed one are gone; the speaker stays.
  ASSERT_EQ(check.items().size(), 1u);
  EXPECT_EQ(check.items()[0].finding, HealthFinding::speakerMuted);
  check.fixItem(check.items()[0]);
  EXPECT_EQ(changes_.back().kind, settings::WindowsChangeKind::speakerUnmute);
  ASSERT_EQ(check.items().size(), 1u);
  EXPECT_EQ(check.items()[0].text, "The system has Speakers at 0 %. You won't hear friends.");
  // A failed fix is a warning and reads nothing again.
  io_->writes = ScriptedHealth::WriteOutcome::fails;
  check.fixItem(check.items()[0]);
  EXPECT_EQ(warnings_.back(), "setup fix failed: NativeError");
  // Still the two changes from before, the microphone volume and the unmute: a change is recorded
  // only when its write succeeds.
  EXPECT_EQ(changes_.size(), 2u);
}

TEST_F(SetupCheckTest, ClosingWhileTheProbeStartsStopsItWhenTheStartReturns) {
  // The probe's start now completes only as the clock advances, which leaves room to close the
  // check in between.
  io_->slowProbe = &clock_;
  auto& check = make();
  check.start();
  EXPECT_EQ(io_->calls, std::vector<std::string>{"probeStart 0"});
  check.skip();
  // Closing is announced at once and does not wait for the pending start; the stop follows when
  // the start completes within the next 100 ms.
  EXPECT_EQ(done_, 1);
  clock_.advance(100ms);
  EXPECT_EQ(io_->probesRunning, 0);
  EXPECT_EQ(io_->calls.back(), "probeStop");
  EXPECT_TRUE(check.levels().empty());

  // Disposed and released while the probe starts: it still stops.
  io_->calls.clear();
  auto& second = make();
  second.start();
  second.dispose();
  // This gives up the fixture's hold on the model while its start is pending, so stopping the
  // probe cannot depend on the owner keeping the model. A start without its stop would leave
  // probesRunning above zero.
  check_.reset();
  clock_.advance(100ms);
  EXPECT_EQ(io_->probesRunning, 0);
}

}  // namespace
}  // namespace orvel::voice
