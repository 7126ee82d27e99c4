/*
 * Checks the cue player against fake file players that write down their calls, so that order,
 * volume and reuse can be compared as plain text. The fixture gives the player a temporary data
 * folder, a switchable deafened flag and a factory that numbers the fakes as they are made. It
 * also collects the log records of the "sound" logger, where failed cues show up. The files under
 * "sounds" are real and are read back from disk.
 */
#include "app/sound/cue_player.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log/logging.hpp"
#include "app/sound/note_renderer.hpp"

namespace orvel::sound {
namespace {

namespace fs = std::filesystem;

// Writes what the pool does into one shared list: "<player> <call> [<file> <volume>]".
class RecordingPlayer final : public AudioFilePlayer {
 public:
  // The list and the failure flag are the fixture's, held by reference: a test can turn failure on
  // after the player was made, and both must outlive it.
  RecordingPlayer(int id, std::vector<std::string>& calls, bool& failPlay)
      : id_(id), calls_(calls), failPlay_(failPlay) {}

  QCoro::Task<> play(QString path, double volume) override {
    calls_.push_back(std::to_string(id_) + " play " + fs::path(path.toStdString()).stem().string() +
                     " " + QString::number(volume).toStdString());
    // The call is written down first, so a failing play still shows in the list.
    if (failPlay_) throw PlaybackError("no output");
    co_return;
  }
  void stop() override { calls_.push_back(std::to_string(id_) + " stop"); }
  void dispose() override {
    calls_.push_back(std::to_string(id_) + " dispose");
    // Throws on purpose, to prove that one player's failure does not keep the rest from being
    // disposed.
    throw PlaybackError("already gone");
  }
  void setLowLatency(bool on) override {
    calls_.push_back(std::to_string(id_) + (on ? " low-latency" : " normal"));
  }

 private:
  int id_;
  std::vector<std::string>& calls_;
  bool& failPlay_;
};

class Cues : public ::testing::Test {
 protected:
  Cues() {
    // Keeps "<LEVEL> <message>" for this logger alone, so that other parts' records cannot upset
    // the comparisons.
    sub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "sound")
        logged_.push_back(std::string(log::levelName(r.level)) + " " + r.message);
    });
  }
  ~Cues() override { log::unsubscribeRecords(sub_); }

  fs::path dataDir() const { return fs::path(dir_.path().toStdString()); }
  fs::path fileOf(Cue cue) const {
    return dataDir() / "sounds" / (std::string(cueName(cue)) + ".wav");
  }

  CuePlayer& player() {
    // Made on first use: resetting the pointer gives the next call a fresh cue player over the
    // same folder, which stands for a new run of the app.
    if (!player_) {
      player_ = std::make_unique<CuePlayer>(
          dataDir(), [this] { return deafened_; },
          [this] { return std::make_unique<RecordingPlayer>(made_++, calls_, failPlay_); });
    }
    return *player_;
  }

  // The calls so far, then forgets them.
  std::vector<std::string> take() { return std::exchange(calls_, {}); }

  QTemporaryDir dir_;
  std::vector<std::string> calls_;
  std::vector<std::string> logged_;
  bool deafened_ = false;
  bool failPlay_ = false;
  int made_ = 0;
  int sub_ = 0;
  // Declared last so that it goes first: its fakes refer to the list, the flag and the counter
  // above.
  std::unique_ptr<CuePlayer> player_;
};

using Calls = std::vector<std::string>;

// The pool grows to four and is then reused in turn: cues five and six land on players 0 and 1,
// the next three on 2, 3 and 0. A reused player is stopped before it plays, while a new one is put
// in low-latency mode first.
TEST_F(Cues, FourPlayersThenRoundRobinWithStopBeforePlay) {
  for (const Cue cue : {Cue::joined, Cue::left, Cue::muted, Cue::unmuted}) player().play(cue);
  EXPECT_EQ(take(),
            (Calls{"0 low-latency", "0 play joined 1", "1 low-latency", "1 play left 1",
                   "2 low-latency", "2 play muted 1", "3 low-latency", "3 play unmuted 1"}));
  player().play(Cue::message);
  player().play(Cue::pttOn);
  EXPECT_EQ(take(), (Calls{"0 stop", "0 play message 1", "1 stop", "1 play pttOn 1"}));
  for (int i = 0; i < 3; ++i) player().play(Cue::pttOff);
  EXPECT_EQ(take(), (Calls{"2 stop", "2 play pttOff 1", "3 stop", "3 play pttOff 1", "0 stop",
                           "0 play pttOff 1"}));
  EXPECT_EQ(made_, 4);

  // Disposing goes through every player even when each fails; the next cue makes a new one.
  player().dispose();
  EXPECT_EQ(take(), (Calls{"0 dispose", "1 dispose", "2 dispose", "3 dispose"}));
  player().play(Cue::joined);
  // The factory's counter runs on, so number 4 shows a newly made player and not one of the
  // disposed four.
  EXPECT_EQ(take(), (Calls{"4 low-latency", "4 play joined 1"}));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Cues, VolumeAndDeafenedFilter) {
  struct Case {
    double volume;
    bool deafened;
    Cue cue;
    Calls calls;
  };
  // Zero, negative and NaN volumes play nothing, and 1.5 is brought down to 1. While deafened,
  // message and friendLive stay silent, but the cues about deafening itself and about the
  // connection are still heard.
  const Case cases[] = {
      {0.0, false, Cue::joined, {}},
      {-0.5, false, Cue::deafened, {}},
      {std::nan(""), false, Cue::joined, {}},
      {1.5, false, Cue::joined, {"play joined 1"}},
      {0.25, false, Cue::message, {"play message 0.25"}},
      {1.0, true, Cue::message, {}},
      {1.0, true, Cue::friendLive, {}},
      {1.0, true, Cue::deafened, {"play deafened 1"}},
      {1.0, true, Cue::undeafened, {"play undeafened 1"}},
      {1.0, true, Cue::disconnected, {"play disconnected 1"}},
      {0.5, true, Cue::reconnected, {"play reconnected 0.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(cueName(c.cue)) + " at " + std::to_string(c.volume));
    // Each case starts with a new pool numbered from 0 and without files, so the file check below
    // speaks for this case alone.
    player_.reset();
    made_ = 0;
    fs::remove_all(dataDir() / "sounds");
    deafened_ = c.deafened;
    player().setVolume(c.volume);
    player().play(c.cue);
    Calls plays;
    for (const auto& call : take()) {
      // Drops mode and dispose calls, among them those a player of the case before may have left,
      // then cuts the "0 " off the front.
      if (call.starts_with("0 play ")) plays.push_back(call.substr(2));
    }
    EXPECT_EQ(plays, c.calls);
    // A cue that does not play makes no file either.
    EXPECT_EQ(fs::exists(fileOf(c.cue)), !c.calls.empty());
  }
}

TEST_F(Cues, FilesAreWrittenOnlyWhenTheirBytesDiffer) {
  // Built with the app's own renderer, so this test checks when the file is written and not how
  // the cue sounds.
  const QByteArray expected = wavFile(renderNotes(cueNotes(Cue::pttOn), cueGain(Cue::pttOn)));
  const auto read = [&] {
    QFile file(QString::fromStdString(fileOf(Cue::pttOn).string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  const auto overwrite = [&](const QByteArray& bytes) {
    QFile file(QString::fromStdString(fileOf(Cue::pttOn).string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  };

  // The folder is made with its parents.
  player().play(Cue::pttOn);
  EXPECT_EQ(read(), expected);

  // A file with the right bytes is kept as it is (its time stamp tells).
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set an hour back, so that a rewrite would show as a newer time even on a file system with
  // coarse stamps.
  fs::last_write_time(fileOf(Cue::pttOn), old);
  player_.reset();
  player().play(Cue::pttOn);
  EXPECT_EQ(fs::last_write_time(fileOf(Cue::pttOn)), old);

  // Changed by something else: rewritten the first time the cue plays in a run, not again.
  player_.reset();
  // Cut to its first 100 bytes, like a write that was broken off.
  overwrite(expected.left(100));
  player().play(Cue::pttOn);
  EXPECT_EQ(read(), expected);
  overwrite("junk");
  player().play(Cue::pttOn);
  // The same cue player has already checked this cue, so it leaves the file alone; the resets
  // above are what make it look again.
  EXPECT_EQ(read(), "junk");
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Cues, FailuresAreWarnedWithTheCueAndTheErrorType) {
  // Only the first cue meets a failing player; the flag is cleared so that the second failure can
  // come from the folder alone.
  failPlay_ = true;
  player().play(Cue::friendJoined);
  failPlay_ = false;
  // A file in the folder's place: the sounds folder cannot be made.
  const fs::path otherDir = dataDir() / "other";
  fs::create_directories(otherDir);
  QFile blocker(QString::fromStdString((otherDir / "sounds").string()));
  // Opening for writing creates the empty file that takes the folder's name.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  CuePlayer other(otherDir, {},
                  [this] { return std::make_unique<RecordingPlayer>(made_++, calls_, failPlay_); });
  other.play(Cue::left);
  // Neither failure reaches the caller: play returns normally, and one warning for each cue names
  // the error's type.
  EXPECT_EQ(logged_, (Calls{"WARNING cue friendJoined failed: PlaybackError",
                            "WARNING cue left failed: filesystem_error"}));
}

}  // namespace
}  // namespace orvel::sound
