// A received track's playout on a simulated clock: the network side pushes 10 ms packets as a
// sender with its own sound card would, the sound thread pulls 10 ms at a time.

#include "app/voice/track_playout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "app/voice/tests/counting_allocator.hpp"

namespace orvel::voice {
namespace {

constexpr std::size_t kFrame = TrackPlayout::kFrame;

// A sender's sound: a 220 Hz tone, optionally in talk spurts, cut into 10 ms packets.
class Sender {
 public:
  explicit Sender(double amplitude = 0.3, std::size_t spurt = 0, std::size_t pause = 0)
      : amplitude_(amplitude), spurt_(spurt), pause_(pause) {}
  std::vector<std::int16_t> packet() {
    std::vector<std::int16_t> out(kFrame * 2);
    for (std::size_t i = 0; i < kFrame; ++i, ++n_) {
      double v = amplitude_ * std::sin(2 * M_PI * 220.0 * double(n_) / 48000.0);
      if (spurt_ && (n_ / 48) % (spurt_ + pause_) >= spurt_) v = 0;  // spurt and pause in ms
      const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
      out[2 * i] = s;
      out[2 * i + 1] = s;
    }
    return out;
  }

 private:
  double amplitude_;
  std::size_t spurt_;
  std::size_t pause_;
  std::uint64_t n_ = 0;
};

// The largest step between neighbouring samples of the left channel.
float largestStep(const std::vector<float>& left) {
  float step = 0;
  for (std::size_t i = 1; i < left.size(); ++i) step = std::max(step, std::fabs(left[i] - left[i - 1]));
  return step;
}

// The longest run of exact zeros in the left channel between two sounding samples.
std::size_t longestZeroGap(const std::vector<float>& played) {
  std::size_t best = 0;
  std::size_t run = 0;
  bool sounded = false;
  for (std::size_t i = 0; i < played.size(); ++i) {
    if (played[i] == 0.0f) {
      ++run;
    } else {
      if (sounded) best = std::max(best, run);
      sounded = true;
      run = 0;
    }
  }
  return best;
}

TEST(TrackPlayout, QueueStaysNearItsTargetWhateverTheClocksDrift) {
  for (const double drift : {0.005, -0.005, 0.0}) {
    SCOPED_TRACE("sender's clock off by " + std::to_string(drift));
    TrackPlayout playout;
    Sender sender;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> late(0, 15);  // ms on the way, in order
    std::deque<std::pair<double, std::vector<std::int16_t>>> onTheWay;
    std::vector<float> out(kFrame * 2);
    double made = 0;  // ms of sound the sender's card made
    std::uint64_t underruns = 0;
    const int pulls = 90 * 100;
    for (int t = 0; t < pulls; ++t) {
      const double now = t * 10.0;
      // The sender's card runs (1 + drift) times as fast as ours.
      while (made <= now * (1 + drift)) {
        const double due = std::max(onTheWay.empty() ? 0.0 : onTheWay.back().first,
                                    made / (1 + drift) + late(random));
        onTheWay.emplace_back(due, sender.packet());
        made += 10;
      }
      while (!onTheWay.empty() && onTheWay.front().first <= now) {
        playout.push(onTheWay.front().second);
        onTheWay.pop_front();
      }
      playout.pull(out);
      if (t == 30 * 100) {
        playout.newWindow();  // settled after half a minute
        underruns = playout.figures().underruns;
      }
    }
    const auto f = playout.figures();
    EXPECT_EQ(f.underruns, underruns);
    EXPECT_GE(f.offMinMs, -10);
    EXPECT_LE(f.offMaxMs, 10);
    EXPECT_NEAR(f.ratio, 1 + drift, 0.002);
    EXPECT_EQ(f.cutMs, 0);
    EXPECT_EQ(f.skippedMs, 0);
    EXPECT_EQ(f.overflowMs, 0);
  }
}

// Plays what is pushed and pulled in `steps`: each step pushes that many 10 ms packets (or none)
// and then pulls 10 ms. Answers the left channel of what was played, pulls that found the track
// quiet left out.
struct Played {
  std::vector<float> left;
  std::size_t quietPulls = 0;
};
Played play(TrackPlayout& playout, Sender& sender, const std::vector<int>& steps) {
  Played played;
  std::vector<float> out(kFrame * 2);
  for (const int packets : steps) {
    for (int p = 0; p < packets; ++p) playout.push(sender.packet());
    if (!playout.pull(out)) {
      ++played.quietPulls;
      continue;
    }
    for (std::size_t i = 0; i < kFrame; ++i) played.left.push_back(out[2 * i]);
  }
  return played;
}
std::vector<int> steady(int pulls) { return std::vector<int>(static_cast<std::size_t>(pulls), 1); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<int> none(int pulls) { return std::vector<int>(static_cast<std::size_t>(pulls), 0); }

double rms(const std::vector<float>& s, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}

// A tone's steps between samples stay below this; a click (a jump to nothing and back) is far
// over it.
constexpr float kToneStep = 0.3f * 2 * M_PI * 220 / 48000 * 1.5;

TEST(TrackPlayout, AGapIsFilledWithTheLastPitchPeriodAndTheSoundAfterIsBlendedIn) {
  struct Case {
    const char* what;
    int missing;          // packets that never come
    bool late;            // they come, all at once, after the gap
  };
  const Case cases[] = {
      {"four packets lost", 4, false},
      {"six packets lost", 6, false},
      {"a 50 ms stall, then a burst", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackPlayout playout;
    Sender sender;
    auto steps = steady(100);
    steps.insert(steps.end(), static_cast<std::size_t>(c.missing), 0);
    if (c.late) {
      steps.push_back(c.missing + 1);
    } else {
      // The lost packets' sound never comes: the sender's tone goes on past them.
      for (int i = 0; i < c.missing; ++i) sender.packet();
      steps.push_back(1);
    }
    steps = steps + steady(300);
    const auto played = play(playout, sender, steps);
    const auto f = playout.figures();
    EXPECT_EQ(played.quietPulls, 1u);  // the start gathers up to the target
    // What the queue held takes the first packet's loss; the rest is filled in.
    EXPECT_GE(f.totals.concealedSamples, (c.missing - 2) * 480.0);
    EXPECT_LE(f.totals.concealedSamples, c.missing * 480.0);
    EXPECT_EQ(f.underruns, 1u);
    // No step anywhere larger than the tone's own (blends of two phases stay near it).
    EXPECT_LT(largestStep(played.left), kToneStep * 3) << "a click";
    EXPECT_LT(longestZeroGap(played.left), 48u);
    // The filled-in sound is a fading tone, not a hole.
    for (std::size_t at = 2400; at + 480 <= played.left.size(); at += 480)
      ASSERT_GT(rms(played.left, at, 480), 0.3 / std::sqrt(2.0) * 0.25) << "a hole at " << at;
  }
}

TEST(TrackPlayout, ASenderThatStopsFadesOutAndOneThatStartsFadesIn) {
  TrackPlayout playout;
  Sender sender(0.5);
  auto played = play(playout, sender, steady(50));
  const double target = playout.figures().targetMs;
  const auto rest = play(playout, sender, none(20) + steady(50) + none(20));
  played.left.insert(played.left.end(), rest.left.begin(), rest.left.end());
  played.quietPulls += rest.quietPulls;
  const auto f = playout.figures();
  // Each time: the queue drains, 60 ms of fading repeat, then the track is quiet.
  EXPECT_EQ(played.left.size(), 2 * (48 + 2 + 6) * 480u);
  EXPECT_EQ(played.quietPulls, 2 * 2 + 2 * (20 - 2 - 6) + 0u);
  EXPECT_LT(largestStep(played.left), 0.5f * 2 * M_PI * 220 / 48000 * 1.5);
  // It starts from nothing and ends in nothing.
  EXPECT_LT(std::fabs(played.left.front()), 0.02f);
  EXPECT_LT(std::fabs(played.left.back()), 0.001f);
  // The end of a talk spurt is no jitter: the target stays as it was.
  EXPECT_NEAR(f.targetMs, target, 0.5);
}

TEST(TrackPlayout, AQueueFarOverItsTargetSkipsSilenceNeverSpeech) {
  TrackPlayout playout;
  // 300 ms spurts of tone, 300 ms pauses; 200 ms of them arrive at once after a stall.
  Sender sender(0.3, 300, 300);
  auto steps = steady(100) + none(20);
  steps.push_back(21);
  steps = steps + steady(600);
  const auto played = play(playout, sender, steps);
  const auto f = playout.figures();
  EXPECT_GT(f.skippedMs, 0);
  EXPECT_EQ(f.cutMs, 0);
  EXPECT_LT(f.queueMs, f.targetMs + 10);
  EXPECT_LT(largestStep(played.left), kToneStep * 3) << "a click";
}

TEST(TrackPlayout, PushingAndPullingAllocateNothing) {
  TrackPlayout playout;
  Sender sender;
  std::vector<std::vector<std::int16_t>> packets;
  for (int i = 0; i < 600; ++i) packets.push_back(sender.packet());
  std::vector<float> out(kFrame * 2);
  for (int i = 0; i < 100; ++i) {
    playout.push(packets[static_cast<std::size_t>(i)]);
    playout.pull(out);
  }
  testing::AllocationCount count;
  // Steady sound, gaps, a burst, quiet and a new start: every road through a pull.
  for (int i = 100; i < 600; ++i) {
    if (i % 50 < 45) playout.push(packets[static_cast<std::size_t>(i)]);
    if (i % 100 == 0)
      for (int k = 0; k < 10; ++k) playout.push(packets[static_cast<std::size_t>(i - k)]);
    playout.pull(out);
    playout.figures();
  }
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
}  // namespace orvel::voice
