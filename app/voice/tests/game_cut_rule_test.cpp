// The two signatures of a game whose sound the system cuts during a call, read once a second
// from the mixer.

#include "app/voice/game_cut_rule.hpp"

#include <gtest/gtest.h>

#include "app/voice/tests/mixer_builders.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using testing::endpoint;
using testing::session;
using Snapshot = std::vector<native::MixerEndpoint>;

constexpr std::int64_t kOwn = 7;
constexpr std::int64_t kGame = 42;

// S1 evidence: a loud game at full volume, the master full, the mix 40 dB under the game.
Snapshot s1(double gameVolume = 1.0, double masterVolume = 1.0) {
  return {endpoint("spk", -70, {session(kOwn, "Orvel", -120), session(kGame, "game.exe", -30, gameVolume)},
                   masterVolume)};
}

// S2 evidence: the game too quiet for S1, the mix nearly silent, this app's output active and
// silent.
Snapshot s2(double mixDb = -100, double ownDb = -120) {
  return {endpoint("spk", mixDb, {session(kOwn, "Orvel", ownDb), session(kGame, "game.exe", -60)})};
}

struct Fed {
  std::vector<GameCut> firsts;
  GameCutRule rule{[this](const GameCut& cut) { firsts.push_back(cut); }, kOwn};

  // The reading at which a cut came, and the cut; none when none came.
  std::optional<std::pair<int, GameCut>> feed(const Snapshot& snapshot, int seconds, int from = 0,
                                              std::optional<bool> muted = false) {
    for (int i = from; i < from + seconds; ++i) {
      if (auto cut = rule.feed(snapshot, "spk", platform::Millis(i * 1000), muted))
        return std::pair{i, *cut};
    }
    return std::nullopt;
  }
};

TEST(GameCutRule, S1NeedsFiveUnbrokenSecondsAtOneSessionVolume) {
  Fed f;
  const auto cut = f.feed(s1(), 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, 5);
  EXPECT_EQ(cut->second, (GameCut{"game.exe", -30, -70, "S1", {CutSample{0, -70, -30}}, 0}));
  EXPECT_TRUE(f.firsts.empty()) << "without the speaker's state, no S2 sample";
  // Reported once per rule, even when it is cut again.
  EXPECT_FALSE(f.feed(s1(), 20, 10));

  // The user moves the game's volume during the hold: the 5 s start again.
  Fed moved;
  EXPECT_FALSE(moved.feed(s1(1.0), 3));
  EXPECT_FALSE(moved.feed(s1(0.95), 5, 3));
  EXPECT_EQ(moved.feed(s1(0.95), 5, 8)->first, 8);

  // A master volume under 90 % or a reading without the playback device forgets the evidence.
  Fed broken;
  EXPECT_FALSE(broken.feed(s1(), 4));
  EXPECT_FALSE(broken.feed(s1(1.0, 0.8), 1, 4));
  EXPECT_FALSE(broken.feed(s1(), 5, 5));
  EXPECT_FALSE(broken.feed({endpoint("other", -70, {})}, 1, 10));
  EXPECT_FALSE(broken.feed(s1(), 5, 11));
  EXPECT_EQ(broken.feed(s1(), 1, 16)->first, 16);
}

TEST(GameCutRule, S2NeedsFiveSamplesWithinAMinuteAndTheSpeakerKnown) {
  Fed f;
  const auto cut = f.feed(s2(), 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, 4);
  EXPECT_EQ(cut->second.signature, "S2");
  EXPECT_EQ(cut->second.process, "game.exe");
  EXPECT_EQ(cut->second.samples, std::vector<CutSample>(5, CutSample{0, -100, -60}));
  ASSERT_EQ(f.firsts.size(), 1u) << "the first sample of a process is told once";
  EXPECT_EQ(f.firsts[0], (GameCut{"game.exe", -60, -100, "S2", {}, 0}));

  // The speaker unread or muted: only S1 can fire, and this is no S1.
  for (const std::optional<bool> muted : {std::optional<bool>(), std::optional<bool>(true)}) {
    Fed unknown;
    EXPECT_FALSE(unknown.feed(s2(), 30, 0, muted));
    EXPECT_TRUE(unknown.firsts.empty());
  }
  // The app playing its own sound collects nothing.
  Fed playing;
  EXPECT_FALSE(playing.feed(s2(-100, -30), 30));
  // The game heard in the mix drops its samples; samples survive gaps but count 60 s.
  Fed gaps;
  EXPECT_FALSE(gaps.feed(s2(), 4));
  EXPECT_FALSE(gaps.feed(s2(-60), 1, 4));
  EXPECT_FALSE(gaps.feed(s2(), 4, 5));
  EXPECT_FALSE(gaps.feed({endpoint("spk", -100, {session(kOwn, "Orvel", -120)})}, 10, 9));
  EXPECT_EQ(gaps.feed(s2(), 1, 19)->first, 19);
  Fed stale;
  EXPECT_FALSE(stale.feed(s2(), 4));
  EXPECT_FALSE(stale.feed(s2(), 4, 70));
  EXPECT_EQ(stale.feed(s2(), 1, 74)->first, 74);
}

TEST(GameCutRule, WhoIsNeverACandidateAndOneCutPerReading) {
  // System sounds, muted and inactive sessions and this app are never candidates.
  const Snapshot quiet{endpoint("spk", -70,
                                {session(0, "", -20), session(kOwn, "Orvel", -20),
                                 session(43, "muted.exe", -20, 1.0, native::MixerSessionState::active, true),
                                 session(44, "paused.exe", -20, 1.0, native::MixerSessionState::inactive)})};
  Fed none;
  EXPECT_FALSE(none.feed(quiet, 20));

  // Two processes with S1 in the same readings: one cut now, the other at the next reading.
  const Snapshot two{endpoint("spk", -70,
                              {session(kGame, "", -30), session(50, "other.exe", -25), session(kGame, "", -28)})};
  Fed f;
  const auto first = f.feed(two, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 5);
  EXPECT_EQ(first->second.process, "pid 42") << "a session without a name is named by its process id";
  EXPECT_DOUBLE_EQ(first->second.sessionDb, -28) << "the loudest session of the process";
  const auto second = f.feed(two, 1, 6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.process, "other.exe");
  EXPECT_FALSE(f.feed(two, 10, 7));
}

}  // namespace
}  // namespace orvel::voice
