#include "app/sound/voice_download.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/log/logging.hpp"
#include "app/net/orvel_api.hpp"
#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"
#include "app/sound/note_renderer.hpp"
#include "app/sound/pulse_players.hpp"

namespace orvel::sound {
namespace {

using net::testing::finish;
using net::testing::waitUntil;

// Turns the expected error into its text, and success into a fixed text that no comparison here
// accepts. Any other exception passes through and fails the test.
std::string failureOf(QCoro::Task<QByteArray>&& task) {
  try {
    finish(std::move(task));
  } catch (const VoiceDownloadError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(VoiceDownload, AnswersTheBodyOn200AndFailsWithTheStatusOtherwise) {
  net::testing::StandIn server;
  QNetworkAccessManager http;
  platform::QtClock clock;
  const net::OrvelApi api(server.url(), http, clock, server.token());
  QByteArray ogg("OggS");
  // Steps of 7 wrap at 256 (i = 37 gives 259, stored as 3) and run through every byte value, so a
  // body cut at a zero byte or converted as text would not compare equal.
  for (int i = 0; i < 5000; ++i) ogg.append(static_cast<char>(i * 7));
  const auto file = finish(api.upload(ogg, "audio/ogg", std::string("voice.ogg")));

  const auto download = httpVoiceDownload(http, clock);
  EXPECT_EQ(finish(download(api.fileUri(file.id).toString())), ogg);
  EXPECT_EQ(failureOf(download(api.fileUri("f999-missing").toString())), "voice message: HTTP 404");
}

TEST(VoiceDownload, GivesUpAfterItsTimeLimit) {
  net::testing::app();
  // Takes the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QNetworkAccessManager http;
  platform::FakeClock clock;
  auto task = httpVoiceDownload(
      http, clock)(QStringLiteral("http://127.0.0.1:%1/files/x").arg(silent.serverPort()));
  // The clock moves only once the connection has arrived, so the silence that follows is the
  // server's.
  ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
  clock.advance(kVoiceDownloadLimit - platform::Millis(1));
  // The fake clock stands 1 ms short of the limit; these 50 real milliseconds let the event loop
  // deliver a timeout that came too early.
  waitUntil([] { return false; }, 50);
  EXPECT_FALSE(task.isReady());
  clock.advance(platform::Millis(1));
  EXPECT_EQ(failureOf(std::move(task)), "voice message: no answer in time");
}

// The voice player over the real download and clip player; only the native decoder is a
// stand-in, which answers the downloaded bytes as they are (they already are a WAV file).
TEST(VoiceDownload, TheVoicePlayerPlaysADownloadedMessageAndRecordsA404) {
  net::testing::StandIn server;
  QNetworkAccessManager http;
  platform::QtClock clock;
  QTemporaryDir dir;
  const net::OrvelApi api(server.url(), http, clock, server.token());
  const QByteArray wav = wavFile(renderNotes(cueNotes(Cue::joined), cueGain(Cue::joined)));
  const auto file = finish(api.upload(wav, "audio/ogg", std::string("voice.ogg")));
  std::vector<std::string> warnings;
  const int sub = log::subscribeRecords([&](const log::LogRecord& r) {
    if (r.logger == "voice-player") warnings.push_back(r.message);
  });

  // Declared before the voice player that uses it, and so destroyed after it.
  PulseClipPlayer clips(clock);
  sound::VoicePlayer player(httpVoiceDownload(http, clock),
                            sound::cachedWavDecoder(
                                [](QByteArray bytes) -> QCoro::Task<sound::DecodedClip> {
                                  // The 300 ms agree with the cue: 14400 samples at 48 kHz.
                                  co_return sound::DecodedClip{bytes, 300, QByteArray(8, '\x10')};
                                },
                                std::filesystem::path(dir.path().toStdString()) / "voice-cache"),
                            clips);
  bool started = false;
  bool completed = false;
  QObject::connect(&player, &sound::VoicePlayer::changed, [&] {
    if (player.current() == "m1") started = true;
    // An empty current message counts only after "m1" was current. It shows that the player let go
    // of the message, whether it played out or failed.
    if (started && !player.current()) completed = true;
  });

  auto toggled = player.toggle("m1", api.fileUri(file.id).toString());
  ASSERT_TRUE(waitUntil([&] { return toggled.isReady(); }));
  EXPECT_TRUE(started);
  ASSERT_TRUE(player.metaOf("m1"));
  QFile cached(player.metaOf("m1")->path);
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  // Equal bytes show that the upload, the download and the cache file all kept the message intact.
  EXPECT_EQ(cached.readAll(), wav);
  EXPECT_TRUE(waitUntil([&] { return completed; }, 5000));
  EXPECT_FALSE(player.playing());

  auto missing = player.toggle("m2", api.fileUri("f999-missing").toString());
  ASSERT_TRUE(waitUntil([&] { return missing.isReady(); }));
  log::unsubscribeRecords(sub);
  // The listener gets a general sentence, while the log record names the error type.
  EXPECT_EQ(player.failureOf("m2"), "Could not load this voice message.");
  // This program has no sound server: the message was read but could not be played.
  EXPECT_EQ(warnings, (std::vector<std::string>{"voice message not played: PlaybackError",
                                                "voice message not read: VoiceDownloadError"}));
}

}  // namespace
}  // namespace orvel::sound
