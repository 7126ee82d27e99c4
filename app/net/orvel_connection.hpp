#pragma once

// The link to the Orvel server: one WebSocket per logged-in session, opened with the session
// token, up once the server's `ready` frame came, reopened with back-off when it drops.

#include <qcoro/qcorotask.h>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>
#include <deque>
#include <memory>
#include <variant>

#include "app/net/ws_io.hpp"
#include "app/platform/clock.hpp"
#ifndef Q_MOC_RUN  // moc need not read the records, and their templates confuse it
#include "proto/client_frames.hpp"
#include "proto/server_frames.hpp"
#endif

namespace orvel::net {

enum class LinkState { connecting, ready, waiting, loggedOut, closed };

// The member's name ("loggedOut"); the printable form adds "LinkState." before it.
QString linkStateName(LinkState state);
QString toString(LinkState state);

// The WebSocket address of a server address: ws or wss, the same host and port, the path
// without one trailing "/" followed by "/ws"; no user information, query or fragment.
QUrl wsUri(const QUrl& server);

class OrvelConnection : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kClientVersion = "0.188.0";
  static constexpr platform::Millis kReadyLimit{10000};
  static constexpr platform::Millis kFirstRetry{1000};
  static constexpr platform::Millis kLongestRetry{30000};
  // What one turn of the event loop spends on incoming frames before the rest waits.
  static constexpr platform::Millis kTurnSlice{6};

  // Nothing happens until start(). The connector defaults to connectIo on `clock`. The link logs
  // on the logger "net.ws".
  OrvelConnection(QUrl server, QString token, platform::Clock& clock, WsConnector connector = {},
                  QObject* parent = nullptr);
  ~OrvelConnection() override;

  // The first call makes the first attempt and completes when its connect step is over; later
  // calls do nothing.
  QCoro::Task<> start();

  // Sends one frame while the link is ready; false when it was not sent (nothing is queued).
  bool send(const proto::ClientMsg& msg);

  // Closes the link for good; completes when the frames published before have been delivered.
  QCoro::Task<> close();

  LinkState state() const noexcept { return state_; }

 Q_SIGNALS:
  // After every state assignment.
  void changed();
  // Every frame read, `ready` included, in arrival order, after the publishing step returned.
  void message(const orvel::proto::ServerMsg& frame);
  // Once for every `ready` after the first on this link.
  void readyAgain();
  // The frame and ready-again streams are closed; nothing follows.
  void streamsClosed();

 private:
  using Attempt = std::uint64_t;
  struct ReadyAgain {};
  using Event = std::variant<proto::ServerMsg, ReadyAgain>;

  QCoro::Task<> attempt();
  void onText(Attempt n, const QString& text);
  void handleText(Attempt n, const QString& text);
  void drainInbox();
  void drop(Attempt n);
  void tearDown();
  void wait();
  void setState(LinkState state);
  void publish(Event event);
  void deliver();
  bool current(Attempt n) const noexcept { return n == attempt_; }

  QUrl server_;
  QString token_;
  platform::Clock& clock_;
  WsConnector connector_;
  LinkState state_ = LinkState::connecting;
  platform::Millis retryDelay_ = kFirstRetry;
  bool started_ = false;
  bool hadReady_ = false;
  // Frames of a burst beyond what one turn of the event loop may spend on them, in order.
  std::deque<std::pair<Attempt, QString>> inbox_;
  bool draining_ = false;
  bool turnMarked_ = false;
  QElapsedTimer turnSpent_;
  bool streamsOpen_ = true;
  Attempt attempt_ = 0;
  std::unique_ptr<WsSocket> socket_;
  platform::Timer timer_;
  std::deque<Event> pending_;
  bool deliveryQueued_ = false;
};

}  // namespace orvel::net
