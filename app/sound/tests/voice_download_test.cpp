#include "sound/voice_download.hpp"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "net/orvel_api.hpp"
#include "net/tests/stand_in.hpp"
#include "platform/fake_clock.hpp"
#include "platform/qt_clock.hpp"

namespace orvel::sound {
namespace {

using net::testing::finish;
using net::testing::waitUntil;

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
  QtClock clock;
  const net::OrvelApi api(server.url(), http, clock, server.token());
  QByteArray ogg("OggS");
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
  FakeClock clock;
  auto task = httpVoiceDownload(
      http, clock)(QStringLiteral("http://127.0.0.1:%1/files/x").arg(silent.serverPort()));
  ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
  clock.advance(kVoiceDownloadLimit - Millis(1));
  waitUntil([] { return false; }, 50);
  EXPECT_FALSE(task.isReady());
  clock.advance(Millis(1));
  EXPECT_EQ(failureOf(std::move(task)), "voice message: no answer in time");
}

}  // namespace
}  // namespace orvel::sound
