/*
 * Keeps one server session alive over successive WebSockets: attempt() connects, onText() and
 * drainInbox() feed frames to handleText(), and publish() queues the parsed records that deliver()
 * emits from a later turn of the event loop. The attempt number guards this flow: attempt(),
 * wait(), close() and the destructor raise it, and a callback holding an older number does
 * nothing. One timer serves first as the limit for the ready frame, then as the retry delay. Slots
 * of changed() run inside setState() and may close the link, so the number is checked again before
 * work goes on.
 */
#include "app/net/orvel_connection.hpp"

#include <qcoro/qcorosignal.h>

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>

#include "app/log/logging.hpp"
#include "proto/json_text.hpp"

namespace orvel::net {

namespace {
const log::Logger kLog("net.ws");
}  // namespace

QString linkStateName(LinkState state) {
  switch (state) {
    case LinkState::connecting:
      return QStringLiteral("connecting");
    case LinkState::ready:
      return QStringLiteral("ready");
    case LinkState::waiting:
      return QStringLiteral("waiting");
    case LinkState::loggedOut:
      return QStringLiteral("loggedOut");
    case LinkState::closed:
      return QStringLiteral("closed");
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new state has no case.
  return QStringLiteral("unknown");
}

QString toString(LinkState state) {
  return QStringLiteral("LinkState.") + linkStateName(state);
}

QUrl wsUri(const QUrl& server) {
  QString path = server.path(QUrl::FullyEncoded);
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  QUrl url;
  // Any scheme but https gives ws, an empty one included.
  url.setScheme(server.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                          : QStringLiteral("ws"));
  url.setHost(server.host());
  // port() is -1 when the address names no port; then none is written and the scheme's default
  // holds.
  if (server.port() != -1) url.setPort(server.port());
  // The path was taken fully encoded. The default mode would read "%" as a plain character and
  // turn %20 into %2520.
  url.setPath(path + QStringLiteral("/ws"), QUrl::TolerantMode);
  return url;
}

OrvelConnection::OrvelConnection(QUrl server, QString token, platform::Clock& clock,
                                 WsConnector connector, QObject* parent)
    : QObject(parent),
      server_(std::move(server)),
      token_(std::move(token)),
      clock_(clock),
      connector_(std::move(connector)) {
  // An empty connector is replaced here, so attempt() can call it unchecked. The default holds the
  // clock by reference, as the link does, so the clock must outlive both.
  if (!connector_) {
    connector_ = [&clock](QUrl url, WsHeaders headers) {
      return connectIo(clock, std::move(url), std::move(headers));
    };
  }
}

OrvelConnection::~OrvelConnection() {
  // Raised first, so that an event set off by the cancelling below counts as stale.
  ++attempt_;
  timer_.cancel();
  if (socket_) socket_->cancel();
  socket_.reset();
}

QCoro::Task<> OrvelConnection::start() {
  if (started_) co_return;
  // Set before the await, so that a second call made while the first still connects returns at
  // once.
  started_ = true;
  co_await attempt();
}

QCoro::Task<> OrvelConnection::attempt() {
  const Attempt n = ++attempt_;
  QPointer<OrvelConnection> self(this);
  setState(LinkState::connecting);
  // The pointer is tested first, because current() reads a member of the link.
  if (!self || !current(n)) co_return;  // a listener closed the link
  const WsHeaders headers{{"Authorization", "Bearer " + token_.toUtf8()},
                          {"x-orvel-version", kClientVersion}};
  auto connector = connector_;  // kept by this frame: the link may go while the connect runs
  std::unique_ptr<WsSocket> socket;
  std::exception_ptr failure;
  try {
    socket = co_await connector(wsUri(server_), headers);
  } catch (...) {
    // Stored rather than handled here, so that the check for a stale attempt comes before any log
    // line or state change.
    failure = std::current_exception();
  }
  if (!self || !current(n)) {
    if (socket) co_await socket->close();  // too late: the link moved on or closed
    co_return;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const WsUnauthorized&) {
      kLog.warning("server refused the session token (401)");
      // No wait() follows: a refused token ends the retries, and start() does nothing a second
      // time.
      setState(LinkState::loggedOut);
    } catch (const WsConnectError& e) {
      kLog.info("connect failed: " + e.kind().toStdString());
      wait();
    } catch (...) {
      kLog.info("connect failed: " + log::errorTypeName(std::current_exception()));
      wait();
    }
    co_return;
  }
  socket_ = std::move(socket);
  // Armed before listening: frames that came with the open are delivered inside listen(), and a
  // ready among them cancels the timer.
  timer_ = clock_.start(kReadyLimit, [this, n] {
    if (!current(n)) return;
    kLog.warning("no ready within 10 s, retrying");
    drop(n);
  });
  // A callback may run before listen() returns. If it drops the link, tearDown() leaves socket_
  // empty, so nothing after this call may rely on it.
  socket_->listen({
      .text = [this, n](const QString& text) { onText(n, text); },
      .error =
          [this, n](const QString& type) {
            if (!current(n)) return;
            kLog.info("socket error: " + type.toStdString());
            drop(n);
          },
      .done =
          [this, n](int code) {
            if (!current(n)) return;
            kLog.info("socket closed by the server: " + std::to_string(code));
            drop(n);
          },
  });
}

void OrvelConnection::onText(Attempt n, const QString& text) {
  if (!current(n)) return;
  // The socket hands over every frame it has at once; a burst of thousands would hold the UI
  // thread for as long as they all take. Frames are handled at once until a turn of the event
  // loop has spent its slice on them; later ones wait, in order, for the next turns.
  if (!turnMarked_) {
    turnMarked_ = true;
    turnSpent_.start();
    // Runs on the next turn of the loop, so turnSpent_ counts from the first frame of each turn.
    QMetaObject::invokeMethod(this, [this] { turnMarked_ = false; }, Qt::QueuedConnection);
  }
  // While older frames wait, new ones go behind them even if time is left, which keeps the order.
  // If the first frame took 7 ms, the second finds the 6 ms slice spent and is queued.
  if (draining_ || turnSpent_.elapsed() >= kTurnSlice.count()) {
    inbox_.emplace_back(n, text);
    if (!draining_) {
      draining_ = true;
      QMetaObject::invokeMethod(this, &OrvelConnection::drainInbox, Qt::QueuedConnection);
    }
    return;
  }
  handleText(n, text);
}

void OrvelConnection::drainInbox() {
  QElapsedTimer slice;
  slice.start();
  while (!inbox_.empty()) {
    auto [n, text] = std::move(inbox_.front());
    inbox_.pop_front();
    // Frames of a connection dropped since they were queued are discarded here.
    if (current(n)) handleText(n, text);
    // Checked after a frame is handled, so each run takes at least one off the queue. draining_
    // stays true until the next run, and new frames keep joining the end.
    if (slice.elapsed() >= kTurnSlice.count() && !inbox_.empty()) {
      QMetaObject::invokeMethod(this, &OrvelConnection::drainInbox, Qt::QueuedConnection);
      return;
    }
  }
  draining_ = false;
}

void OrvelConnection::handleText(Attempt n, const QString& text) {
  if (!current(n)) return;
  std::optional<std::string> tag;
  std::optional<proto::ServerMsg> frame;
  try {
    proto::Json json;
    {
      // The text's bytes go before the frame is read, so that a large frame is held at most twice
      // at once: as the decoded value and as the record read from it.
      const QByteArray utf8 = text.toUtf8();  // with room to spare, read in place
      json = proto::parseJson(
          std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
          static_cast<std::size_t>(utf8.capacity()));
    }
    if (!json.is_object()) throw std::runtime_error("frame is not an object");
    if (const auto t = json.find("t"); t != json.end() && t->is_string()) {
      // Copied out now, because the JSON value is moved into the reader below and the warning may
      // still need the tag.
      tag = log::logExcerpt(t->get_ref<const std::string&>());
    }
    frame.emplace(proto::readUnion<proto::ServerMsg>(std::move(json)));
  } catch (const std::exception&) {
    kLog.warning("dropped a frame that does not parse (t=" + tag.value_or("?") + ")");
    // An unreadable frame costs only itself; the connection stays up.
    return;
  }
  if (const auto* unknown = std::get_if<proto::ServerUnknown>(&*frame)) {
    kLog.fine([&] {
      return "dropped a frame with an unknown tag (t=" + log::logExcerpt(unknown->t) + ")";
    });
    return;
  }
  if (std::holds_alternative<proto::ServerReady>(*frame)) {
    timer_.cancel();
    // The back-off starts over only at a ready. A server that accepts connections but never gets
    // that far still meets growing delays.
    retryDelay_ = kFirstRetry;
    // Read before it is set. The flag outlives reconnects, so the first ready of a second
    // connection counts as "again".
    const bool again = hadReady_;
    hadReady_ = true;
    if (state_ != LinkState::ready) setState(LinkState::ready);
    publish(std::move(*frame));
    if (again) publish(ReadyAgain{});
    return;
  }
  publish(std::move(*frame));
}

void OrvelConnection::drop(Attempt n) {
  if (!current(n)) return;
  tearDown();
  wait();
}

void OrvelConnection::tearDown() {
  timer_.cancel();
  // Moved out first, so that send() and any event during the cancelling find no socket.
  auto socket = std::move(socket_);
  if (!socket) return;
  socket->cancel();
  // QCoro tasks start at once, so the closing goes ahead without being awaited.
  [[maybe_unused]] auto closing = socket->close();
  // The socket may be the one whose event brought us here: free it once that call is over.
  if (auto* app = QCoreApplication::instance()) {
    // Queued on the application, not on the link, whose destruction would discard the call and
    // free the socket early.
    QMetaObject::invokeMethod(
        app, [gone = std::shared_ptr<WsSocket>(std::move(socket))] {}, Qt::QueuedConnection);
  }
}

void OrvelConnection::wait() {
  // Makes the callbacks of the ended attempt stale before the delay begins.
  const Attempt n = ++attempt_;
  const platform::Millis delay = retryDelay_;
  // The current delay is used before it is doubled, so failures in a row wait 1, 2, 4, 8, 16, then
  // 30 s, where 32 is cut to the limit.
  retryDelay_ = std::clamp(delay * 2, platform::Millis::zero(), kLongestRetry);
  setState(LinkState::waiting);
  if (!current(n)) return;  // a listener closed the link
  timer_ = clock_.start(delay, [this, n] {
    if (!current(n)) return;
    [[maybe_unused]] auto next = attempt();
  });
}

bool OrvelConnection::send(const proto::ClientMsg& msg) {
  if (state_ == LinkState::ready && socket_) {
    // A record that cannot be written as JSON and a socket that throws both end as false; the
    // state does not change.
    try {
      socket_->send(QString::fromStdString(proto::toJson(msg).dump()));
      return true;
    } catch (const std::exception& e) {
      kLog.warning("send failed: " + log::errorTypeName(e));
      return false;
    }
  }
  kLog.info("send dropped: link is " + linkStateName(state_).toStdString());
  return false;
}

QCoro::Task<> OrvelConnection::close() {
  // The state is set before the streams close, so a second call returns at once even while the
  // first still waits.
  if (state_ == LinkState::closed) co_return;
  ++attempt_;
  tearDown();
  setState(LinkState::closed);
  streamsOpen_ = false;
  // With no delivery queued nobody else would emit the signal, and waiting for it would never end.
  if (!deliveryQueued_) {
    Q_EMIT streamsClosed();
    co_return;
  }
  co_await qCoro(this, &OrvelConnection::streamsClosed);
}

void OrvelConnection::setState(LinkState state) {
  // Assigned before the signal, so that slots read the new state.
  state_ = state;
  Q_EMIT changed();
}

void OrvelConnection::publish(Event event) {
  if (!streamsOpen_) return;
  pending_.push_back(std::move(event));
  // One queued delivery empties the whole queue, however many events join it.
  if (deliveryQueued_) return;
  deliveryQueued_ = true;
  QMetaObject::invokeMethod(this, &OrvelConnection::deliver, Qt::QueuedConnection);
}

void OrvelConnection::deliver() {
  QPointer<OrvelConnection> self(this);
  while (!pending_.empty()) {
    // Taken off the queue before the signal, since a slot may publish more. deliveryQueued_ is
    // still true then, so this same loop picks those up.
    Event event = std::move(pending_.front());
    pending_.pop_front();
    if (const auto* frame = std::get_if<proto::ServerMsg>(&event)) {
      Q_EMIT message(*frame);
    } else {
      Q_EMIT readyAgain();
    }
    // A slot may have destroyed the link; no member may be touched after that.
    if (!self) return;
  }
  deliveryQueued_ = false;
  // close() ran while this delivery was queued or under way and left the signal to it.
  if (!streamsOpen_) Q_EMIT streamsClosed();
}

}  // namespace orvel::net
