#pragma once

// The stand-in Orvel server as a child process on loopback, with its test-control API, and
// bounded waits on the Qt event loop for the tests that talk to it.

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "proto/wire_error.hpp"

namespace orvel::net::testing {

// The process's QCoreApplication, made on first use.
QCoreApplication& app();

// Runs the event loop until `done` holds or `ms` of real time passed; answers `done()`.
bool waitUntil(const std::function<bool()>& done, int ms = 10000);

// Runs the event loop until the task finished (at most `ms`), then gives its result or failure.
template <class T>
T finish(QCoro::Task<T>&& task, int ms = 10000) {
  if (!waitUntil([&] { return task.isReady(); }, ms))
    throw std::runtime_error("the task did not finish in time");
  std::optional<T> out;
  std::exception_ptr failure;
  [](QCoro::Task<T>& t, std::optional<T>& o, std::exception_ptr& f) -> QCoro::Task<> {
    try {
      o.emplace(co_await t);
    } catch (...) {
      f = std::current_exception();
    }
  }(task, out, failure);
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The same for a task without a result.
inline void finish(QCoro::Task<>&& task, int ms = 10000) {
  finish(
      [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
      }(std::move(task)),
      ms);
}

class StandIn {
 public:
  // Starts `node orvel_server.js --demo --test-control` and waits for its port.
  explicit StandIn(QStringList extraArgs = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const noexcept { return port_; }
  QUrl url() const;

  // POST /_test/<op> with a JSON body; the JSON answer.
  proto::Json control(const QString& op, const proto::Json& body = proto::Json::object());
  // A session token for a demo user.
  QString token(const QString& username = QStringLiteral("demo"));

 private:
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
};

}  // namespace orvel::net::testing
