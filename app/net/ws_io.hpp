#pragma once

// The text WebSocket that the server link talks through, and its form over QWebSocket.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/platform/clock.hpp"

namespace orvel::net {

// The server refused the token at the upgrade (HTTP 401).
class WsUnauthorized : public std::exception {
 public:
  const char* what() const noexcept override { return "WsUnauthorized"; }
};

// A socket that could not be opened for any other reason; `kind` names what went wrong
// ("ConnectionRefusedError", "UpgradeRefused", "OpenTimeout") and `status` is the HTTP status of a
// refused upgrade, or 0.
class WsConnectError : public std::runtime_error {
 public:
  WsConnectError(QString kind, const QString& detail, int status = 0);
  const QString& kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }

 private:
  QString kind_;
  int status_;
};

// A text frame could not be written.
class WsSendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsSocket {
 public:
  struct Listener {
    std::function<void(const QString& text)> text;
    std::function<void(const QString& errorType)> error;  // ends the subscription
    std::function<void(int closeCode)> done;              // the peer closed the socket
  };

  virtual ~WsSocket() = default;
  // Starts delivering incoming text frames, in order; frames that came before are delivered first.
  virtual void listen(Listener listener) = 0;
  // Stops delivering; nothing reaches the listener afterwards.
  virtual void cancel() = 0;
  // Sends one text frame; throws WsSendError when it cannot.
  virtual void send(const QString& text) = 0;
  virtual QCoro::Task<> close() = 0;
};

using WsHeaders = QList<QPair<QByteArray, QByteArray>>;
using WsConnector =
    std::function<QCoro::Task<std::unique_ptr<WsSocket>>(QUrl url, WsHeaders headers)>;

// The largest message the link takes in, far larger than any frame the server sends: a larger
// one closes the socket as too big (close code 1009), which the link takes as a socket error
// ("MessageTooBig"), as it takes the close for a text frame that is not UTF-8 (1007,
// "InvalidUtf8") and a missing pong ("PongTimeout").
inline constexpr qint64 kMaxIncomingMessage = 16 * 1024 * 1024;

struct WsTimings {
  platform::Millis pingInterval{15000};  // a ping this long after the last pong (or the open)
  platform::Millis pongDeadline{15000};  // the socket closes when no pong comes within this
  platform::Millis openLimit{10000};     // the whole opening handshake
};

// Opens a WebSocket with request headers over QWebSocket. A 401 at the upgrade fails with
// WsUnauthorized, any other failure with WsConnectError. Keep-alive pings run on `clock`.
QCoro::Task<std::unique_ptr<WsSocket>> connectIo(platform::Clock& clock, QUrl url,
                                                 WsHeaders headers, WsTimings timings = {});

// The HTTP status in QWebSocket's text for a refused upgrade, or 0 when the text holds none.
int upgradeStatusFromError(const QString& errorText);

}  // namespace orvel::net
