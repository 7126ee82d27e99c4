#pragma once

// Device work one piece at a time: each piece starts once the one before it ended, whether that
// one succeeded or failed, so that a choice in the settings, a device change and a re-selection
// never interleave. A failure is logged with the piece's name and the queue goes on.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel::voice {

class DeviceQueue {
 public:
  using Failed = std::function<void(const std::string& name, std::exception_ptr error)>;

  explicit DeviceQueue(Failed failed) : failed_(std::move(failed)) {}

  // Ends once the piece ran; never throws.
  QCoro::Task<> add(std::string name, std::function<QCoro::Task<>()> work) {
    // Named values only: g++ 12 destroys some temporaries of a coroutine body twice.
    std::shared_ptr<Done> mine = std::make_shared<Done>();
    std::shared_ptr<Done> before = tail_;
    tail_ = mine;
    // The queue's owner may be gone by the time this piece runs out; nothing of it is touched.
    const Failed failed = failed_;
    if (!before->finished) {
      Waiter waiter{before};
      co_await waiter;
    }
    try {
      co_await work();
    } catch (...) {
      if (failed) failed(name, std::current_exception());
    }
    mine->finish();
  }

  bool idle() const { return tail_->finished; }

 private:
  struct Done {
    bool finished = false;
    std::vector<std::coroutine_handle<>> waiting;
    void finish() {
      finished = true;
      for (auto h : std::exchange(waiting, {})) h.resume();
    }
  };
  struct Waiter {
    std::shared_ptr<Done> done;
    bool await_ready() const noexcept { return done->finished; }
    void await_suspend(std::coroutine_handle<> h) { done->waiting.push_back(h); }
    void await_resume() const noexcept {}
  };

  static std::shared_ptr<Done> finished() {
    auto d = std::make_shared<Done>();
    d->finished = true;
    return d;
  }

  Failed failed_;
  std::shared_ptr<Done> tail_ = finished();
};

}  // namespace orvel::voice
