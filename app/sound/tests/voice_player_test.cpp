/*
 * Runs the voice player against a recording clip player, a fake clock and lambdas that take the
 * place of download and decoding, while the cached WAV files are really written to a temporary
 * folder. The end of the URL picks the outcome: "404" fails the download, "bad" fails the
 * decoding, and other addresses come back as their own bytes. The tests then compare the recorded
 * calls, the two counters and the player's state.
 */
#include "app/sound/voice_player.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/log/logging.hpp"
#include "app/testing/run_task.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/settings/tests/test_support.hpp"

namespace orvel::sound {
namespace {

using namespace std::chrono_literals;

// The platform player as far as the voice player sees it: it records what it is told.
class RecordingClips : public ClipPlayer {
 public:
  std::vector<std::string> calls;
  QCoro::Task<> play(QString path, platform::Millis position) override {
    // The file name is a hash, so its first 8 characters are enough to tell two messages apart and
    // keep the expected lists short.
    calls.push_back("play " + QFileInfo(path).fileName().left(8).toStdString() + " " +
                    std::to_string(position.count()));
    co_return;
  }
  QCoro::Task<> pause() override { return note("pause"); }
  QCoro::Task<> resume() override { return note("resume"); }
  QCoro::Task<> seek(platform::Millis position) override {
    return note("seek " + std::to_string(position.count()));
  }
  QCoro::Task<> stop() override { return note("stop"); }
  QCoro::Task<> setVolume(double volume) override {
    // The cast drops the fraction: 1.0 is recorded as "volume 1", but 0.5 would be recorded as
    // "volume 0".
    return note("volume " + std::to_string(static_cast<int>(volume)));
  }

 private:
  // The text is taken by value, so the coroutine owns it whatever the caller's temporary does.
  QCoro::Task<> note(std::string call) {
    calls.push_back(std::move(call));
    co_return;
  }
};

class Player : public ::testing::Test {
 protected:
  Player() {
    testing::app();
    // The inner folder is not made here, so the decoder has to create it; the destructor removes
    // the outer one with everything in it.
    cache_ = testing::makeTempDir("voice-cache") / "voice-cache";
  }
  ~Player() override { std::filesystem::remove_all(cache_.parent_path()); }

  // Built at the first call and kept for the whole test, so what the player remembers of earlier
  // loads and failures carries over from step to step.
  VoicePlayer& player() {
    if (!player_) {
      auto download = [this](QString url) -> QCoro::Task<QByteArray> {
        // Counted before the failure check, so failed downloads are in the number too.
        ++downloads_;
        if (url.endsWith("404")) throw std::runtime_error("voice message: HTTP 404");
        co_await clock_.sleep(10ms);
        co_return url.toUtf8();
      };
      auto decode = [this](QByteArray bytes) -> QCoro::Task<DecodedClip> {
        ++decodes_;
        if (bytes.endsWith("bad")) throw VoiceNoteFailure("not an Ogg Opus stream");
        // The odd length is useful for the seek test, as half of 3001 is not a whole millisecond.
        co_return DecodedClip{"RIFF" + bytes, 3001, QByteArray(4, '\x10')};
      };
      player_.emplace(download, cachedWavDecoder(decode, cache_), clips_);
    }
    return *player_;
  }

  // Downloads take 10 ms of this clock; `run` moves it on.
  template <class T>
  T run(QCoro::Task<T> task) {
    // A QCoro task runs up to its first wait as soon as it is called, so a download is already
    // asleep when the clock moves. Advancing before that would leave it waiting.
    clock_.advance(10ms);
    return testing::run(std::move(task));
  }
  void run(QCoro::Task<> task) {
    clock_.advance(10ms);
    testing::run(std::move(task));
  }

  platform::FakeClock clock_;
  std::filesystem::path cache_;
  RecordingClips clips_;
  int downloads_ = 0;
  int decodes_ = 0;
  // Declared last and so destroyed first, while the clip player it holds by reference and the
  // clock its download uses still exist.
  std::optional<VoicePlayer> player_;
};

TEST_F(Player, TwoViewsAskingAtOnceShareOneDownloadAndDecode) {
  // Both tasks start before the clock moves, so the second one finds the first one's load in
  // flight and waits for it.
  auto first = player().prepare("a1", "http://x/a1");
  auto second = player().prepare("a1", "http://x/a1");
  clock_.advance(10ms);
  const auto one = testing::run(std::move(first));
  const auto two = testing::run(std::move(second));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(decodes_, 1);
  EXPECT_EQ(one->durationMs, 3001);
}

// The id would climb two folders up if it were used as a path. The expected name is 64 hex digits
// and the 4 characters of ".wav", directly in the cache folder.
TEST_F(Player, ServerIdsNeverLeaveTheCacheFolder) {
  const auto meta = run(player().prepare("../../x", "http://x/evil"));
  ASSERT_TRUE(meta);
  const std::filesystem::path path = meta->path.toStdString();
  EXPECT_EQ(path.parent_path(), cache_);
  EXPECT_EQ(path.filename().string(), voiceCacheName("../../x").toStdString());
  EXPECT_EQ(voiceCacheName("../../x").size(), 64 + 4);
  EXPECT_EQ(testing::readFile(path), "RIFFhttp://x/evil");
  // This is where "../../x.wav" would lead from the cache folder.
  EXPECT_FALSE(std::filesystem::exists(cache_.parent_path().parent_path() / "x.wav"));
  EXPECT_NE(voiceCacheName("a"), voiceCacheName("b"));
}

TEST_F(Player, FailuresAreRecordedOnceAndNeverRetried) {
  std::vector<std::string> lines;
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "voice-player") lines.push_back(r.message);
  });
  EXPECT_EQ(run(player().prepare("m", "http://x/404")), std::nullopt);
  EXPECT_EQ(run(player().prepare("m", "http://x/404")), std::nullopt);
  EXPECT_EQ(run(player().prepare("n", "http://x/bad")), std::nullopt);
  log::unsubscribeRecords(sub);
  // One download for "m", whose second request is answered from the remembered failure, and one
  // for "n".
  EXPECT_EQ(downloads_, 2);
  EXPECT_EQ(player().failureOf("m"), "Could not load this voice message.");
  EXPECT_EQ(player().failureOf("n"), "not an Ogg Opus stream");
  // Only the download error is logged, by its type; the decoder's failure goes to the user with
  // its own text and leaves no log line.
  EXPECT_EQ(lines, std::vector<std::string>{"voice message not read: runtime_error"});
  run(player().toggle("m", "http://x/404"));
  // A message that failed to load never reaches the clip player, not even to set the volume.
  EXPECT_TRUE(clips_.calls.empty());
}

// The three toggles start, pause and resume the same message.
TEST_F(Player, ToggleSeekAndCompletion) {
  run(player().toggle("a", "http://x/a"));
  run(player().toggle("a", "http://x/a"));
  run(player().toggle("a", "http://x/a"));
  // Seeking to the middle of 3001 ms is 1501 ms (1500.5 rounded); a second message stops the first.
  run(player().seek("b", "http://x/b", 0.5));
  EXPECT_EQ(player().current(), "b");
  // Fractions outside 0 to 1 are clamped: 7.0 seeks to 3001 and -1.0 to 0. The message is already
  // playing, so no resume follows.
  run(player().seek("b", "http://x/b", 7.0));
  run(player().seek("b", "http://x/b", -1.0));
  const auto hashA = voiceCacheName("a").left(8).toStdString();
  const auto hashB = voiceCacheName("b").left(8).toStdString();
  EXPECT_EQ(clips_.calls, (std::vector<std::string>{
                              "volume 1", "play " + hashA + " 0", "pause", "resume", "stop",
                              "volume 1", "play " + hashB + " 1501", "seek 3001", "seek 0"}));
  // The handlers are called directly, as the platform player would do it.
  clips_.onPosition(200ms);
  EXPECT_EQ(player().position(), 200ms);
  clips_.onComplete();
  EXPECT_EQ(player().current(), std::nullopt);
  EXPECT_FALSE(player().playing());
  clips_.calls.clear();
  run(player().toggle("b", "http://x/b"));  // from the beginning again
  // No "stop" comes first, because completion left no current message.
  EXPECT_EQ(clips_.calls, (std::vector<std::string>{"volume 1", "play " + hashB + " 0"}));
  run(player().stop());
  EXPECT_EQ(player().position(), 0ms);
  // One download each for "a" and "b"; the replay used the remembered file.
  EXPECT_EQ(downloads_, 2);
}

}  // namespace
}  // namespace orvel::sound
