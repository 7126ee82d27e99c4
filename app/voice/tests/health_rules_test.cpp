// The findings' sentences and fixes, the rules that turn one reading a second into a device
// finding, and the rule that hears a cut game again after a restart.

#include "app/voice/health_rules.hpp"

#include <gtest/gtest.h>

#include "app/voice/tests/mixer_builders.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using testing::endpoint;
using testing::session;

TEST(HealthFinding, EveryMemberHasItsSentenceAndFix) {
  const FindingSubjects named{.mic = "Desk Mic", .speaker = "Speakers", .toggle = "Orvel in the microphone list",
                              .game = "game.exe"};
  struct Row {
    HealthFinding finding;
    const char* name;
    const char* text;
    std::optional<std::string> fix;
    bool undo;
  };
  const std::vector<Row> rows{
      {HealthFinding::micMuted, "micMuted", "The system has Desk Mic muted.", "Unmute", true},
      {HealthFinding::micVolumeZero, "micVolumeZero", "The system has Desk Mic at 0 %.", "Turn up", true},
      {HealthFinding::micBlocked, "micBlocked",
       "The system is blocking Orvel from your microphone (Orvel in the microphone list).", "Open the system settings",
       false},
      {HealthFinding::micNoAudio, "micNoAudio",
       "Orvel gets no sound from Desk Mic. Another program may have taken it over.", "Sound settings", false},
      {HealthFinding::micSilent, "micSilent", "Orvel hears only silence from Desk Mic. Check its mute switch or cable.",
       std::nullopt, false},
      {HealthFinding::speakerMuted, "speakerMuted", "The system has Speakers muted. You won't hear friends.", "Unmute",
       true},
      {HealthFinding::speakerVolumeZero, "speakerVolumeZero",
       "The system has Speakers at 0 %. You won't hear friends.", "Turn up", true},
      {HealthFinding::handsFree, "handsFree",
       "Your headset is in call mode while Orvel uses its mic: game sound gets worse.", std::nullopt, false},
      {HealthFinding::duck, "duck", "The system turns other sounds down during calls.", "Stop that", true},
      {HealthFinding::gameCut, "gameCut", "game.exe's sound was cut by the system during the call.", "Restart Orvel",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(findingName(row.finding), row.name);
    EXPECT_EQ(findingText(row.finding, named), row.text);
    EXPECT_EQ(fixLabel(row.finding), row.fix);
    EXPECT_EQ(fixCanBeUndone(row.finding), row.undo);
    EXPECT_EQ(isConflict(row.finding), row.finding == HealthFinding::handsFree ||
                                           row.finding == HealthFinding::duck ||
                                           row.finding == HealthFinding::gameCut);
  }
  // Unknown names take the plain words.
  EXPECT_EQ(findingText(HealthFinding::micMuted, {}), "The system has your microphone muted.");
  EXPECT_EQ(findingText(HealthFinding::speakerVolumeZero, {}), "The system has your speaker at 0 %. You won't hear friends.");
  EXPECT_EQ(findingText(HealthFinding::micBlocked, {}),
            "The system is blocking Orvel from your microphone (Microphone access).");
}

TEST(HealthFinding, LevelsInDecibels) {
  EXPECT_DOUBLE_EQ(levelDb(1.0), 0.0);
  EXPECT_DOUBLE_EQ(levelDb(0.1), -20.0);
  EXPECT_DOUBLE_EQ(levelDb(0.0), -120.0);
  EXPECT_DOUBLE_EQ(levelDb(-1.0), -120.0);
  EXPECT_TRUE(std::isnan(levelDb(std::nan(""))));
}

// A reading a second: the microphone and speaker, the chain's counters.
class Readings {
 public:
  native::EndpointHealth mic{.id = "mic", .name = "Desk Mic", .volume = 1.0, .peak = 0.2};
  native::EndpointHealth speaker{.id = "spk", .name = "Speakers", .volume = 1.0};
  bool withMic = true;
  bool withSpeaker = true;
  bool transmitting = true;
  std::optional<CaptureCounters> capture = CaptureCounters{};
  std::int64_t framesPerSecond = 100;
  native::Consent consent;
  platform::Millis at{0};

  [[gnu::noinline]] HealthSample next() {
    HealthSample s;
    s.at = at;
    s.transmitting = transmitting;
    s.capture = capture;
    if (withMic) s.mic = mic;
    if (withSpeaker) s.speaker = speaker;
    s.consent = consent;
    at += 1s;
    if (capture) capture->frames += framesPerSecond;
    return s;
  }
};

std::vector<std::optional<HealthFinding>> run(HealthRules& rules, Readings& r, int seconds) {
  std::vector<std::optional<HealthFinding>> out;
  for (int i = 0; i < seconds; ++i) out.push_back(rules.feed(r.next()));
  return out;
}

TEST(HealthRules, AMutedOrZeroMicrophoneIsReportedWhileFramesFlow) {
  HealthRules rules;
  Readings r;
  r.mic.muted = true;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::micMuted);
  r.mic.muted = false;
  r.mic.volume = 0.02;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::micVolumeZero);
  r.mic.volume = 0.021;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
}

TEST(HealthRules, FramesThatStopForFiveSecondsAreNoAudio) {
  HealthRules rules;
  Readings r;
  EXPECT_EQ(run(rules, r, 3), (std::vector<std::optional<HealthFinding>>(3)));
  r.framesPerSecond = 0;
  // The last moving reading was at 3 s; the fifth second without movement finds it.
  const auto found = run(rules, r, 6);
  EXPECT_EQ(found[4], std::nullopt);
  EXPECT_EQ(found[5], HealthFinding::micNoAudio);
  // A lower count (the chain started again) is movement.
  r.capture->frames = 10;
  r.framesPerSecond = 0;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
}

TEST(HealthRules, WithTheGateClosedNothingIsFoundAndTheCountersStartAfresh) {
  HealthRules rules;
  Readings r;
  r.framesPerSecond = 0;
  r.transmitting = false;
  r.mic.muted = true;
  EXPECT_EQ(run(rules, r, 10), (std::vector<std::optional<HealthFinding>>(10)));
  r.mic.muted = false;
  r.transmitting = true;
  // The gate opens: five more seconds before frames that stand still count.
  const auto found = run(rules, r, 6);
  EXPECT_EQ(found[4], std::nullopt);
  EXPECT_EQ(found[5], HealthFinding::micNoAudio);
  r.withMic = false;
  r.capture.reset();
  HealthSample none = r.next();
  none.noMicrophones = true;
  EXPECT_EQ(rules.feed(none), std::nullopt);
}

TEST(HealthRules, SilenceCountsOnlyUntilTheMicrophoneWasHeard) {
  // With the chain: 30 s of frames without signal, never heard since arming. The peak meter
  // shows sound, so the chain's count alone decides.
  HealthRules rules;
  Readings r;
  r.capture->frames = 1000;
  std::vector<std::optional<HealthFinding>> found;
  for (int i = 0; i < 31; ++i) {
    r.capture->silentRun = 100 * (i + 1);  // longer than counted since arming
    found.push_back(rules.feed(r.next()));
  }
  EXPECT_EQ(found[29], std::nullopt);
  EXPECT_EQ(found[30], HealthFinding::micSilent);

  // Once the chain heard signal, silence is never a finding, but stopped frames are.
  r.capture->silentRun = 0;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
  EXPECT_TRUE(rules.heard());
  r.capture->silentRun = 5000;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
  r.framesPerSecond = 0;
  const auto later = run(rules, r, 6);
  EXPECT_EQ(later[5], HealthFinding::micNoAudio);

  // Re-armed for a new device, the microphone must be heard again.
  rules.rearm(true);
  EXPECT_FALSE(rules.heard());
}

TEST(HealthRules, WithoutAChainThePeakAloneDecides) {
  HealthRules rules;
  Readings r;
  r.capture.reset();
  r.mic.peak = 0;
  const auto found = run(rules, r, 31);
  EXPECT_EQ(found[29], std::nullopt);
  EXPECT_EQ(found[30], HealthFinding::micSilent);
  EXPECT_EQ(std::count(found.begin(), found.end(), HealthFinding::micNoAudio), 0);
  // Any positive peak marks it heard for good (until re-armed).
  r.mic.peak = 0.001;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
  r.mic.peak = 0;
  EXPECT_EQ(run(rules, r, 40), (std::vector<std::optional<HealthFinding>>(40)));
}

TEST(HealthRules, ADeniedConsentTurnsNoAudioAndSilenceIntoBlocked) {
  for (const bool stopped : {true, false}) {
    HealthRules rules;
    Readings r{.consent = native::Consent{.desktopApps = "Deny"}};
    r.capture.reset();
    if (stopped) {
      r.capture = CaptureCounters{.frames = 7};
      r.framesPerSecond = 0;
    }
    r.mic.peak = 0;
    const auto found = run(rules, r, 31);
    EXPECT_EQ(found.back(), HealthFinding::micBlocked) << stopped;
  }
}

TEST(HealthRules, ASpeakerIsJudgedAtArmingOnly) {
  HealthRules rules;
  Readings r;
  r.speaker.muted = true;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::speakerMuted);
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::speakerMuted);
  // An unreadable speaker keeps what was judged.
  r.withSpeaker = false;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::speakerMuted);
  r.withSpeaker = true;
  r.speaker.muted = false;
  EXPECT_EQ(rules.feed(r.next()), std::nullopt);
  // Muted again later: the user's wish.
  r.speaker.muted = true;
  EXPECT_EQ(run(rules, r, 3), (std::vector<std::optional<HealthFinding>>(3)));
  // A new playback device is judged afresh; the microphone finding wins over it.
  rules.rearm(false, true);
  r.speaker.muted = false;
  r.speaker.volume = 0.01;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::speakerVolumeZero);
  r.mic.muted = true;
  EXPECT_EQ(rules.feed(r.next()), HealthFinding::micMuted);
}

TEST(GameGoneRule, TheFifthQualifyingReadingWithinAMinute) {
  const auto mixer = [](double mixDb, double ownPeakDb = -120) {
    return std::vector<native::MixerEndpoint>{
        endpoint("spk", mixDb, {session(7, "Orvel", ownPeakDb), session(42, "Game.exe", -20)})};
  };
  GameGoneRule rule(7, "game.exe");
  EXPECT_EQ(rule.game(), "game.exe");
  std::vector<bool> answers;
  for (int i = 0; i < 5; ++i)
    answers.push_back(rule.feed(mixer(-22), "spk", platform::Millis(i * 1000), false));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false, true}));

  GameGoneRule strict(7, "game.exe");
  // Not qualifying: the speaker unread or muted, another device, the mix too low, the app audible.
  EXPECT_FALSE(strict.feed(mixer(-22), "spk", 0s, std::nullopt));
  EXPECT_FALSE(strict.feed(mixer(-22), "spk", 0s, true));
  EXPECT_FALSE(strict.feed(mixer(-22), "other", 0s, false));
  EXPECT_FALSE(strict.feed(mixer(-27), "spk", 0s, false));
  EXPECT_FALSE(strict.feed(mixer(-22, -40), "spk", 0s, false));
  // Another program about as loud as the game hides it.
  auto loud = mixer(-10);
  loud[0].sessions.push_back(session(55, "music.exe", -24));
  EXPECT_FALSE(strict.feed(loud, "spk", 0s, false));
  // Readings older than a minute fall out: four, then a gap, then four more is not enough.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(strict.feed(mixer(-22), "spk", platform::Millis(i * 1000), false));
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(strict.feed(mixer(-22), "spk", platform::Millis(70000 + i * 1000), false));
  EXPECT_TRUE(strict.feed(mixer(-22), "spk", 74s, false));
}

}  // namespace
}  // namespace orvel::voice
