/*
 * Runs one GET and hands back either the whole body or a failure text. The reply's handlers share
 * one State: those for headers and data fill it or cut the request short through stop, and the one
 * for the end reads the verdict and calls done.
 */
#include "app/ui/theme/bounded_fetch.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <memory>

namespace orvel::ui::theme {

void fetchBounded(QNetworkAccessManager& http, const QNetworkRequest& request, qint64 limit,
                  QObject* context, std::function<void(Fetched)> done) {
  QNetworkReply* reply = http.get(request);
  // Qt reads ahead of us into its own buffer: keep that small too.
  reply->setReadBufferSize(256 * 1024);
  struct State {
    QByteArray body;
    QString over;  // set once the limit was passed
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  QPointer<QObject> owner(context);
  const auto stop = [reply, state, limit](const QString& why) {
    // The first reason stays: later calls change nothing. The reason is set before abort(), which
    // emits finished at once; that handler must find it there, or it would report the cancelled
    // request instead.
    if (!state->over.isEmpty()) return;
    state->over = why + QStringLiteral(" (limit %1 bytes)").arg(limit);
    state->body.clear();
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, stop] {
    bool known = false;
    const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // Without a readable length the body count alone decides. With a limit of 1000, a declared
    // 1000 goes on and 1001 stops.
    if (known && declared > limit) stop(QStringLiteral("declared %1 bytes").arg(declared));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, limit, stop] {
    if (!state->over.isEmpty()) return;
    state->body += reply->readAll();
    if (state->body.size() > limit) stop(QStringLiteral("body went past the limit"));
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, state, owner, limit, done = std::move(done)] {
    if (state->ended) return;
    state->ended = true;
    reply->deleteLater();
    // The reply is already set to be deleted here, so a vanished context skips only the callback.
    if (!owner) return;
    Fetched out;
    if (!state->over.isEmpty()) {
      out.failure = state->over;
    } else if (reply->error() != QNetworkReply::NoError) {
      out.failure = reply->errorString();
    } else {
      // Bytes that came after the last readyRead are still in the reply, so they are taken before
      // the final size check.
      state->body += reply->readAll();
      if (state->body.size() > limit)
        out.failure = QStringLiteral("body went past the limit (limit %1 bytes)").arg(limit);
      else
        out.bytes = std::move(state->body);
    }
    done(std::move(out));
  });
}

}  // namespace orvel::ui::theme
