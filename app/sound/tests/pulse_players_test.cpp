// The players over the sound server: with no server they fail softly; on a private server the
// cues are recorded from the sinks they played on, and voice messages play, pause, seek and end.

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/log/logging.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/sound/cue_player.hpp"
#include "app/sound/note_renderer.hpp"
#include "app/sound/pulse_players.hpp"
#include "app/sound/pulse_sound.hpp"
#include "app/sound/tests/sink_sound.hpp"

namespace orvel::sound {
namespace {

using namespace std::chrono_literals;
using net::testing::waitUntil;
using testing::SinkPlayer;
using testing::SourceRecorder;

// Runs a step of a player to its end, or throws its failure.
void finish(QCoro::Task<>&& step) {
  net::testing::finish([](QCoro::Task<> task) -> QCoro::Task<bool> {
    co_await std::move(task);
    co_return true;
  }(std::move(step)));
}

bool haveServer() {
  int error = 0;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_simple* probe = pa_simple_new(nullptr, "orvel-test", PA_STREAM_PLAYBACK, nullptr, "probe", &spec,
                                   nullptr, nullptr, &error);
  if (probe) pa_simple_free(probe);
  return probe != nullptr;
}

// How much of the cue a recording holds as rendered (at `volume`): the samples that match it,
// the recording placed where most match, and the span from its first sound to its last. The
// server's monitor now and then hands on a sample or two not quite as played (it cannot take
// back what it gave when its sink rewinds for a new sound), so a whole cue is one where nearly
// every sample matches over the cue's whole length.
struct Heard {
  std::size_t matching = 0;
  std::size_t span = 0;
};
Heard heardOf(const std::vector<float>& recorded, Cue cue, double volume) {
  const auto rendered = renderNotes(cueNotes(cue), cueGain(cue));
  Heard out;
  std::size_t onset = 0;
  while (onset < recorded.size() && std::fabs(recorded[onset]) < 1e-3f) ++onset;
  if (onset == recorded.size()) return out;
  std::size_t last = recorded.size() - 1;
  while (last > onset && std::fabs(recorded[last]) < 1e-3f) --last;
  out.span = last - onset + 1;
  for (std::size_t shift = onset > 200 ? onset - 200 : 0; shift <= onset + 200 && shift < recorded.size(); ++shift) {
    std::size_t matching = 0;
    for (std::size_t i = 0; i < rendered.size() && shift + i < recorded.size(); ++i)
      if (std::fabs(recorded[shift + i] - rendered[i] / 32768.0 * volume) <= 2.0 / 32768.0) ++matching;
    out.matching = std::max(out.matching, matching);
  }
  return out;
}

double loudest(const std::vector<float>& s) {
  double peak = 0;
  for (float v : s) peak = std::max(peak, double(std::fabs(v)));
  return peak;
}

class PulsePlayers : public ::testing::Test {
 protected:
  PulsePlayers() {
    net::testing::app();
    sub_ = log::subscribeRecords([this](const log::LogRecord& r) {
      if (r.logger == "sound") warnings_.push_back(r.message);
    });
  }
  ~PulsePlayers() override { log::unsubscribeRecords(sub_); }

  std::filesystem::path dataDir() const { return dir_.path().toStdString(); }
  std::unique_ptr<CuePlayer> cues() {
    return std::make_unique<CuePlayer>(dataDir(), std::function<bool()>{},
                                       [this] { return std::make_unique<PulseAudioFilePlayer>(clock_); });
  }

  QTemporaryDir dir_;
  platform::QtClock clock_;
  std::vector<std::string> warnings_;
  int sub_ = 0;
};

TEST_F(PulsePlayers, CuesPlayOrFailSoftlyWithoutAServer) {
  const bool server = haveServer();
  {
    auto player = cues();
    // Six cues: the pool fills and the fifth and sixth stop and reuse players.
    for (const Cue cue :
         {Cue::pttOn, Cue::pttOff, Cue::joined, Cue::message, Cue::pttOn, Cue::disconnected}) {
      player->play(cue);
    }
    waitUntil([&] { return !server && warnings_.size() == 4; }, server ? 800 : 5000);
    player->dispose();
  }
  if (server) {
    EXPECT_TRUE(warnings_.empty());
  } else {
    // The first two were stopped for the fifth and sixth before they failed: no failure of theirs.
    EXPECT_EQ(warnings_, (std::vector<std::string>{
                             "cue joined failed: PlaybackError", "cue message failed: PlaybackError",
                             "cue pttOn failed: PlaybackError", "cue disconnected failed: PlaybackError"}));
  }
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "sounds" / "disconnected.wav"));
}

TEST_F(PulsePlayers, PlayersDestroyedWhileStartingEndTheirPlay) {
  const auto path = QString::fromStdString(CuePlayer::makeCueFile(dataDir() / "sounds", Cue::left).string());
  auto clips = std::make_unique<PulseClipPlayer>(clock_);
  auto opening = clips->play(path, 100ms);
  auto effect = std::make_unique<PulseAudioFilePlayer>(clock_);
  effect->setLowLatency(true);
  auto loading = effect->play(path, 1.0);
  clips.reset();
  effect.reset();
  EXPECT_TRUE(opening.isReady());
  EXPECT_TRUE(loading.isReady());
  // Nothing reaches back into them later.
  waitUntil([] { return false; }, 300);
}

// On the private server: the default sink is "desk", listed after "first"; "chosen" is another.
class CueSound : public PulsePlayers {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "no sound server in this program";
  }
};

TEST_F(CueSound, TheFirstCuePlaysWholeOnTheDefaultOutputOrTheChosenOne) {
  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    const char* heardOn;
    double volume;
  };
  const Case cases[] = {
      {"nothing chosen", std::nullopt, "desk", 1.0},
      {"the default by name", std::string("default"), "desk", 0.5},
      {"another output", std::string("chosen"), "chosen", 1.0},
      {"an output that is gone", std::string("unplugged"), "desk", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new player each time, so that each cue is the first its link plays.
    const auto keepDesk = SinkPlayer::keeper("desk");
    const auto keepFirst = SinkPlayer::keeper("first");
    const auto keepChosen = SinkPlayer::keeper("chosen");
    SourceRecorder desk("desk.monitor", 240);
    SourceRecorder first("first.monitor", 240);
    SourceRecorder chosen("chosen.monitor", 240);
    waitUntil([&] { return desk.size() > 4800 && first.size() > 4800 && chosen.size() > 4800; }, 5000);
    {
      auto player = cues();
      player->setVolume(c.volume);
      player->followOutput([&c] { return c.chosen; });
      player->play(Cue::deafened);
      // The server hands a monitor's sound on in pieces: a second of it from each.
      const std::size_t enough = desk.size() + 24000;
      waitUntil([&] { return desk.size() >= enough && first.size() >= enough && chosen.size() >= enough; }, 5000);
    }
    std::map<std::string, std::vector<float>> heard{
        {"desk", desk.since()}, {"first", first.since()}, {"chosen", chosen.since()}};
    // The deafen cue has 8160 samples: all of it is heard, as rendered, on one output only.
    const Heard cueHeard = heardOf(heard[c.heardOn], Cue::deafened, c.volume);
    EXPECT_GE(cueHeard.matching, 8000u);
    EXPECT_NEAR(double(cueHeard.span), 8160.0 * 0.9, 8160.0 * 0.1);
    for (const auto& [sink, samples] : heard) {
      if (sink != c.heardOn) {
        EXPECT_LT(loudest(samples), 1e-4) << sink;
      }
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(CueSound, TheSoundsFolderAndItsFilesAreTheOwnersOnly) {
  namespace fs = std::filesystem;
  const auto sounds = dataDir() / "sounds";
  fs::create_directories(sounds);
  fs::permissions(sounds, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                              fs::perms::group_exec | fs::perms::others_exec);
  // One left by an earlier run with its bytes right but open to others, one new.
  const auto left = CuePlayer::makeCueFile(sounds, Cue::left);
  fs::permissions(left, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  auto player = cues();
  player->play(Cue::left);
  player->play(Cue::joined);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(sounds), fs::perms::owner_all);
  EXPECT_EQ(mode(sounds / "left.wav"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(sounds / "joined.wav"), fs::perms::owner_read | fs::perms::owner_write);
}

class ClipPlayback : public PulsePlayers {
 protected:
  void SetUp() override {
    if (!haveServer()) GTEST_SKIP() << "no sound server in this program";
    path_ = QString::fromStdString(CuePlayer::makeCueFile(dataDir() / "sounds", Cue::disconnected).string());
    clips_.onPosition = [this](platform::Millis at) { positions_.push_back(at); };
    clips_.onComplete = [this] { ++completions_; };
  }

  QString path_;  // 300 ms
  PulseClipPlayer clips_{clock_};
  std::vector<platform::Millis> positions_;
  int completions_ = 0;
};

TEST_F(ClipPlayback, PlaysToTheEndFromAPositionAndReportsWhereItIs) {
  finish(clips_.setVolume(1.0));
  finish(clips_.play(path_, 180ms));
  ASSERT_TRUE(waitUntil([&] { return completions_ == 1; }, 5000));
  // The reports start at the position, not at the beginning.
  EXPECT_TRUE(std::all_of(positions_.begin(), positions_.end(), [](auto at) { return at >= 180ms; }));

  // Again from the start, paused, moved and resumed.
  positions_.clear();
  finish(clips_.play(path_, 0ms));
  finish(clips_.pause());
  finish(clips_.seek(250ms));
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(completions_, 1) << "a paused clip played on";
  finish(clips_.resume());
  ASSERT_TRUE(waitUntil([&] { return completions_ == 2; }, 5000));
  ASSERT_FALSE(positions_.empty());
  EXPECT_GE(positions_.back(), 250ms);

  // A stop while it starts: it never plays, and stopping is no completion.
  positions_.clear();
  auto starting = clips_.play(path_, 100ms);
  finish(clips_.stop());
  finish(std::move(starting));
  waitUntil([] { return false; }, 600);
  EXPECT_EQ(completions_, 2);
  EXPECT_TRUE(positions_.empty());
}

TEST_F(ClipPlayback, AFileThatCannotBeReadFailsThePlay) {
  const auto missing = QString::fromStdString((dataDir() / "missing.wav").string());
  EXPECT_THROW(finish(clips_.play(missing, 0ms)), PlaybackError);
  QFile bad(QString::fromStdString((dataDir() / "bad.wav").string()));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("RIFF\x10\0\0\0WAVEdata\xff\0\0\0", 20);
  bad.close();
  EXPECT_THROW(finish(clips_.play(bad.fileName(), 0ms)), PlaybackError);
  // The player is still usable.
  finish(clips_.play(path_, 0ms));
  EXPECT_TRUE(waitUntil([&] { return completions_ == 1; }, 5000));
}

}  // namespace
}  // namespace orvel::sound
