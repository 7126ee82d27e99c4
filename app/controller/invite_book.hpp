#pragma once

// My open invite codes for the invite section: load them, make a new one, and explain every
// refusal in a sentence. Logout clears the book and moves its generation on, so an answer that
// arrives after a logout never lands in the next login's book.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/net/orvel_api.hpp"
#include "proto/http_bodies.hpp"
#endif

namespace orvel::controller {

class InviteBook : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxOpen = 5;

  // The session's API, or ApiException(0, "network", "Logged out.") without one; the wall clock
  // in ms since the epoch for a new invite's time.
  InviteBook(std::function<net::OrvelApi()> api, std::function<std::int64_t()> nowMs,
             QObject* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> mint();
  void clear();

  const std::vector<proto::OpenInvite>& invites() const { return invites_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  std::int64_t generation() const { return generation_; }

 signals:
  void changed();

 private:
  // Runs one request behind the busy flag; `apply` takes its answer while the generation holds.
  template <class T, class Apply>
  QCoro::Task<> request(QCoro::Task<T> (*call)(const net::OrvelApi&), Apply apply);

  std::function<net::OrvelApi()> api_;
  std::function<std::int64_t()> nowMs_;
  std::vector<proto::OpenInvite> invites_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::int64_t generation_ = 0;
};

QString inviteError(const QString& code);

}  // namespace orvel::controller
