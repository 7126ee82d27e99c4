/*
 * Runs a callable on a named thread and tracks its end through an atomic flag held jointly by the
 * thread and the LiveThread object, so a detached thread can still set it after the object is
 * gone. joinUntil watches the flag and joins only once it is set, so the join itself has almost
 * nothing left to wait for.
 */
#include "media/live_thread.hpp"

#include <system_error>

#include "base/thread_name.hpp"

namespace orvel::media {

LiveThread& LiveThread::operator=(LiveThread&& other) noexcept {
  if (this != &other) {
    // Move-assigning over a std::thread that is still joinable calls std::terminate, so the old
    // one is detached first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

LiveThread::~LiveThread() {
  if (thread_.joinable()) thread_.detach();
}

base::Result<LiveThread> LiveThread::start(std::string name, std::function<void()> body) {
  LiveThread thread;
  thread.finished_ = std::make_shared<std::atomic<bool>>(false);
  try {
    thread.thread_ = std::thread([name = std::move(name), body = std::move(body),
                                  finished = thread.finished_]() mutable {
      base::nameThisThread(name);
      try {
        body();
      } catch (...) {
        // An abnormal end counts as an end; the waiter drops it.
      }
      body = nullptr;  // what the body held goes before the end is told
      finished->store(true);
    });
  } catch (const std::system_error& error) {
    return base::Error{error.what()};
  }
  return thread;
}

bool LiveThread::joinUntil(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished_->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread_.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
  return true;
}

}  // namespace orvel::media
