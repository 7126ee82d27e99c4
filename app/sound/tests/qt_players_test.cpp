/*
 * Plays cues and clips through the Qt players and judges them by what comes back: finished tasks,
 * positions, completions and warnings of the "sound" logger. A base fixture holds the temporary
 * folder, the clock and the warnings; the clip fixture adds a WAV file rendered from a cue and
 * records the callbacks. A test either runs a step to its end before the next one or keeps its
 * task pending, to see what a stop or a destruction does to it.
 */
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <filesystem>

#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/sound/cue_player.hpp"
#include "app/sound/qt_audio_file_player.hpp"
#include "app/sound/qt_clip_player.hpp"

namespace orvel::sound {
namespace {

using namespace std::chrono_literals;
using net::testing::waitUntil;

// Runs a step of a player to its end, or throws its failure.
void finish(QCoro::Task<>&& step) {
  // The task goes in as a parameter, which the coroutine frame owns until it ends; a capture would
  // live in the temporary lambda instead.
  net::testing::finish([](QCoro::Task<> task) -> QCoro::Task<bool> {
    co_await std::move(task);
    co_return true;
  }(std::move(step)));
}

class QtPlayers : public ::testing::Test {
 protected:
  QtPlayers() {
    net::testing::app();
    sub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "sound") warnings_.push_back(r.message);
    });
  }
  // The subscriber writes to the warnings through this, so it is removed before the members go.
  ~QtPlayers() override { log::unsubscribeRecords(sub_); }

  std::filesystem::path dataDir() const { return dir_.path().toStdString(); }

  QTemporaryDir dir_;
  platform::QtClock clock_;
  std::vector<std::string> warnings_;
  int sub_ = 0;
};

TEST_F(QtPlayers, CuesPlayOrFailSoftlyWithoutAnOutput) {
  const bool noOutput = QMediaDevices::audioOutputs().isEmpty();
  {
    CuePlayer cues(dataDir(), {}, [this] { return std::make_unique<QtAudioFilePlayer>(clock_); });
    // Six cues: the pool fills and the fifth and sixth stop and reuse players.
    for (const Cue cue :
         {Cue::pttOn, Cue::pttOff, Cue::joined, Cue::message, Cue::pttOn, Cue::disconnected}) {
      cues.play(cue);
    }
    // With an output the condition stays false, so the full 1500 ms pass and a late warning would
    // still be caught; without one the wait ends at the sixth warning.
    waitUntil([&] { return noOutput && warnings_.size() == 6; }, 1500);
    cues.dispose();
  }
  if (noOutput) {
    // All six cues are expected to warn here, including the two stopped so that their players
    // could be reused.
    EXPECT_EQ(warnings_.front(), "cue pttOn failed: PlaybackError");
    EXPECT_EQ(warnings_.size(), 6u);
  } else {
    EXPECT_TRUE(warnings_.empty());
  }
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "sounds" / "disconnected.wav"));
}

TEST_F(QtPlayers, PlayersDestroyedWhileOpeningAFileEndTheirPlay) {
  const auto path = QString::fromStdString(CuePlayer::makeCueFile(dataDir(), Cue::left).string());
  auto clips = std::make_unique<QtClipPlayer>(clock_);
  auto opening = clips->play(path, 100ms);
  auto effect = std::make_unique<QtAudioFilePlayer>(clock_);
  effect->setLowLatency(true);
  auto loading = effect->play(path, 1.0);
  clips.reset();
  effect.reset();
  // The test runs no event loop between the plays and these checks, so a task still pending has to
  // be ended by its player's destructor.
  EXPECT_TRUE(opening.isReady());
  EXPECT_TRUE(loading.isReady());
  // Nothing reaches back into them later.
  waitUntil([] { return false; }, 300);
}

class ClipPlayback : public QtPlayers {
 protected:
  ClipPlayback() {
    path_ = QString::fromStdString(CuePlayer::makeCueFile(dataDir(), Cue::disconnected).string());
    clips_.onPosition = [this](platform::Millis at) { positions_.push_back(at); };
    clips_.onComplete = [this] { ++completions_; };
  }

  QString path_;  // 300 ms
  QtClipPlayer clips_{clock_};
  std::vector<platform::Millis> positions_;
  int completions_ = 0;
};

TEST_F(ClipPlayback, PlaysToTheEndFromAPositionAndReportsWhereItIs) {
  finish(clips_.setVolume(1.0));
  finish(clips_.play(path_, 180ms));
  ASSERT_TRUE(waitUntil([&] { return completions_ == 1; }, 5000));
  ASSERT_FALSE(positions_.empty());
  // The first reports already start at the position, not at the beginning.
  const auto early = std::find_if(positions_.begin(), positions_.end(),
                                  [](platform::Millis at) { return at > 0ms && at < 150ms; });
  // Starting at 180 ms, a report of 0 ms is tolerated, but one of 90 ms would mean that the clip
  // played from its beginning.
  EXPECT_EQ(early, positions_.end());
  EXPECT_GE(positions_.back(), 250ms);

  // Again from the start, paused, moved and resumed.
  positions_.clear();
  finish(clips_.play(path_, 0ms));
  finish(clips_.pause());
  finish(clips_.seek(280ms));
  finish(clips_.resume());
  ASSERT_TRUE(waitUntil([&] { return completions_ == 2; }, 5000));
  // The seek leaves 20 ms of the 300 ms clip, so a last report below 280 ms would mean the seek
  // was lost.
  EXPECT_GE(positions_.back(), 280ms);

  // A stop while the file is still loading: it never starts, and stopping is no completion.
  positions_.clear();
  auto loading = clips_.play(path_, 100ms);
  finish(clips_.stop());
  finish(std::move(loading));
  // From 100 ms the clip would need 200 ms to end, so 600 ms is enough for a wrongly started one
  // to raise the count to 3.
  waitUntil([] { return false; }, 600);
  EXPECT_EQ(completions_, 2);
  EXPECT_TRUE(std::all_of(positions_.begin(), positions_.end(),
                          [](platform::Millis at) { return at == 0ms; }));
}

TEST_F(ClipPlayback, AFileThatCannotBeOpenedFailsThePlay) {
  const auto missing = QString::fromStdString((dataDir() / "missing.wav").string());
  EXPECT_THROW(finish(clips_.play(missing, 0ms)), PlaybackError);
  // The player is still usable.
  finish(clips_.play(path_, 0ms));
  EXPECT_TRUE(waitUntil([&] { return completions_ == 1; }, 5000));
}

}  // namespace
}  // namespace orvel::sound
