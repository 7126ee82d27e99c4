// The codec choice, and the probe loader over the fake helper: at most two attempts, the second
// on joining voice or after 30 s.

#include "app/stream/probe_loader.hpp"

#include <gtest/gtest.h>

#include "app/stream/tests/stream_test_support.hpp"

namespace orvel::stream {
namespace {

using proto::VideoCodec;
using testing::FakeHelper;
using testing::LogTap;
using testing::waitFor;

// Checks the codec choice as a plain function, then the loader that asks a helper what can be
// encoded and decoded. start() makes the first attempt and hands its result to a callback, empty
// on failure. A failure leaves a 30 s timer, which voiceJoined() may get ahead of, and the second
// attempt is the last. The helper answers in real time while the limits run on the fake clock, so
// the tests mix waiting with clock steps.
TEST(ChooseCodec, Av1OnlyWhenTheEncoderHasItAndEveryViewerDecodesIt) {
  const std::vector<VideoCodec> both{VideoCodec::h264, VideoCodec::av1};
  const std::vector<VideoCodec> h264{VideoCodec::h264};
  // With no viewers the rule about every viewer holds by itself, so the encoder alone decides.
  EXPECT_EQ(chooseCodec(both, {}), VideoCodec::av1);
  EXPECT_EQ(chooseCodec(both, {both, h264}), VideoCodec::h264);
  EXPECT_EQ(chooseCodec(h264, {}), VideoCodec::h264);
  EXPECT_EQ(chooseCodec(h264, {both}), VideoCodec::h264);
  // One viewer with an empty list, which is not the same as no viewers at all.
  EXPECT_EQ(chooseCodec(both, {{}}), VideoCodec::h264) << "an unknown list forces H.264";
  EXPECT_EQ(chooseCodec(both, {both, both}), VideoCodec::av1);
}

struct Loader {
  explicit Loader(const std::string& mode, std::map<std::string, std::string> env = {})
      : helper(mode, std::move(env)) {
    loader = std::make_shared<ProbeLoader>(
        helper.launcher(clock), clock,
        [this](const std::optional<proto::Probe>& p) { results.push_back(p); });
  }
  // The members are destroyed in reverse order: the loader goes first, while the clock, the helper
  // and the results it uses still exist.
  platform::FakeClock clock;
  FakeHelper helper;
  std::vector<std::optional<proto::Probe>> results;
  std::shared_ptr<ProbeLoader> loader;
};

TEST(ProbeLoader, AFirstSuccessIsHandedOnOnceAndNothingIsAskedAgain) {
  LogTap log;
  Loader l("normal", {{"ORVEL_FAKE_PROBE",
                       R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true})"}});
  orvel::testing::run(l.loader->start());
  ASSERT_EQ(l.results.size(), 1u);
  ASSERT_TRUE(l.results[0]);
  EXPECT_EQ(l.results[0]->encoders, (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::av1}));
  EXPECT_TRUE(l.results[0]->x264);
  EXPECT_EQ(log.count("INFO stream.probe: stream probe: encoders (h264, av1), decoders (h264)"), 1);
  l.loader->voiceJoined();
  l.clock.advance(platform::Millis(60000));
  EXPECT_EQ(l.loader->attempts(), 1);
  // A success leaves no retry timer behind; the count of attempts alone would not show one.
  EXPECT_EQ(l.clock.pendingTimers(), 0u);
}

TEST(ProbeLoader, AFailureIsAskedAgainOnJoiningVoiceAndTheRetryTimerGoes) {
  LogTap log;
  Loader l("bad");
  orvel::testing::run(l.loader->start());
  ASSERT_EQ(l.results.size(), 1u);
  EXPECT_FALSE(l.results[0]);
  EXPECT_TRUE(log.hasPart("WARNING stream.probe: probe output not understood: "));
  EXPECT_EQ(log.count("INFO stream.probe: stream probe failed: no streaming for now"), 1);
  EXPECT_TRUE(
      log.has("INFO stream.probe: stream probe failed; asking again on joining voice or in 30 s"));
  // Only 5 of the 30 s pass, so it is joining voice that brings the second attempt and not the
  // timer.
  l.clock.advance(platform::Millis(5000));
  l.loader->voiceJoined();
  ASSERT_TRUE(waitFor([&] { return l.results.size() == 2; }));
  EXPECT_EQ(l.loader->attempts(), 2);
  EXPECT_EQ(log.count("INFO stream.probe: stream probe failed: no streaming for now"), 2);
  // The second failure is the last: neither voice nor time asks a third time.
  l.loader->voiceJoined();
  // Goes well past the 25 s that were left on the first retry timer, which would fire here had it
  // not been dropped.
  l.clock.advance(platform::Millis(60000));
  testing::settle(50);
  EXPECT_EQ(l.loader->attempts(), 2);
  EXPECT_EQ(l.results.size(), 2u);
}

TEST(ProbeLoader, TheSecondAttemptComesAfterThirtySecondsWithoutVoice) {
  Loader l("exit");
  orvel::testing::run(l.loader->start());
  l.clock.advance(ProbeLoader::kRetryAfter - platform::Millis(1));
  EXPECT_EQ(l.loader->attempts(), 1);
  l.clock.advance(platform::Millis(1));
  // The attempt is counted when it begins, before its helper has answered.
  EXPECT_EQ(l.loader->attempts(), 2);
  ASSERT_TRUE(waitFor([&] { return !l.loader->running(); }));
}

TEST(ProbeLoader, JoiningVoiceWhileTheFirstAttemptRunsDoesNothing) {
  Loader l("silent");
  // Kept as a task and not run to its end, because this helper gives no answer until the clock is
  // moved.
  auto first = l.loader->start();
  EXPECT_TRUE(l.loader->running());
  l.loader->voiceJoined();
  EXPECT_EQ(l.loader->attempts(), 1);
  // Gives the helper real time to come up before the clock jumps to the limit for its first line.
  testing::settle(50);
  l.clock.advance(ProcessHelperLauncher::kFirstLineLimit);
  ASSERT_TRUE(waitFor([&] { return first.isReady(); }));
  EXPECT_EQ(l.results.size(), 1u);
  // The silent helper ignores the end of its input: the close kills it.
  ASSERT_TRUE(waitFor([&] { return l.helper.received("EOF"); }));
  l.clock.advance(platform::Millis(3000));
  testing::settle(50);
}

TEST(ProbeLoader, AStopEndsTheAttemptUnderWayWithoutAResultAndNothingFollows) {
  Loader l("silent");
  auto first = l.loader->start();
  ASSERT_TRUE(l.loader->running());
  // Ends the task without calling the result hook, so no failure is reported and no retry is set
  // up.
  l.loader->stop();
  // Ended at once, not by the 10 s limit.
  ASSERT_TRUE(waitFor([&] { return first.isReady(); }));
  EXPECT_FALSE(l.loader->running());
  EXPECT_TRUE(l.results.empty()) << "a cut-off probe is not a failed one";
  // Its helper still gets the end of input, then the kill.
  ASSERT_TRUE(waitFor([&] { return l.helper.received("EOF"); }));
  l.clock.advance(platform::Millis(3000));
  // Waits until the killed process is really gone, so that it can't reach into a later test.
  ASSERT_TRUE(waitFor([] { return runningHelpers() == 0; }));
  // No second attempt, neither on joining voice nor by time.
  l.loader->voiceJoined();
  l.clock.advance(ProbeLoader::kRetryAfter);
  EXPECT_EQ(l.loader->attempts(), 1);

  Loader never("normal");
  // A stop before the start holds as well: start() then finishes without making an attempt.
  never.loader->stop();
  orvel::testing::run(never.loader->start());
  EXPECT_EQ(never.loader->attempts(), 0);
}

}  // namespace
}  // namespace orvel::stream
