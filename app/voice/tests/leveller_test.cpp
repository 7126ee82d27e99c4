// Levelling of friends' voices: the speech gate and learning traces of one track's leveller, the
// sampling of a track's statistics with its skips and pauses, peaks and caps, and the memory.

#include "app/voice/leveller.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvel::voice {
namespace {

constexpr std::int64_t kTick = 250000;  // µs

// Lively speech: levels that never sit still for the steadiness test.
double speech(int i, double around) { return around + ((i % 2) ? -3.0 : 3.0); }

TEST(Leveller, OnlySpeechThatGoesOnIsLearnedAndNeverItsStart) {
  Leveller l;
  for (int i = 0; i < 4; ++i) l.feed(kTick, -70);
  EXPECT_FALSE(l.speaking());
  // The first open reading has no speech before it; the second is learnable; each matures two
  // readings later.
  std::vector<std::int64_t> learned;
  for (int i = 0; i < 5; ++i) {
    l.feed(kTick, speech(i, -27));
    EXPECT_TRUE(l.speaking()) << i;
    learned.push_back(l.learned());
  }
  EXPECT_EQ(learned, (std::vector<std::int64_t>{0, 0, 0, kTick, 2 * kTick}));
  // Speech ends: what was still maturing is never learned.
  l.feed(kTick, -70);
  l.feed(kTick, -70);
  l.feed(kTick, -70);
  EXPECT_FALSE(l.speaking());
  EXPECT_EQ(l.learned(), 2 * kTick);
  EXPECT_GT(l.gain(), 0);
}

TEST(Leveller, ASteadyToneBecomesTheNoiseFloor) {
  Leveller l;
  for (int i = 0; i < 4; ++i) l.feed(kTick, -70);
  std::vector<bool> speaking;
  for (int i = 0; i < 4; ++i) {
    l.feed(kTick, -30);
    speaking.push_back(l.speaking());
  }
  // After about half a second the tone no longer counts as speech.
  EXPECT_EQ(speaking, (std::vector<bool>{true, true, false, false}));
  EXPECT_DOUBLE_EQ(l.floor(), -30);
  // Odd input is ignored: the leveller does not move.
  l.feed(kTick, std::nan(""));
  l.feed(0, -20);
  l.feed(-5, -20);
  EXPECT_DOUBLE_EQ(l.floor(), -30);
}

TEST(Leveller, TheGainMovesEightThenTwoDecibelsASecondWithinFifteen) {
  Leveller l;
  for (int i = 0; i < 4; ++i) l.feed(kTick, -70);
  // Quiet speech far below the target: the first 4 s of learned speech move 2 dB a reading.
  std::vector<double> gains{l.gain()};
  for (int i = 0; i < 40; ++i) {
    l.feed(kTick, speech(i, -35));
    gains.push_back(l.gain());
  }
  for (std::size_t i = 1; i < gains.size(); ++i) EXPECT_LE(gains[i] - gains[i - 1], 2.0 + 1e-9) << i;
  EXPECT_DOUBLE_EQ(gains.back(), 15.0) << "the target is clamped to ±15 dB";

  // After 4 s learned, loud speech pulls the gain down at most 0.5 dB a reading.
  ASSERT_GE(l.learned(), 4000000);
  double before = l.gain();
  for (int i = 0; i < 8; ++i) {
    l.feed(kTick, speech(i, -6));
    EXPECT_GE(l.gain(), before - 0.5 - 1e-9);
    before = l.gain();
  }
  EXPECT_LT(l.gain(), 15.0);
  // Utterances with pauses between them: the gain stops at -15 dB.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 6; ++i) l.feed(kTick, speech(i, 0));
    l.pause(kTick);
  }
  EXPECT_DOUBLE_EQ(l.gain(), -15.0);

  // A pause closes the gate and drops what matures in it, and keeps the gain.
  l.pause(3 * kTick);
  EXPECT_FALSE(l.speaking());
  EXPECT_DOUBLE_EQ(l.gain(), -15.0);
  EXPECT_LE(l.floor(), -54.0);
  EXPECT_DOUBLE_EQ(Leveller(std::nan("")).gain(), 0.0);
  EXPECT_DOUBLE_EQ(Leveller(40).gain(), 15.0);
}

TEST(Leveller, FunctionsOfLevels) {
  EXPECT_DOUBLE_EQ(dbToGain(20), 10.0);
  EXPECT_DOUBLE_EQ(*levelFromStats(-30, 1.0), -38.0);
  EXPECT_NEAR(*levelFromStats(-30, 0.5), -31.979, 0.001);
  EXPECT_FALSE(levelFromStats(-30, 0));
  EXPECT_FALSE(levelFromStats(-INFINITY, 1));
  EXPECT_DOUBLE_EQ(peakBeforeVolume(-10, 1.0), -10);
  EXPECT_NEAR(peakBeforeVolume(-10, 0.5), -3.979, 0.001);
  // A full-scale peak at a boosted volume may have been clipped: at least 6 dB of headroom.
  EXPECT_NEAR(peakBeforeVolume(0, 2.0), -0.0206, 0.001);
  EXPECT_NEAR(peakBeforeVolume(0, 4.0), -6.0412, 0.001);
  EXPECT_NEAR(peakBeforeVolume(-0.6, 4.0), -12.6412, 0.001);
}

TEST(FriendLevels, PeaksCapTheGainsServed) {
  FriendLevels levels;
  levels.seed({{1, settings::LevelMemory{10, -3.0}},
               {2, settings::LevelMemory{15, -20.0}},
               {3, settings::LevelMemory{20, std::nullopt}}});
  EXPECT_DOUBLE_EQ(levels.appliedGainOf(1, 1.0), 2.0);
  EXPECT_DOUBLE_EQ(levels.appliedGainOf(2, 1.0), 15.0) << "a cap of 19 dB lets any learned gain pass";
  EXPECT_DOUBLE_EQ(levels.gainOf(3), 15.0) << "remembered gains are clamped to ±15 dB";
  EXPECT_DOUBLE_EQ(levels.appliedGainOf(3, 1.0), 15.0) << "no peak, no cap";
  EXPECT_DOUBLE_EQ(levels.cappedGain(3, 4, 1.0), 0.0) << "without a peak a reported gain only softens";
  EXPECT_DOUBLE_EQ(levels.cappedGain(3, -4, 1.0), -4.0);
  EXPECT_DOUBLE_EQ(levels.cappedGain(1, 4, 1.0), 2.0);
  EXPECT_DOUBLE_EQ(levels.cappedGain(1, 1, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(levels.gainOf(9), 0.0);
  EXPECT_FALSE(levels.peakOf(9));
}

// A track sampled every 250 ms: D and E grow as a friend speaking at `powerDb` would.
struct Track {
  FriendLevels& levels;
  std::string key = "u1/TR_a";
  std::int64_t user = 1;
  double d = 10.0;
  double e = 0.0;
  double volume = 1.0;

  std::optional<double> step(double powerDb, double seconds = 0.25, std::optional<double> level = std::nullopt) {
    d += seconds;
    e += std::pow(10.0, powerDb / 10.0) * seconds;
    return levels.sample(key, user, level, [this] { return volume; }, d, e);
  }
};

TEST(FriendLevels, SamplesTakeABaselineSkipAfterChangesAndPauseOnGaps) {
  FriendLevels levels;
  Track t{levels};
  // Subscribed at 1.0: the next two samples only take baselines.
  levels.played(t.key, t.user, true, 1.0);
  EXPECT_FALSE(t.step(-20));
  EXPECT_FALSE(t.step(-20));
  EXPECT_TRUE(levels.memory().empty()) << "nothing fed yet";
  EXPECT_FALSE(t.step(-20));
  ASSERT_TRUE(levels.peakOf(1));
  EXPECT_NEAR(*levels.peakOf(1), -20, 1e-9);
  EXPECT_EQ(levels.memory().size(), 1u);

  // A volume change under 0.1 dB is not applied; one under 1 dB is, without a skip.
  t.volume = 1.005;
  EXPECT_FALSE(t.step(-20));
  t.volume = 1.05;
  EXPECT_EQ(t.step(-20), 1.05);
  t.volume = 2.0;
  EXPECT_EQ(t.step(-10), 2.0) << "a change of 1 dB or more";
  const double peak = *levels.peakOf(1);
  // The next two samples are skipped: nothing fed, no peak noted.
  EXPECT_FALSE(t.step(-5));
  EXPECT_FALSE(t.step(-5));
  EXPECT_DOUBLE_EQ(*levels.peakOf(1), peak);
  // Fed again: -2 dB received at twice the volume held as about -8 dB before it.
  EXPECT_FALSE(t.step(-2));
  EXPECT_NEAR(*levels.peakOf(1), -8.02, 0.01);

  // A jump of more than half a second in the duration pauses instead of feeding.
  const auto before = levels.peakOf(1);
  EXPECT_FALSE(t.step(-1, 0.8));
  EXPECT_EQ(levels.peakOf(1), before);

  // No new energy reads as -120 dB: fed, but far below any gate; a played volume of 0 feeds
  // nothing.
  EXPECT_FALSE(t.step(-300));
  t.volume = 0;
  EXPECT_EQ(t.step(-20), 0.0);
  EXPECT_FALSE(t.step(-20));
  EXPECT_FALSE(t.step(-20));
  const auto memory = levels.memory();
  EXPECT_FALSE(t.step(-3));
  EXPECT_EQ(levels.memory(), memory);
}

TEST(FriendLevels, TrackersFollowTheirFriendAndSeedingKeepsWhatWasLearned) {
  FriendLevels levels;
  Track t{levels};
  levels.played(t.key, t.user, true, 1.0);
  for (int i = 0; i < 8; ++i) t.step(-70);
  for (int i = 0; i < 30; ++i) t.step(speech(i, -30));
  const double learned = levels.gainOf(1);
  EXPECT_GT(learned, 5.0);
  levels.seed({{1, settings::LevelMemory{-10, -6.0}}, {2, settings::LevelMemory{4, std::nullopt}}});
  EXPECT_DOUBLE_EQ(levels.gainOf(1), learned) << "learned in this transport: kept";
  EXPECT_DOUBLE_EQ(levels.gainOf(2), 4);

  // A friend back on a new track starts from the gain learned so far; a key taken over by
  // another friend starts afresh; keep() forgets the rest.
  levels.keep({});
  EXPECT_FALSE(levels.tracks(t.key));
  Track again{levels, "u1/TR_b"};
  levels.played(again.key, again.user, true, 1.0);
  EXPECT_TRUE(levels.tracks(again.key));
  EXPECT_DOUBLE_EQ(levels.gainOf(1), learned);
  const auto memory = levels.memory();
  EXPECT_DOUBLE_EQ(memory.at(1).gainDb, learned);
  ASSERT_TRUE(memory.at(1).peakDbfs);
  EXPECT_FALSE(memory.at(2).peakDbfs);
}

}  // namespace
}  // namespace orvel::voice
