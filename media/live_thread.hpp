#pragma once

// A named thread of a live stream that can be waited for with a time limit: it tells when its
// body has returned, and one that does not end in time is let go, never killed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace orvel::media {

class LiveThread {
 public:
  LiveThread() = default;
  LiveThread(LiveThread&&) noexcept = default;
  LiveThread& operator=(LiveThread&& other) noexcept;
  ~LiveThread();  // a thread still running is let go

  // Starts `body` on a thread named `name`; the error is the system's text.
  static base::Result<LiveThread> start(std::string name, std::function<void()> body);

  bool running() const { return thread_.joinable(); }
  bool finished() const { return finished_ && finished_->load(); }

  // Polls every 5 ms until the body has returned, then joins: true. When `limit` passes first
  // the thread is let go: false. A thread already let go or never started gives true.
  bool joinUntil(std::chrono::milliseconds limit);

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace orvel::media
