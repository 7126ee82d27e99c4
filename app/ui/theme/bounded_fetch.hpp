#pragma once

// Files of the server fetched without ever holding more of them than a limit: the body is taken
// as it arrives and the request is stopped as soon as the body, or the length the server
// declares, goes past the limit. Pictures use it (attachments and avatars), so a body of any
// size costs at most the limit.

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace orvel::ui::theme {

struct Fetched {
  std::optional<QByteArray> bytes;  // none on a failure
  QString failure;                  // why, for the log
};

// `done` runs once, on `context`'s thread, unless `context` is gone by then.
void fetchBounded(QNetworkAccessManager& http, const QNetworkRequest& request, qint64 limit,
                  QObject* context, std::function<void(Fetched)> done);

}  // namespace orvel::ui::theme
