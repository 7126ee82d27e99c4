/*
 * Fetches a voice message with one GET and turns each way it can end into either the body or an
 * exception. The coroutine waits until the reply finishes, disappears or runs out of time, and
 * only then looks at the HTTP status.
 */
#include "app/sound/voice_download.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

#include "app/sound/signal_wait.hpp"

namespace orvel::sound {

namespace {

struct LaterDeleter {
  // Deletion is left to the event loop, since the coroutine may be resumed from inside one of the
  // reply's own signals.
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

QCoro::Task<QByteArray> download(QNetworkAccessManager* http, platform::Clock* clock,
                                 platform::Millis limit, QString url) {
  std::unique_ptr<QNetworkReply, LaterDeleter> reply(http->get(QNetworkRequest(QUrl(url))));
  QNetworkReply* raw = reply.get();
  // Turns null when the reply is destroyed, which the raw pointer cannot show.
  const QPointer<QNetworkReply> alive(raw);
  const WaitEnd end = co_await SignalWait(
      raw, [raw] { return raw->isFinished(); },
      [raw](std::function<void()> poke) {
        return std::vector{QObject::connect(raw, &QNetworkReply::finished, raw, std::move(poke))};
      },
      *clock, limit);
  if (end == WaitEnd::gone || !alive) {
    // The client went away with its replies.
    (void)reply.release();
    throw VoiceDownloadError("voice message: the request was dropped");
  }
  if (end == WaitEnd::late) {
    // abort() emits finished, so the connections are cut first.
    raw->disconnect();
    raw->abort();
    throw VoiceDownloadError("voice message: no answer in time");
  }
  // No status means no HTTP answer arrived, so the network error's text is used.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    throw VoiceDownloadError("voice message: " + reply->errorString().toStdString());
  }
  if (status.toInt() != 200) {
    throw VoiceDownloadError("voice message: HTTP " + std::to_string(status.toInt()));
  }
  co_return reply->readAll();
}

}  // namespace

sound::VoiceDownload httpVoiceDownload(QNetworkAccessManager& http, platform::Clock& clock,
                                       platform::Millis limit) {
  // Only pointers are kept: the client and the clock must outlive the returned function and its
  // downloads.
  return [http = &http, clock = &clock, limit](QString url) {
    return download(http, clock, limit, std::move(url));
  };
}

}  // namespace orvel::sound
