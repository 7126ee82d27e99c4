// The health watch on the fake clock over a scripted system: a second-by-second timeline of
// readings, what the line shows, what the buttons do, the notes and the reports.

#include "app/voice/health_watch.hpp"

#include <gtest/gtest.h>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/voice/tests/mixer_builders.hpp"
#include "app/voice/tests/scripted_health.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using testing::endpoint;
using testing::ScriptedHealth;
using testing::session;

// Every change the watch records is stamped with this fixed time, so the unmute test can compare a
// whole WindowsChange for equality.
constexpr std::int64_t kWall = 1700000000000;
// Given to the watch as its own process id and to the "Orvel" session in the mixer readings, so
// that session is taken as the app's own and game.exe as another program.
constexpr std::int64_t kOwn = 7;

// Runs a real HealthWatch against a scripted system and a fake clock. The callbacks read and write
// the fixture's members, so a test changes the world in mid-call by assigning to micId_,
// transmitting_ or io_, and the next reading sees it. What the watch does comes back through
// events_, changes_, reports_ and the log lines.
class HealthWatchTest : public ::testing::Test {
 protected:
  // "mic" is the selected microphone and "usb" the other one, which the tests expect as the
  // alternative on offer. A test that needs a fault sets it on these entries before or during the
  // call.
  void SetUp() override {
    io_->capture["mic"] = native::EndpointHealth{.id = "mic", .name = "Desk Mic", .volume = 1.0, .peak = 0.2};
    io_->capture["usb"] = native::EndpointHealth{.id = "usb", .name = "USB Mic", .volume = 1.0, .peak = 0.1};
    io_->playback["spk"] = native::EndpointHealth{.id = "spk", .name = "Speakers", .volume = 1.0};
    logs_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "health")
        logs_lines_.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
    // The level belongs to the logger's name and not to this temporary object, so it outlives the
    // statement. TearDown clears it again through a second object of the same name.
    log::Logger("health").setLevel(base::LogLevel::debug);
    watch_ = std::make_unique<HealthWatch>(
        HealthWatch::Deps{
            .io = io_,
            .micId = [this] { return micId_; },
            .speakerId = [this] { return speakerId_; },
            .transmitting = [this] { return transmitting_; },
            .selectAgain = [this]() -> QCoro::Task<> {
              // A QCoro task starts running at once and this body does not suspend, so the event
              // is recorded before the call returns and a test can check it without advancing the
              // clock.
              events_.push_back("selectAgain");
              co_return;
            },
            .switchMicrophone = [this](std::optional<std::string> id) -> QCoro::Task<> {
              events_.push_back("switch " + id.value_or("default"));
              // The new choice is stored where the micId callback reads it, so the watch's next
              // question for the id gets the switched microphone.
              micId_ = id;
              co_return;
            },
            .recordChange = [this](settings::WindowsChange c) { changes_.push_back(c); },
            .forgetChange =
                [this](settings::WindowsChange c) {
                  // An undo shows here as the entry leaving the list. A test that finds changes_
                  // empty after an undo has proved this call was made.
                  changes_ = settings::withoutChange(changes_, c);
                },
            .report = [this](HealthOutcome o) { reports_.push_back(std::move(o)); },
            .outputSelection = [this] { return selection_; },
            .ownPid = [] { return kOwn; },
            .restart = [this](std::optional<std::string> game) -> QCoro::Task<> {
              // The event is recorded before the possible throw, so a restart that fails still
              // counts as an attempt. The exception travels in the task and reaches the watch when
              // it awaits it.
              events_.push_back("restart " + game.value_or("-"));
              if (restartFails_) throw std::runtime_error("no updater");
              co_return;
            },
            .dismissedKeys = [this] { return dismissedKeys_; },
            .dismissKey = [this](std::string key) { dismissedKeys_.insert(std::move(key)); },
            .wallNow = [] { return kWall; },
        },
        clock_);
  }
  // The watch goes first because its callbacks point into this fixture. The log subscription also
  // captures the fixture and has to end before the fixture is destroyed.
  void TearDown() override {
    watch_.reset();
    log::unsubscribeRecords(logs_);
    log::Logger("health").setLevel(std::nullopt);
  }

  // Seconds of the call, the capture chain handed `frames` a second.
  void pass(int seconds, std::int64_t frames = 100) {
    // Frames are counted before the clock moves, so the tick of that second already sees them. The
    // clock goes one second at a time because a single long step could not put new frames between
    // two ticks. With frames at 0 the counters are left untouched, which is how a stalled capture
    // chain looks to the watch.
    for (int i = 0; i < seconds; ++i) {
      if (frames) io_->count(frames, 0);
      clock_.advance(1s);
    }
  }
  void startWithFrames() {
    // The frames come first so that the reading taken inside start() already has a counter.
    // Several tests check the line straight after this call, with no time passed.
    io_->count(100, 0);
    watch_->start();
  }
  std::optional<HealthLineModel> line() const { return watch_->line(); }
  std::string lineText() const { return line() ? line()->text : "(none)"; }
  // In the timeline, or in the notes a report took with it.
  bool noted(const std::string& text) const {
    // A report takes the notes and leaves the timeline empty, so both places are searched. The
    // match is on a part of the note: "7s no sound" would also be found in a note that begins with
    // "17s no sound".
    const auto has = [&](const auto& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    return has(watch_->timeline()) ||
           std::any_of(reports_.begin(), reports_.end(), [&](const HealthOutcome& o) { return has(o.lines); });
  }
  // Unlike noted(), this compares the whole line, level name included, as in "INFO health:
  // handsFree".
  bool logged(const std::string& text) const {
    return std::find(logs_lines_.begin(), logs_lines_.end(), text) != logs_lines_.end();
  }

  platform::FakeClock clock_;
  std::shared_ptr<ScriptedHealth> io_ = std::make_shared<ScriptedHealth>();
  std::optional<std::string> micId_ = "mic";
  std::optional<std::string> speakerId_ = "spk";
  bool transmitting_ = true;
  bool restartFails_ = false;
  std::optional<proto::Json> selection_;
  std::vector<std::string> events_;
  std::vector<settings::WindowsChange> changes_;
  std::vector<HealthOutcome> reports_;
  // Kept by the fixture and not by the watch, in the role of the saved settings: a dismissal made
  // in one call is still here when the next one starts.
  std::set<std::string> dismissedKeys_;
  std::vector<std::string> logs_lines_;
  int logs_ = 0;
  // Declared last, so it is destroyed before the clock and the other members its callbacks use,
  // even if TearDown has not reset it.
  std::unique_ptr<HealthWatch> watch_;
};

TEST_F(HealthWatchTest, NoSoundSelectsTheMicrophoneAgainFirstThenOffersSoundSettings) {
  // The headset is louder and has more voice (-10 dB and 900 ms against -30 dB and 0 ms), so it
  // would win on level. Only its failed flag rules it out, and the USB microphone qualifies on
  // sound without voice.
  io_->probeLevels = {
      native::ProbeLevel{.id = "usb", .name = "USB Mic", .peakDb = -30, .voiceMs = 0, .soundMs = 400, .onlyZeros = false},
      native::ProbeLevel{.id = "bt", .name = "Headset", .peakDb = -10, .voiceMs = 900, .soundMs = 900, .failed = true},
  };
  // The result code is negative as a signed number. The report prints the same 32 bits in hex:
  // 4294967296 - 2147024891 = 2147942405, which is 0x80070005.
  selection_ =
      proto::Json{{"when", "connect"}, {"result", "ok"}, {"moduleCount", 3}, {"com", -2147024891}};
  startWithFrames();
  pass(2);
  // Five seconds without a frame: selected again, without a line.
  pass(4, 0);
  EXPECT_TRUE(events_.empty());
  // Frames last moved at the 2 s tick. The ticks at 3 to 6 s are too early, and the one at 7 s
  // makes five seconds without movement.
  pass(1, 0);
  EXPECT_EQ(events_, std::vector<std::string>{"selectAgain"});
  EXPECT_FALSE(line());
  EXPECT_TRUE(noted("7s no sound from Desk Mic: selected again"));
  EXPECT_TRUE(logged("INFO no sound from the microphone: selecting it again"));

  // Still nothing five seconds later: the line, and a probe for another microphone.
  pass(5, 0);
  EXPECT_FALSE(line());
  // Selecting again at 7 s restarts the wait. The reading at 12 s still gives nothing and the one
  // at 13 s raises the line, so it takes six ticks and not five.
  pass(1, 0);
  ASSERT_TRUE(line());
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::micNoAudio,
                                      .text = "Orvel gets no sound from Desk Mic. Another program may have taken it over.",
                                      .fix = "Sound settings"}));
  EXPECT_TRUE(noted("13s finding micNoAudio: Orvel gets no sound from Desk Mic."));
  EXPECT_TRUE(noted("13s microphone: Desk Mic: on, 100 %, peak 0.200"));
  EXPECT_TRUE(noted("13s speaker: Speakers: on, 100 %, peak 0.000"));
  EXPECT_TRUE(noted("13s consent: this app -, desktop apps -, apps -, device -"));
  // The comparison covers the whole call list, so it also proves that the first attempt at 7 s
  // started no probe.
  EXPECT_EQ(io_->calls, std::vector<std::string>{"probeStart 0 mic"});
  pass(3, 0);
  EXPECT_EQ(line()->alt, "Use USB Mic") << "the failed headset is no candidate";
  EXPECT_TRUE(noted("another microphone hears: USB Mic"));
  EXPECT_EQ(io_->calls.back(), "probeStop");

  // "Sound settings" opens the page; the sound comes back: fixed by the button.
  watch_->fix();
  EXPECT_EQ(io_->calls.back(), "openPage soundControlPanel");
  // One second with frames is enough to end the finding. Opening a settings page changes nothing
  // that Orvel could put back, so the fixed line has no undo.
  pass(1);
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::micNoAudio, .text = "Fixed.", .fixed = true}));
  ASSERT_EQ(reports_.size(), 1u);
  const HealthOutcome& outcome = reports_[0];
  EXPECT_EQ(outcome.finding, HealthFinding::micNoAudio);
  EXPECT_EQ(outcome.ending, "fixed by the button");
  EXPECT_EQ(outcome.device, "Desk Mic");
  EXPECT_EQ(outcome.deviceId, "mic");
  EXPECT_EQ(outcome.key, std::nullopt);
  // From the line at 13 s to the frames at 17 s. The silent reselect at 7 s is not part of it,
  // though its note is the first one in the report.
  EXPECT_EQ(outcome.duration, 4s);
  EXPECT_EQ(outcome.context, (std::vector<std::string>{"mic id mic", "speaker id spk",
                                                       "output selection when=connect result=ok modules=3 com=0x80070005"}));
  EXPECT_EQ(outcome.lines.front(), "7s no sound from Desk Mic: selected again");
  EXPECT_EQ(outcome.lines.back(), "17s micNoAudio ended: fixed by the button");
  EXPECT_TRUE(watch_->timeline().empty()) << "the report took the notes";
  // The fixed line appeared at 17 s and stays for five seconds: still there at 21 s, gone at 22 s.
  pass(4);
  EXPECT_TRUE(line());
  pass(1);
  EXPECT_FALSE(line());

  // The alternative switches the microphone; the next no-sound is shown at once.
  pass(5, 0);
  // Frames last moved at 22 s, so the line is due at 27 s. The three seconds after it give the
  // probe time to name the USB microphone, without which alt() has nothing to switch to.
  ASSERT_TRUE(line());
  pass(3, 0);
  watch_->alt();
  EXPECT_EQ(events_.back(), "switch usb");
  EXPECT_TRUE(noted("switched to USB Mic"));
}

TEST_F(HealthWatchTest, UnmuteShowsFixedWithUndoAndUndoBringsItBack) {
  io_->capture["mic"].muted = true;
  startWithFrames();
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::micMuted, .text = "The system has Desk Mic muted.", .fix = "Unmute"}));
  watch_->fix();
  EXPECT_EQ(io_->calls.back(), "setMute mic 0");
  ASSERT_EQ(changes_.size(), 1u);
  // The two flags are the muted state before and after the fix. Undo needs both: the first to
  // write back, the second to see whether the system still has what the fix left.
  EXPECT_EQ(changes_[0], (settings::WindowsChange{settings::WindowsChangeKind::micUnmute, "mic",
                                                  "Desk Mic", true, false, kWall}));
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::micMuted, .text = "Fixed.", .undo = true, .fixed = true}));
  EXPECT_TRUE(noted("changed in Windows: Desk Mic: muted \u2192 on"));
  // The report goes out with the fix itself, before any tick has confirmed it.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].ending, "fixed by the button");
  pass(2);
  EXPECT_TRUE(line()->undo);

  // Undo that works: the line goes at once, the change leaves the list, the finding comes back.
  watch_->undo();
  EXPECT_EQ(io_->calls.back(), "setMute mic 1");
  // Undo clears the line without judging the microphone again. The muted state is found by the
  // next tick, hence the pass(1) below.
  EXPECT_FALSE(line());
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(noted("undo micUnmute: undone"));
  pass(1);
  EXPECT_EQ(line()->text, "The system has Desk Mic muted.");

  // Muted again in the system since the fix: left alone and dropped from the list.
  watch_->fix();
  io_->capture["mic"].muted = true;
  // The fix left the microphone unmuted and it now reads muted, so the value is no longer the
  // fix's own and undo does not write over it.
  watch_->undo();
  EXPECT_EQ(line()->text, "Changed in the system since; left as it is.");
  EXPECT_FALSE(line()->undo);
  EXPECT_TRUE(changes_.empty());
  // The fixed line holds five more seconds; dismissing clears it.
  pass(2);
  EXPECT_EQ(line()->text, "Changed in the system since; left as it is.");
  watch_->dismiss();
  // The finding is back with no tick in between, although the message had covered it while the
  // microphone was muted.
  EXPECT_EQ(line()->text, "The system has Desk Mic muted.");

  // The microphone unplugged since: the undo fails and the change stays listed.
  watch_->fix();
  // Undo cannot read or write a device that is gone. The list was empty before this last fix, so
  // the one entry left is the change that could not be taken back.
  io_->capture.erase("mic");
  watch_->undo();
  EXPECT_EQ(line()->text, "Could not undo it.");
  EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(HealthWatchTest, AVolumeFixThatTimesOutCountsWhenItLandsTwoSecondsLater) {
  // 0.02 is the highest volume that still counts as zero, as the rules test shows with 0.021. The
  // line says 0 %, while the recorded change keeps the real value, 2 %.
  io_->capture["mic"].volume = 0.02;
  startWithFrames();
  EXPECT_EQ(line()->text, "The system has Desk Mic at 0 %.");
  EXPECT_EQ(line()->fix, "Turn up");
  io_->writes = ScriptedHealth::WriteOutcome::timesOutButLands;
  watch_->fix();
  EXPECT_TRUE(noted("micVolume timed out; reading it again"));
  EXPECT_TRUE(changes_.empty());
  // The new volume may already be readable at this tick, which would normally end the finding. It
  // has to wait for the second look two seconds after the write, or the change would go
  // unrecorded.
  pass(1);
  EXPECT_EQ(line()->text, "The system has Desk Mic at 0 %.") << "no tick ends a finding while its fix is written";
  pass(1);
  EXPECT_TRUE(noted("micVolume landed after the timeout"));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].describe(), "Desk Mic: 2 % \u2192 75 %");
  EXPECT_EQ(line()->text, "Fixed.");

  // One that does not land leaves the finding and records nothing.
  pass(6);
  io_->capture["mic"].volume = 0.0;
  pass(1);
  EXPECT_EQ(line()->text, "The system has Desk Mic at 0 %.");
  io_->writes = ScriptedHealth::WriteOutcome::timesOut;
  watch_->fix();
  pass(2);
  EXPECT_TRUE(noted("micVolume failed: it did not land"));
  EXPECT_TRUE(logged("WARNING health fix failed: timed out"));
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_EQ(line()->text, "The system has Desk Mic at 0 %.");
  // An error that is not a timeout is final, so the failure is noted at once and no second reading
  // is awaited.
  io_->writes = ScriptedHealth::WriteOutcome::fails;
  watch_->fix();
  EXPECT_TRUE(noted("micVolume failed: NativeError"));
  EXPECT_TRUE(logged("WARNING health fix failed: NativeError"));
}

TEST_F(HealthWatchTest, ABlockedMicrophoneIsRecheckedEveryTwoSeconds) {
  for (const bool pressed : {true, false}) {
    SCOPED_TRACE(pressed);
    reports_.clear();
    events_.clear();
    // The previous round ended with consent allowed and its counters in place, so both are set
    // afresh before the same watch starts a second call.
    io_->consentNow = native::Consent{.thisApp = "Deny"};
    io_->counters.reset();
    startWithFrames();
    // The reading inside start() is the last with movement, so the tick at 5 s is the first that
    // finds stopped frames. The denied consent turns that finding from no audio into blocked.
    pass(5, 0);
    ASSERT_TRUE(line());
    EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::micBlocked,
                                        .text = "The system is blocking Orvel from your microphone (Orvel in the microphone list).",
                                        .fix = "Open the system settings"}));
    EXPECT_TRUE(events_.empty()) << "blocked is not answered by selecting again";
    if (pressed) {
      watch_->fix();
      EXPECT_EQ(io_->calls.back(), "openPage micPrivacy");
    }
    io_->consentNow = {};
    // No frames arrive in these two seconds, so the finding ends through the allowed consent and
    // the new selection, not through movement. The note reads "6s" in both rounds, although the
    // clock has gone on: notes count from the start of their call.
    pass(2, 0);
    EXPECT_EQ(line()->text, "Fixed.");
    EXPECT_FALSE(line()->undo);
    EXPECT_EQ(events_, std::vector<std::string>{"selectAgain"});
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].ending, pressed ? "fixed by the button" : "went away by itself");
    // The tick at 6 s reads the allowed consent and rechecks at once.
    EXPECT_TRUE(std::find(reports_[0].lines.begin(), reports_[0].lines.end(),
                          "6s consent allowed again: microphone selected again") != reports_[0].lines.end());
    watch_->stop();
  }
}

TEST_F(HealthWatchTest, ConflictsTakeTurnsAndAHeadsetDismissalOutlivesTheCall) {
  io_->capture["mic"].bluetooth = true;
  io_->capture["mic"].handsFree = true;
  startWithFrames();
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::handsFree,
                                      .text = "Your headset is in call mode while Orvel uses its mic: game sound gets worse.",
                                      .alt = "Use USB Mic"}));
  EXPECT_TRUE(logged("INFO health: handsFree"));
  // A duck event while the headset conflict stands is only noted.
  io_->duck(true);
  EXPECT_TRUE(noted("Windows ducked other sounds (preference 1)"));
  EXPECT_EQ(line()->finding, HealthFinding::handsFree);

  watch_->dismiss();
  EXPECT_EQ(dismissedKeys_, std::set<std::string>{"handsFree|mic"});
  EXPECT_FALSE(line());
  // Ducking with the preference "do nothing" raises nothing; otherwise it takes the dismissed
  // conflict's place without a report for the headset.
  io_->ducking = 3;
  io_->duck(true);
  EXPECT_FALSE(line());
  io_->ducking = 1;
  io_->duck(true);
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::duck,
                                      .text = "The system turns other sounds down during calls.", .fix = "Stop that"}));
  EXPECT_TRUE(reports_.empty());
  watch_->fix();
  EXPECT_EQ(io_->calls.back(), "setDuckingPreference 3");
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].describe(), "Other sounds during calls: reduce by 80 % \u2192 do nothing");
  EXPECT_EQ(line()->text, "Fixed.");
  EXPECT_TRUE(line()->undo);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].finding, HealthFinding::duck);
  EXPECT_EQ(reports_[0].device, "Other sounds during calls");
  // Ducking is one setting for the whole system, so the report has a device name to show but no
  // endpoint id.
  EXPECT_EQ(reports_[0].deviceId, std::nullopt);
  watch_->stop();

  // The next call: the headset stays dismissed for that endpoint.
  reports_.clear();
  startWithFrames();
  pass(2);
  EXPECT_FALSE(line());

  // A duck conflict is replaced by a game cut and reported so.
  io_->ducking = 0;
  io_->duck(true);
  EXPECT_EQ(line()->finding, HealthFinding::duck);
  // The game plays at -30 dB while the speaker's mix is at -70 dB and Orvel itself is silent, so
  // the game's sound is not reaching the output.
  const std::vector<native::MixerEndpoint> cut{
      endpoint("spk", -70, {session(kOwn, "Orvel", -120), session(42, "game.exe", -30)})};
  for (int i = 0; i < 6; ++i) {
    watch_->mixer(cut);
    pass(1);
  }
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::gameCut,
                                      .text = "game.exe's sound was cut by the system during the call.",
                                      .fix = "Restart Orvel"}));
  // The first report closes the duck conflict and the second belongs to the cut, sent as soon as
  // it is raised because nothing in this call can end it as fixed.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].ending, "replaced by game cut");
  EXPECT_EQ(reports_[1].ending, "cut by Windows");
  EXPECT_EQ(reports_[1].key, std::nullopt);
  EXPECT_EQ(reports_[1].deviceId, "spk");
  EXPECT_TRUE(std::find(reports_[1].lines.begin(), reports_[1].lines.end(),
                        "7s game cut S1: game.exe at -30.0 dB, mix -70.0 dB") != reports_[1].lines.end());
  EXPECT_TRUE(std::find(reports_[1].lines.begin(), reports_[1].lines.end(), "7s mixer:") != reports_[1].lines.end());
  EXPECT_TRUE(logged("WARNING health: game.exe cut by Windows"));

  // A restart that fails says so and is not offered again.
  restartFails_ = true;
  watch_->fix();
  EXPECT_EQ(events_.back(), "restart game.exe");
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::gameCut,
                                      .text = "Orvel could not restart. Close it and open it again."}));
  EXPECT_EQ(reports_.back().ending, "restart failed");
  EXPECT_TRUE(logged("WARNING health: restart failed: runtime_error"));
  // Emptied first so that a second restart would show: with no fix on the line, pressing it must
  // do nothing.
  events_.clear();
  watch_->fix();
  EXPECT_TRUE(events_.empty());
  // The cut's outcome was sent when it was raised: stopping sends nothing more for it.
  const auto sent = reports_.size();
  watch_->stop();
  EXPECT_EQ(reports_.size(), sent);
  EXPECT_FALSE(line());
}

TEST_F(HealthWatchTest, AfterARestartTheGameIsCutAgainOrHeardAgain) {
  const std::vector<native::MixerEndpoint> cut{
      endpoint("spk", -70, {session(kOwn, "Orvel", -120), session(42, "game.exe", -30)})};
  // The mix is within 1 dB of the game, so the game is being heard. The capital in "Game.exe"
  // checks that the name matches restartGame whatever its case.
  const std::vector<native::MixerEndpoint> heard{
      endpoint("spk", -31, {session(kOwn, "Orvel", -120), session(42, "Game.exe", -30)})};

  // Cut again before the game was heard in the mix: no button, and its own report key.
  watch_->afterRestart = true;
  watch_->restartGame = "game.exe";
  startWithFrames();
  for (int i = 0; i < 6; ++i) {
    watch_->mixer(cut);
    pass(1);
  }
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::gameCut,
                                      .text = "game.exe's sound is cut by the system because of another program."}));
  EXPECT_EQ(reports_.back().key, "gameCutAgain|spk");
  EXPECT_EQ(reports_.back().ending, "cut again after a restart");
  EXPECT_TRUE(noted("game cut S1: game.exe at -30.0 dB, mix -70.0 dB (after Restart Orvel)"));
  watch_->fix();
  EXPECT_TRUE(events_.empty());
  watch_->stop();
  EXPECT_FALSE(watch_->afterRestart) << "the mark lasts one call";

  // Heard in the mix first: reported, and a later cut offers the restart again.
  reports_.clear();
  watch_->afterRestart = true;
  watch_->restartGame = "game.exe";
  startWithFrames();
  // Five readings, exactly what GameGoneRule needs to say the game is heard again.
  for (int i = 0; i < 5; ++i) {
    watch_->mixer(heard);
    pass(1);
  }
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].key, "gameCutGone|spk");
  EXPECT_EQ(reports_[0].ending, "played in the mix after Restart Orvel");
  EXPECT_TRUE(logged("INFO health: game.exe plays in the mix after Restart Orvel"));
  // Once the game was heard, the restart counts as having worked. The same readings that gave no
  // button in the first half now raise an ordinary cut.
  for (int i = 0; i < 6; ++i) {
    watch_->mixer(cut);
    pass(1);
  }
  EXPECT_EQ(line()->fix, "Restart Orvel");
  EXPECT_EQ(reports_.back().ending, "cut by Windows");
  watch_->fix();
  EXPECT_EQ(events_.back(), "restart game.exe");
  EXPECT_EQ(watch_->cutGame(), "game.exe");
}

TEST_F(HealthWatchTest, TheTimelineKeepsSixtyNotesAndStopEndsWhatIsLeft) {
  // With this preference a duck event leaves a note but no line, which makes it a simple way to
  // fill the timeline.
  io_->ducking = 3;
  startWithFrames();
  for (int i = 0; i < 70; ++i) io_->duck(true);
  EXPECT_EQ(watch_->timeline().size(), 60u);
  io_->capture["mic"].muted = true;
  pass(1);
  ASSERT_TRUE(line());
  watch_->stop();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].ending, "still there at the end");
  // The closing note is the last of the 60, so a full timeline drops its oldest notes and keeps
  // the newest.
  EXPECT_EQ(reports_[0].lines.size(), 60u);
  EXPECT_EQ(reports_[0].lines.back(), "1s micMuted ended: still there at the end");
  EXPECT_FALSE(line());
  // Stopped: the mixer and duck events do nothing.
  io_->ducking = 1;
  io_->duck(true);
  watch_->mixer({});
  EXPECT_FALSE(line());

  // A dismissed finding stays tracked, hidden, and ends as dismissed.
  reports_.clear();
  startWithFrames();
  watch_->dismiss();
  EXPECT_FALSE(line());
  watch_->stop();
  EXPECT_EQ(reports_.back().ending, "dismissed");
}

TEST_F(HealthWatchTest, TheGateAndTheSpeaker) {
  // With the gate closed nothing about the microphone is found.
  transmitting_ = false;
  io_->capture["mic"].muted = true;
  io_->playback["spk"].muted = true;
  startWithFrames();
  EXPECT_EQ(*line(), (HealthLineModel{.finding = HealthFinding::speakerMuted,
                                      .text = "The system has Speakers muted. You won't hear friends.", .fix = "Unmute"}));
  watch_->fix();
  EXPECT_EQ(changes_.back().kind, settings::WindowsChangeKind::speakerUnmute);
  EXPECT_EQ(changes_.back().device, "spk");
  // Long enough for the fixed line to go. The microphone is muted all this time and stays
  // unreported until the gate opens, when the first tick finds it.
  pass(6, 0);
  EXPECT_FALSE(line());
  transmitting_ = true;
  pass(1);
  EXPECT_EQ(line()->finding, HealthFinding::micMuted);
  // A reading that fails leaves everything as it was.
  micId_.reset();
  io_->capture.clear();
  pass(1);
  EXPECT_FALSE(line());
}

}  // namespace
}  // namespace orvel::voice
