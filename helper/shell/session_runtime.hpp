#pragma once

// The runtime a live session runs on: a fixed set of worker threads that take tasks in order,
// and a pool of blocking threads made on demand for work that waits (a capture device, a join
// of a thread). Tasks are plain functions with a stop token; the runtime cannot take a running
// task away from its thread, so a stop is a request the task reads at its own wait points, and
// a shutdown that does not wait leaves what still runs to the end of the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace orvel::helper::shell {

inline constexpr std::size_t kSessionWorkers = 2;
inline constexpr std::chrono::milliseconds kRuntimeShutdownWait{1000};

// One spawned task: whether it has finished, a bounded wait for it, and its stop request.
class TaskHandle {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::stop_source stop;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // True when the task finished within `limit` (at once for a task already over).
  bool waitFor(std::chrono::milliseconds limit) const;
  // Asks the task to stop; a task that has not started yet never runs.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// Starts one thread; a failure is thrown as std::system_error, as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
ThreadStarter plainThreadStarter();

class SessionRuntime {
 public:
  using Task = std::function<void(std::stop_token)>;

  // The workers are named `name` (the kernel keeps its first 15 bytes). A thread that cannot be
  // started gives the system's error text; nothing of the runtime is left then.
  static base::Result<std::unique_ptr<SessionRuntime>> create(
      std::size_t workers = kSessionWorkers, ThreadStarter starter = plainThreadStarter(),
      std::string name = "orvel-live-rt");

  ~SessionRuntime();  // shuts down at once when that was not done yet
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  // Queues the task for the next free worker.
  TaskHandle spawn(Task task);
  // Runs the task on a blocking thread of its own, started now. A thread that cannot be started
  // runs nothing: the handle is finished at once and `started` (when given) is set to false.
  TaskHandle spawnBlocking(Task task, bool* started = nullptr);

  // Runs `body` as a task on a worker and waits on the calling thread for its result.
  template <class F>
  auto blockOn(F body) -> decltype(body()) {
    using R = decltype(body());
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    spawn([promise, body = std::move(body)](std::stop_token) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          promise->set_value();
        } else {
          promise->set_value(body());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  // Stops taking tasks, drops the queued ones, asks the running ones to stop and waits for the
  // workers and blocking threads at most `wait` (none: not at all). Threads still running then
  // are let go. True when everything had ended.
  bool shutdown(std::optional<std::chrono::milliseconds> wait);

  std::size_t workers() const;

 private:
  struct Shared;
  explicit SessionRuntime(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvel::helper::shell
