#pragma once

// The viewer window's one inbox for what other threads tell it: app commands, the session's
// events and the decoder's events, in the order they came, each waking the window's loop.

#include <deque>
#include <functional>
#include <mutex>

#include "helper/watch/viewer_state.hpp"

namespace orvel::helper::watch {

class ViewerInbox {
 public:
  // False once the window has gone; the message is dropped then.
  bool post(ViewerMessage message) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      messages_.push_back(std::move(message));
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }
  std::deque<ViewerMessage> drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  void setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    messages_.clear();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ViewerMessage> messages_;
  std::function<void()> wake_;
  bool closed_ = false;
};

}  // namespace orvel::helper::watch
