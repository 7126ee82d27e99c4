#include "app/net/ws_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QWebSocket>
#include <coroutine>
#include <optional>

namespace orvel::net {

WsConnectError::WsConnectError(QString kind, const QString& detail, int status)
    : std::runtime_error((kind + ": " + detail).toStdString()),
      kind_(std::move(kind)),
      status_(status) {}

int upgradeStatusFromError(const QString& errorText) {
  // QWebSocket tells a refused upgrade only in its error text:
  // "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized)."
  static const QRegularExpression pattern(QStringLiteral("status code: (\\d{3})\\b"));
  const auto match = pattern.match(errorText);
  return match.hasMatch() ? match.captured(1).toInt() : 0;
}

static QString socketErrorName(QAbstractSocket::SocketError error) {
  const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
  return key ? QString::fromLatin1(key) : QStringLiteral("SocketError");
}

namespace {

const auto socketError = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);

// Our own connections to a socket's signals, so that they can go without touching Qt's.
class Connections {
 public:
  ~Connections() { drop(); }
  void add(QMetaObject::Connection c) { list_.push_back(std::move(c)); }
  void drop() {
    for (auto& c : list_) QObject::disconnect(c);
    list_.clear();
  }

 private:
  std::vector<QMetaObject::Connection> list_;
};

// Closes a QWebSocket and frees it once it is down, without anyone waiting. A socket that failed
// or ended is dropped at once: there is no one left to say goodbye to.
void retire(QWebSocket* ws, bool graceful) {
  if (!ws) return;
  if (ws->state() == QAbstractSocket::UnconnectedState) {
    ws->deleteLater();
    return;
  }
  QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
  if (graceful) {
    ws->close();
  } else {
    ws->abort();
  }
}

// After the socket closed for a message that was too big, the server is most likely still
// sending it. Closing the connection with bytes unread resets it, and the close frame with its
// code is lost on the way. So a duplicate of the connection's descriptor keeps it open after the
// socket let go of it, and what still comes is read and thrown away until the server closes,
// however long the message, for 10 s at most. One at a time.
class Drain {
 public:
  static constexpr platform::Millis kLimit{10000};

  static void start(int fd, platform::Clock& clock) {
    current() = std::make_unique<Drain>(fd, clock);  // ends the one before
  }

  Drain(int fd, platform::Clock& clock) : fd_(fd), notifier_(fd, QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read(); });
    timer_ = clock.start(kLimit, [this] { stop(); });
  }
  ~Drain() { ::close(fd_); }

 private:
  static std::unique_ptr<Drain>& current() {
    static auto* drain = new std::unique_ptr<Drain>;  // never freed: outlives every socket
    return *drain;
  }

  void read() {
    char buffer[64 * 1024];
    const auto n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) stop();
  }

  void stop() {
    notifier_.setEnabled(false);
    timer_.cancel();
    // Not from inside the notifier's own signal.
    QMetaObject::invokeMethod(
        &notifier_, [] { current().reset(); }, Qt::QueuedConnection);
  }

  int fd_;
  QSocketNotifier notifier_;
  platform::Timer timer_;
};

class IoWsSocket final : public WsSocket {
 public:
  IoWsSocket(platform::Clock& clock, QWebSocket* ws, WsTimings timings)
      : clock_(clock), ws_(ws), timings_(timings) {
    links_.add(QObject::connect(ws_, &QWebSocket::textMessageReceived, ws_,
                                [this](const QString& text) { onText(text); }));
    // Binary frames are not part of the link: dropped without a trace.
    links_.add(QObject::connect(ws_, &QWebSocket::pong, ws_,
                                [this](quint64, const QByteArray&) { onPong(); }));
    links_.add(QObject::connect(ws_, socketError, ws_, [this](QAbstractSocket::SocketError e) {
      onError(socketErrorName(e));
    }));
    links_.add(QObject::connect(ws_, &QWebSocket::aboutToClose, ws_, [this] { onClosing(); }));
    links_.add(QObject::connect(ws_, &QWebSocket::disconnected, ws_, [this] { onDone(); }));
    schedulePing();
  }

  ~IoWsSocket() override {
    pingTimer_.cancel();
    pongTimer_.cancel();
    links_.drop();
    retire(ws_, !ended_);
    if (drainFd_ >= 0) ::close(drainFd_);
  }

  void listen(Listener listener) override {
    listener_ = std::move(listener);
    listening_ = true;
    // Frames that came between the open and now go first, in order.
    auto early = std::move(early_);
    early_.clear();
    for (const auto& text : early) {
      if (!listening_) return;
      listener_.text(text);
    }
    if (listening_ && ended_) finish();
  }

  void cancel() override {
    listening_ = false;
    cancelled_ = true;
  }

  void send(const QString& text) override {
    if (!ws_ || ws_->state() != QAbstractSocket::ConnectedState)
      throw WsSendError("the socket is not open");
    if (ws_->sendTextMessage(text) < text.size() && !text.isEmpty()) {
      // sendTextMessage answers the bytes queued; fewer than the text means it was not taken.
      if (ws_->state() != QAbstractSocket::ConnectedState)
        throw WsSendError("the socket closed while sending");
    }
  }

  QCoro::Task<> close() override {
    cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    links_.drop();
    retire(std::exchange(ws_, nullptr), !ended_);
    co_return;
  }

 private:
  void onText(const QString& text) {
    if (cancelled_ || ended_) return;
    if (!listening_) {
      early_.push_back(text);
      return;
    }
    listener_.text(text);
  }

  void onError(const QString& type) {
    if (ended_) return;
    ended_ = true;
    errorType_ = type;
    if (listening_) finish();
  }

  // The socket closes itself with "too big" when a message passes the limit.
  void onClosing() {
    if (ws_->closeCode() != QWebSocketProtocol::CloseCodeTooMuchData || drainFd_ >= 0) return;
    const auto* connection = ws_->findChild<QAbstractSocket*>();
    const auto fd = connection ? connection->socketDescriptor() : -1;
    if (fd >= 0) drainFd_ = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
  }

  void onDone() {
    if (ended_) return;
    ended_ = true;
    closeCode_ = ws_ ? ws_->closeCode() : QWebSocketProtocol::CloseCodeAbnormalDisconnection;
    // The codes the socket itself closes with for what it was sent.
    if (closeCode_ == QWebSocketProtocol::CloseCodeTooMuchData) {
      errorType_ = QStringLiteral("MessageTooBig");
      // The socket wrote its close frame and let go of the connection: the duplicate holds it.
      if (drainFd_ >= 0) Drain::start(std::exchange(drainFd_, -1), clock_);
    } else if (closeCode_ == QWebSocketProtocol::CloseCodeWrongDatatype) {
      errorType_ = QStringLiteral("InvalidUtf8");
    }
    if (listening_) finish();
  }

  void finish() {
    pingTimer_.cancel();
    pongTimer_.cancel();
    if (!listening_) return;
    listening_ = false;
    cancelled_ = true;
    auto listener = std::move(listener_);
    if (errorType_) {
      if (listener.error) listener.error(*errorType_);
    } else if (listener.done) {
      listener.done(closeCode_);
    }
  }

  void schedulePing() {
    pingTimer_ = clock_.start(timings_.pingInterval, [this] {
      if (!ws_) return;
      ws_->ping();
      pongTimer_ = clock_.start(timings_.pongDeadline, [this] { onPongMissing(); });
    });
  }

  void onPong() {
    if (!pongTimer_.active()) return;
    pongTimer_.cancel();
    schedulePing();
  }

  void onPongMissing() {
    // The peer is gone: close with "going away" and end the stream now, without waiting for the
    // closing handshake of a peer that does not answer.
    if (ws_) {
      links_.drop();
      ws_->close(QWebSocketProtocol::CloseCodeGoingAway);
      ws_->abort();
    }
    if (ended_) return;
    ended_ = true;
    errorType_ = QStringLiteral("PongTimeout");
    if (listening_) finish();
  }

  platform::Clock& clock_;
  QWebSocket* ws_;
  WsTimings timings_;
  Connections links_;
  Listener listener_;
  bool listening_ = false;
  bool cancelled_ = false;
  bool ended_ = false;
  std::optional<QString> errorType_;
  int closeCode_ = QWebSocketProtocol::CloseCodeNormal;
  std::vector<QString> early_;
  int drainFd_ = -1;
  platform::Timer pingTimer_;
  platform::Timer pongTimer_;
};

// Waits for a QWebSocket to open, fail or run out of time.
class OpenWait {
 public:
  OpenWait(platform::Clock& clock, QWebSocket* ws, platform::Millis limit)
      : clock_(clock), ws_(ws), limit_(limit) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    links_.add(
        QObject::connect(ws_, &QWebSocket::connected, ws_, [this] { settle(Outcome::open); }));
    links_.add(QObject::connect(ws_, socketError, ws_, [this](QAbstractSocket::SocketError e) {
      error_ = e;
      errorText_ = ws_->errorString();
      settle(Outcome::failed);
    }));
    // A refused or unreachable connection comes as a disconnect before any error signal; the
    // socket already knows the cause.
    links_.add(QObject::connect(ws_, &QWebSocket::disconnected, ws_, [this] {
      if (ws_->error() != QAbstractSocket::UnknownSocketError) {
        error_ = ws_->error();
        errorText_ = ws_->errorString();
      }
      settle(Outcome::failed);
    }));
    timer_ = clock_.start(limit_, [this] { settle(Outcome::timedOut); });
  }

  enum class Outcome { pending, open, failed, timedOut };
  struct Result {
    Outcome outcome;
    std::optional<QAbstractSocket::SocketError> error;
    QString errorText;
  };
  Result await_resume() const { return {outcome_, error_, errorText_}; }

 private:
  void settle(Outcome outcome) {
    if (outcome_ != Outcome::pending) return;
    outcome_ = outcome;
    timer_.cancel();
    links_.drop();
    waiting_.resume();
  }

  platform::Clock& clock_;
  QWebSocket* ws_;
  platform::Millis limit_;
  std::coroutine_handle<> waiting_;
  Connections links_;
  platform::Timer timer_;
  Outcome outcome_ = Outcome::pending;
  std::optional<QAbstractSocket::SocketError> error_;
  QString errorText_;
};

}  // namespace

QCoro::Task<std::unique_ptr<WsSocket>> connectIo(platform::Clock& clock, QUrl url,
                                                 WsHeaders headers, WsTimings timings) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  auto* ws = new QWebSocket();
  ws->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
  ws->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
  ws->open(request);
  const auto result = co_await OpenWait(clock, ws, timings.openLimit);
  switch (result.outcome) {
    case OpenWait::Outcome::open:
      co_return std::make_unique<IoWsSocket>(clock, ws, timings);
    case OpenWait::Outcome::timedOut:
      retire(ws, false);
      throw WsConnectError(QStringLiteral("OpenTimeout"),
                           QStringLiteral("the upgrade was not answered in time"));
    default:
      break;
  }
  retire(ws, false);
  const int status = upgradeStatusFromError(result.errorText);
  if (status == 401) throw WsUnauthorized();
  if (status != 0) throw WsConnectError(QStringLiteral("UpgradeRefused"), result.errorText, status);
  const QString kind =
      result.error ? socketErrorName(*result.error) : QStringLiteral("RemoteHostClosedError");
  throw WsConnectError(kind, result.errorText);
}

}  // namespace orvel::net
