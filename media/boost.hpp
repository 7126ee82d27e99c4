#pragma once

// Raises the calling thread's priority for capture work and undoes it. The multimedia class
// scheduler of other systems does not exist here, so joining it always fails and the thread is
// raised by its nice value instead (setpriority on the thread id).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvel::media {

using base::done;
using base::Error;
using base::Result;
using base::Status;

// How far "above normal" lowers the thread's nice value.
inline constexpr int kAboveNormalNiceStep = 5;

// What raising the priority left behind; undone when dropped, on the thread that made it.
class ThreadBoost {
 public:
  enum class Kind { none, priorityClass, aboveNormal };

  ThreadBoost() = default;
  static ThreadBoost aboveNormal(int previousPriority);
  ThreadBoost(ThreadBoost&& other) noexcept;
  ThreadBoost& operator=(ThreadBoost&& other) noexcept;
  ThreadBoost(const ThreadBoost&) = delete;
  ThreadBoost& operator=(const ThreadBoost&) = delete;
  ~ThreadBoost() { undo(); }

  Kind kind() const { return kind_; }
  int previousPriority() const { return previous_; }
  // Restores what was changed; does nothing the second time.
  void undo();

 private:
  Kind kind_ = Kind::none;
  int previous_ = 0;
  std::string task_;
};

// Always a failure here: the scheduler service does not exist.
Result<ThreadBoost> joinPriorityClass(std::string_view task);
void leavePriorityClass(ThreadBoost& boost);
ThreadBoost capturePriorityBoost();
void restoreThreadPriority(int priority);
// The calling thread's nice value; none when it cannot be read.
std::optional<int> currentThreadPriority();

}  // namespace orvel::media
