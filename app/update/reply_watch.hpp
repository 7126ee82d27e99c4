#pragma once

// Waits on one network reply with time limits on the app's clock: for its head, for each new
// piece of its body, or for its end.

#include <QMetaObject>
#include <QNetworkReply>
#include <coroutine>
#include <functional>
#include <memory>

#include "app/platform/clock.hpp"

namespace orvel::update {

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    if (reply) reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

class ReplyWatch {
 public:
  ReplyWatch(QNetworkReply& reply, platform::Clock& clock) : reply_(reply), clock_(clock) {}
  ReplyWatch(const ReplyWatch&) = delete;
  ReplyWatch& operator=(const ReplyWatch&) = delete;

  class Wait {
   public:
    Wait(ReplyWatch& watch, platform::Millis limit, std::function<bool()> ready)
        : watch_(watch), limit_(limit), ready_(std::move(ready)) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() { stop(); }

    // `co_await wait` works on this trivial handle, so the wait itself is never copied.
    struct Handle {
      Wait* wait;
      bool await_ready() const { return wait->ready_(); }
      void await_suspend(std::coroutine_handle<> waiting) { wait->suspend(waiting); }
      // False when the limit passed first.
      bool await_resume() const noexcept { return !wait->timedOut_; }
    };
    Handle operator co_await() & { return Handle{this}; }

   private:
    void suspend(std::coroutine_handle<> waiting);
    void stop();
    void wake(bool timedOut);

    ReplyWatch& watch_;
    platform::Millis limit_;
    std::function<bool()> ready_;
    std::coroutine_handle<> waiting_;
    QMetaObject::Connection head_, data_, end_;
    platform::Timer timer_;
    bool timedOut_ = false;
  };

  // The status line and headers are there (or the reply ended).
  Wait head(platform::Millis limit);
  // Body bytes can be read (or the reply ended).
  Wait data(platform::Millis limit);
  // The reply ended.
  Wait end(platform::Millis limit);

  bool hasHead() const;
  int status() const;

 private:
  QNetworkReply& reply_;
  platform::Clock& clock_;
};

}  // namespace orvel::update
