#pragma once

// Waits inside a coroutine for a Qt object to reach a state, bounded by the app's clock.

#include <QObject>
#include <coroutine>
#include <functional>
#include <vector>

#include "app/platform/clock.hpp"

namespace orvel::sound {

enum class WaitEnd { reached, late, gone };

// `reached` is checked at once and again on every emission of the signals that `watch`
// connects to the poke it is given. When `subject` is destroyed meanwhile the wait ends as
// `gone`, and the waiting coroutine must not touch what owned it.
class SignalWait {
 public:
  using Watch = std::function<std::vector<QMetaObject::Connection>(std::function<void()> poke)>;

  SignalWait(QObject* subject, std::function<bool()> reached, Watch watch, platform::Clock& clock,
             platform::Millis limit)
      : subject_(subject),
        reached_(std::move(reached)),
        watch_(std::move(watch)),
        clock_(clock),
        limit_(limit) {}

  bool await_ready() const { return reached_(); }

  void await_suspend(std::coroutine_handle<> waiting) {
    connections_ = watch_([this, waiting] {
      if (reached_()) finish(waiting, WaitEnd::reached);
    });
    connections_.push_back(QObject::connect(subject_, &QObject::destroyed,
                                            [this, waiting] { finish(waiting, WaitEnd::gone); }));
    timer_ = clock_.start(limit_, [this, waiting] { finish(waiting, WaitEnd::late); });
  }

  WaitEnd await_resume() const noexcept { return end_; }

 private:
  void finish(std::coroutine_handle<> waiting, WaitEnd end) {
    for (const auto& connection : connections_) QObject::disconnect(connection);
    timer_.cancel();
    end_ = end;
    waiting.resume();  // may end the frame that holds this wait: nothing after it
  }

  QObject* subject_;
  std::function<bool()> reached_;
  Watch watch_;
  platform::Clock& clock_;
  platform::Millis limit_;
  std::vector<QMetaObject::Connection> connections_;
  platform::Timer timer_;
  WaitEnd end_ = WaitEnd::reached;
};

}  // namespace orvel::sound
