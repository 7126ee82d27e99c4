/*
 * Runs tasks on a fixed set of workers fed from one queue, and on extra threads made one per
 * blocking task. Each task has a small state shared with its handle, which carries the stop
 * request one way and the finished flag the other. The threads and the runtime object share
 * ownership of the queue, the running list and the live-thread count, so a thread that outlasts a
 * shutdown still has what it uses. Shutdown closes the queue, requests stops and watches that
 * count reach zero.
 */
#include "helper/shell/session_runtime.hpp"

#include <algorithm>

#include "base/thread_name.hpp"

namespace orvel::helper::shell {

bool TaskHandle::finished() const {
  // A handle without a state counts as finished, so waiting on a default-made one returns at once.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TaskHandle::waitFor(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // A negative limit is raised to 0, which makes the call a plain check of the flag.
  return state_->done.wait_for(lock, std::max(limit, std::chrono::milliseconds(0)),
                               [&] { return state_->finished; });
}

void TaskHandle::cancel() {
  if (state_) state_->stop.request_stop();
}

ThreadStarter plainThreadStarter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

namespace {

void markFinished(TaskHandle::State& state) {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notify between testing the
    // flag and going to sleep.
    std::lock_guard lock(state.mutex);
    state.finished = true;
  }
  state.done.notify_all();
}

// Every path ends in markFinished, whether the task ran, threw or was cancelled before it began,
// so no waiter is left hanging.
void runTask(const SessionRuntime::Task& task, TaskHandle::State& state) {
  if (!state.stop.stop_requested()) {
    try {
      task(state.stop.get_token());
    } catch (...) {
      // A task's failure is its own: it reports through its own channel or not at all.
    }
  }
  markFinished(state);
}

}  // namespace

struct SessionRuntime::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable ended;  // a thread of the runtime ended
  std::deque<std::pair<Task, std::shared_ptr<TaskHandle::State>>> queue;
  // Tasks now on a thread, both worker and blocking ones; shutdown goes through this list to
  // request their stops.
  std::vector<std::shared_ptr<TaskHandle::State>> running;
  std::vector<std::thread> workers;
  ThreadStarter starter;
  std::string name;
  std::size_t live = 0;  // worker and blocking threads that have not ended
  bool closing = false;

  void forget(const std::shared_ptr<TaskHandle::State>& state) {
    running.erase(std::remove(running.begin(), running.end(), state), running.end());
  }

  void threadEnded() {
    {
      std::lock_guard lock(mutex);
      --live;
    }
    ended.notify_all();
  }

  void workerLoop() {
    for (;;) {
      std::pair<Task, std::shared_ptr<TaskHandle::State>> item;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return closing || !queue.empty(); });
        // Closing wins over queued work: shutdown takes over what is left in the queue and marks
        // it finished.
        if (closing) break;
        item = std::move(queue.front());
        queue.pop_front();
        // Listed under the same lock as the pop, so shutdown finds each task either in the queue
        // or among the running ones.
        running.push_back(item.second);
      }
      runTask(item.first, *item.second);
      // Declared after `item`, so the lock is released first and the task's captures are destroyed
      // with the mutex free.
      std::lock_guard lock(mutex);
      forget(item.second);
    }
    threadEnded();
  }
};

SessionRuntime::SessionRuntime(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

base::Result<std::unique_ptr<SessionRuntime>> SessionRuntime::create(std::size_t workers,
                                                                     ThreadStarter starter,
                                                                     std::string name) {
  auto shared = std::make_shared<Shared>();
  shared->starter = std::move(starter);
  shared->name = std::move(name);
  std::unique_ptr<SessionRuntime> runtime(new SessionRuntime(shared));
  // A request for 0 workers still starts one; otherwise spawned tasks would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    try {
      {
        std::lock_guard lock(shared->mutex);
        // Counted before the thread exists, because the thread itself takes the count down when it
        // ends.
        ++shared->live;
      }
      shared->workers.push_back(shared->starter([shared] {
        base::nameThisThread(shared->name);
        shared->workerLoop();
      }));
    } catch (const std::system_error& error) {
      {
        std::lock_guard lock(shared->mutex);
        --shared->live;
      }
      // When the second worker fails to start, the first is already waiting for work; this ends it
      // before the error is returned.
      runtime->shutdown(std::chrono::milliseconds(1000));
      return base::Error{error.what()};
    }
  }
  return runtime;
}

SessionRuntime::~SessionRuntime() {
  shutdown(std::nullopt);
}

TaskHandle SessionRuntime::spawn(Task task) {
  auto state = std::make_shared<TaskHandle::State>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) {
      state->finished = true;
      return TaskHandle(state);
    }
    shared_->queue.emplace_back(std::move(task), state);
  }
  shared_->work.notify_one();
  return TaskHandle(state);
}

TaskHandle SessionRuntime::spawnBlocking(Task task, bool* started) {
  auto state = std::make_shared<TaskHandle::State>();
  if (started) *started = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) {
      state->finished = true;
      return TaskHandle(state);
    }
    // Counted and listed before the thread starts, so a shutdown in between already waits for it
    // and its stop request reaches the task.
    ++shared_->live;
    shared_->running.push_back(state);
  }
  try {
    // The thread is detached and never joined; the `live` count is how shutdown learns that it has
    // ended.
    shared_
        ->starter([shared = shared_, state, task = std::move(task)] {
          base::nameThisThread(shared->name + "-blk");
          runTask(task, *state);
          {
            std::lock_guard lock(shared->mutex);
            shared->forget(state);
          }
          shared->threadEnded();
        })
        .detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->live;
      shared_->forget(state);
    }
    markFinished(*state);
    return TaskHandle(state);
  }
  if (started) *started = true;
  return TaskHandle(state);
}

bool SessionRuntime::shutdown(std::optional<std::chrono::milliseconds> wait) {
  std::deque<std::pair<Task, std::shared_ptr<TaskHandle::State>>> dropped;
  std::vector<std::thread> workers;
  bool allEnded = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    // Taken out under the lock but marked finished only after it is released, so waiters wake and
    // the captures go away without holding up the workers.
    dropped.swap(shared_->queue);
    for (auto& state : shared_->running) state->stop.request_stop();
    workers.swap(shared_->workers);
    shared_->work.notify_all();
    if (wait) {
      // Waiting releases the mutex, which the threads need in order to leave their loops and lower
      // `live`.
      allEnded = shared_->ended.wait_for(lock, *wait, [&] { return shared_->live == 0; });
    } else {
      allEnded = shared_->live == 0;
    }
  }
  for (auto& [task, state] : dropped) markFinished(*state);
  // Every thread holds the shared state it needs; those still running are let go.
  for (auto& worker : workers) {
    // With `live` at 0 each worker is past its last use of the shared state, so the join is brief.
    // A second shutdown finds the vector empty and joins nothing.
    if (allEnded && worker.joinable()) {
      worker.join();
    } else if (worker.joinable()) {
      worker.detach();
    }
  }
  return allEnded;
}

// Gives 0 after a shutdown, which moves the threads out of the vector.
std::size_t SessionRuntime::workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers.size();
}

}  // namespace orvel::helper::shell
