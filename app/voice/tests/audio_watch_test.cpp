// The mixer written into the log during a call: the picture at the start, at the end and when a
// program goes quiet, device and foreground changes, and large level moves.

#include "app/voice/audio_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/log/logging.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/voice/tests/mixer_builders.hpp"

namespace orvel::voice {
namespace {

using namespace std::chrono_literals;
using testing::endpoint;
using testing::session;

// Hand-built mixer snapshots go into the parts of the audio watch, and the exact lines that come
// out are compared. The stateless describers come first, then the two that remember earlier feeds,
// and last the whole loop on a fake clock. There the reader answers with whatever the fixture's
// fields hold at that moment, and log lines are collected for comparison. Most snapshots come from
// playing(), where process 7 stands for the app itself.
constexpr std::int64_t kOwn = 7;

// The session order is fixed: with the game present it sits at index 2, without it that index is
// orvel-stream. The other three levels never vary, so a difference between two results comes from
// gameDb or from the game's session being absent.
MixerSnapshot playing(double gameDb, bool withGame = true) {
  std::vector<native::MixerSession> sessions{session(0, "", -40), session(kOwn, "Orvel", -120)};
  if (withGame) sessions.push_back(session(42, "game.exe", gameDb));
  sessions.push_back(session(43, "orvel-stream", -10));
  return {endpoint("spk", -20, std::move(sessions))};
}

TEST(AudioWatch, TheMixerDescribed) {
  auto snapshot = playing(-12.3);
  snapshot[0].format = "48000 Hz 2 ch";
  // Volumes are printed as rounded whole percents: 0.456 becomes 46%, where cutting off would give
  // 45%.
  snapshot[0].masterVolume = 0.456;
  snapshot[0].sessions[2].muted = true;
  snapshot[0].sessions[2].volume = 0.5;
  snapshot[0].sessions[2].state = native::MixerSessionState::inactive;
  snapshot.push_back(endpoint("hdmi", -120, {}));
  snapshot[1].consoleDefault = false;
  EXPECT_EQ(describeMixer(snapshot, kOwn),
            (std::vector<std::string>{
                "Speakers [console-default comm-default] 48000 Hz 2 ch master 46% mix -20.0 dB: system#0 active "
                "-40.0 dB vol 100%; Orvel#7 (me) active -120.0 dB vol 100%; game.exe#42 inactive -12.3 dB vol 50% "
                "muted; orvel-stream#43 active -10.0 dB vol 100%",
                "hdmi [comm-default] master 100% mix -120.0 dB: no sessions"}));
  // An unreadable peak is shown as NaN instead of passing for silence. The other two follow
  // 20*log10(peak): 0.000001 gives -120 and 1.0 gives 0.
  EXPECT_EQ(peakDb(std::nan("")), "NaN");
  EXPECT_EQ(peakDb(0.000001), "-120.0");
  EXPECT_EQ(peakDb(1.0), "0.0");
}

TEST(AudioWatch, DeviceChanges) {
  MixerSnapshot before{endpoint("spk", -20, {}), endpoint("hdmi", -20, {})};
  before[0].format = "48000 Hz";
  before[1].consoleDefault = false;
  before[1].communicationsDefault = false;
  MixerSnapshot after{endpoint("spk", -20, {}), endpoint("usb", -20, {})};
  after[0].format = "44100 Hz";
  after[0].consoleDefault = false;
  after[1].communicationsDefault = false;
  // Speakers starts with both defaults and hdmi with neither. Afterwards usb has the console
  // default while Speakers keeps the communications one, so a single default line is due. The
  // order is part of the expectation: format, default, arrivals, then departures.
  EXPECT_EQ(describeDeviceChanges(before, after),
            (std::vector<std::string>{"device change: Speakers format 48000 Hz -> 44100 Hz",
                                      "device change: default playback device Speakers -> usb",
                                      "device change: usb appeared", "device change: hdmi gone"}));
  EXPECT_TRUE(describeDeviceChanges(after, after).empty());
}

TEST(AudioWatch, AProgramThatPlayedThreeSecondsAndStopsGivesOneEvent) {
  AudioWatch watch(kOwn);
  // The watch takes its time as an argument and reads no clock, so a test can skip seconds freely.
  const auto feed = [&](const MixerSnapshot& s, int second) {
    return watch.feed(s, platform::Millis(second * 1000));
  };
  // Two seconds of play are not enough.
  feed(playing(-10), 0);
  feed(playing(-10), 1);
  for (int s = 2; s < 8; ++s) EXPECT_TRUE(feed(playing(-120), s).empty());

  for (int s = 10; s < 13; ++s) feed(playing(-10), s);
  EXPECT_TRUE(feed(playing(-120), 13).empty());
  EXPECT_TRUE(feed(playing(-120), 14).empty());
  // Durations run from first to last sample of a stretch, not by counting samples. Loud at 10, 11
  // and 12 is 2 s of playing; silent at 13, 14 and 15 is 2 s of silence, so the third silent
  // sample brings the event.
  const auto events = feed(playing(-120), 15);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text(), "game.exe#42 on Speakers went quiet after playing 2 s, silent 2 s");
  EXPECT_TRUE(feed(playing(-120), 16).empty()) << "once until it plays again";

  // A program whose session goes away counts as quiet each second, then is forgotten.
  for (int s = 20; s < 23; ++s) feed(playing(-10), s);
  // Here the session is missing instead of silent, yet the count is the same: absent at 23, 24 and
  // 25 gives the event at 25.
  EXPECT_TRUE(feed(playing(-10, false), 23).empty());
  EXPECT_TRUE(feed(playing(-10, false), 24).empty());
  EXPECT_EQ(feed(playing(-10, false), 25).size(), 1u);
  EXPECT_EQ(watch.tracked(), 1u);
  // The last loud sample was at 22. The game is still remembered at 52, 30 s later, and dropped
  // one second after that. orvel-stream plays at -10 dB throughout, so a final count of 0 also
  // shows that it was left out.
  for (int s = 26; s < 53; ++s) feed(playing(-10, false), s);
  EXPECT_EQ(watch.tracked(), 1u);
  feed(playing(-10, false), 53);
  EXPECT_EQ(watch.tracked(), 0u) << "the system sounds and the app's own programs are never tracked";
}

TEST(AudioWatch, LevelTrailListsEveryTenthSecondAndLargeMovesBetween) {
  LevelTrail trail(kOwn);
  // The trail gets no time and counts its feeds: nine stay silent and the tenth gives the full
  // list, which also sets the reference levels for the moves below.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(trail.feed(playing(-20)).empty()) << "nothing remembered yet";
  EXPECT_EQ(trail.feed(playing(-20)),
            (std::vector<std::string>{"levels Speakers mix -20.0 dB: system#0 -40.0 dB; Orvel#7 (me) -120.0 dB; "
                                      "game.exe#42 -20.0 dB; orvel-stream#43 -10.0 dB"}));
  EXPECT_TRUE(trail.feed(playing(-25)).empty()) << "5 dB is no news";
  // The move is measured from the last logged level, not from the previous feed. From -20 it is 10
  // dB; from the unlogged -25 it would be 5 dB and stay silent, so a slow slide would never show.
  EXPECT_EQ(trail.feed(playing(-30)), std::vector<std::string>{"level game.exe#42 on Speakers: -20.0 -> -30.0 dB"});
  EXPECT_EQ(trail.feed(playing(-30, false)),
            std::vector<std::string>{"level game.exe#42 on Speakers: -30.0 -> -120.0 dB"});
  auto gone = playing(-30, false);
  // Renaming the endpoint makes all sessions on spk vanish. Two of them drop to -120; game.exe and
  // Orvel were already logged there, so they give no line. The same sessions under "other" have no
  // earlier level and give none either.
  gone[0].id = "other";
  // Neither the endpoint nor the session is there: the names are remembered.
  EXPECT_EQ(trail.feed(gone), (std::vector<std::string>{"level system#0 on spk: -40.0 -> -120.0 dB",
                                                        "level orvel-stream#43 on spk: -10.0 -> -120.0 dB"}));
}

class AudioWatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures this, so the subscription has to end before the fixture does. Level
    // and message are joined into one string so that a single comparison checks both.
    logs_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "audio.watch")
        lines_.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
    // Repeated read failures are logged at FINE; without the lower threshold they would not reach
    // lines_.
    log::Logger("audio.watch").setLevel(base::LogLevel::debug);
  }
  void TearDown() override {
    // The loop's callbacks use mixer_, handed_ and lines_, which are declared after loop_ and so
    // would be destroyed before it. Resetting it here, with the subscription still in place,
    // avoids that.
    loop_.reset();
    log::unsubscribeRecords(logs_);
    log::Logger("audio.watch").setLevel(std::nullopt);
  }
  void make() {
    // Both lambdas read the fixture's fields when called, so a test changes the next read by
    // assigning to them. Neither awaits anything, so a read is finished within the advance() that
    // triggers it.
    loop_ = std::make_unique<AudioWatchLoop>(
        kOwn,
        MixerReader{.snapshot = [this]() -> QCoro::Task<MixerSnapshot> {
                      if (fails_) throw std::runtime_error("no mixer");
                      // A copy: QCoro moves from an lvalue handed to co_return.
                      co_return MixerSnapshot(mixer_);
                    },
                    .foreground = [this]() -> QCoro::Task<std::string> { co_return std::string(foreground_); }},
        clock_);
    loop_->onMixer = [this](const MixerSnapshot& s) { handed_.push_back(s); };
  }
  // Empties the list as it returns it, so each check sees just the lines since the previous
  // take().
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

  platform::FakeClock clock_;
  std::unique_ptr<AudioWatchLoop> loop_;
  MixerSnapshot mixer_ = playing(-10);
  std::string foreground_ = "game.exe";
  bool fails_ = false;
  std::vector<MixerSnapshot> handed_;
  std::vector<std::string> lines_;
  int logs_ = 0;
};

TEST_F(AudioWatchLoopTest, BaselineEachSecondQuietPictureAndTheLastOne) {
  make();
  loop_->start();
  EXPECT_TRUE(loop_->running());
  const auto mixerLines = describeMixer(mixer_, kOwn);
  EXPECT_EQ(take(), (std::vector<std::string>{"INFO foreground: game.exe", "INFO mixer (baseline):",
                                              "INFO   " + mixerLines[0]}));
  clock_.advance(2s);
  // start() reads at once, so the reads fall at 0, 1 and 2 s.
  EXPECT_EQ(handed_.size(), 3u) << "every snapshot goes to the health watch";
  // The default device switches: logged at the next second; the program in front changes too.
  mixer_[0].consoleDefault = false;
  foreground_ = "";
  clock_.advance(1s);
  EXPECT_EQ(take(), (std::vector<std::string>{"INFO device change: default playback device Speakers -> none",
                                              "INFO foreground: (unreadable)"}));
  // The game goes quiet: a warning and the whole picture.
  mixer_ = playing(-120);
  clock_.advance(3s);
  const auto quiet = take();
  ASSERT_GE(quiet.size(), 3u);
  // Loud reads at 0 to 3 s make 3 s of playing; silent ones at 4 to 6 s make 2 s of silence.
  EXPECT_EQ(quiet[quiet.size() - 3], "WARNING game.exe#42 on Speakers went quiet after playing 3 s, silent 2 s");
  EXPECT_EQ(quiet[quiet.size() - 2], "INFO mixer (quiet):");
  loop_->stop();
  EXPECT_FALSE(loop_->running());
  EXPECT_EQ(take().front(), "INFO mixer (last):");
  clock_.advance(5s);
  EXPECT_TRUE(take().empty());
}

TEST_F(AudioWatchLoopTest, AMixerThatCannotBeReadIsLoggedOnceLoudly) {
  fails_ = true;
  make();
  loop_->start();
  clock_.advance(2s);
  loop_->stop();
  // Four lines for three timed reads, at 0, 1 and 2 s: stop() reads once more for its closing
  // picture, and that read fails as well.
  EXPECT_EQ(take(), (std::vector<std::string>{"INFO mixer not read: runtime_error", "FINE mixer not read: runtime_error",
                                              "FINE mixer not read: runtime_error",
                                              "FINE mixer not read: runtime_error"}));
  EXPECT_TRUE(handed_.empty());
}

// Start-up's watch is this process's and reads through the native library; without the library
// every read fails, said once at INFO.
TEST_F(AudioWatchLoopTest, StartUpsWatchIsThisProcessOverTheNativeReads) {
  auto devices = std::make_shared<native::DefaultDevices>(
      platform::Capabilities::current(), std::make_shared<native::NoPttHook>(), clock_);
  const auto loop = audioWatchOver(devices, clock_);
  EXPECT_EQ(loop->ownPid(), static_cast<std::int64_t>(::getpid()));
  int handed = 0;
  loop->onMixer = [&](const MixerSnapshot&) { ++handed; };
  loop->start();
  clock_.advance(2s);
  loop->stop();
  const auto lines = take();
  ASSERT_EQ(lines.size(), 4u);
  // Just the prefix is compared, as the reason after it comes from the native layer.
  EXPECT_TRUE(lines[0].starts_with("INFO mixer not read: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("FINE mixer not read: ")) << lines[1];
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace orvel::voice
