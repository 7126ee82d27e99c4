#pragma once

// Raises the calling thread's priority for capture work and undoes it. The multimedia class
// scheduler of other systems does not exist here, so joining it always fails and the thread is
// raised by its nice value instead (setpriority on the thread id).

#include <optional>
#include <string>
#include <string_view>

#include "stream/result.hpp"

namespace orvel::client {

// How far "above normal" lowers the thread's nice value.
inline constexpr int kAboveNormalNiceStep = 5;

// What raising the priority left behind; undone when dropped, on the thread that made it.
class ThreadBoost {
 public:
  enum class Kind { none, mmcss, above_normal };

  ThreadBoost() = default;
  static ThreadBoost above_normal(int previous_priority);
  ThreadBoost(ThreadBoost&& other) noexcept;
  ThreadBoost& operator=(ThreadBoost&& other) noexcept;
  ThreadBoost(const ThreadBoost&) = delete;
  ThreadBoost& operator=(const ThreadBoost&) = delete;
  ~ThreadBoost() { undo(); }

  Kind kind() const { return kind_; }
  int previous_priority() const { return previous_; }
  // Restores what was changed; does nothing the second time.
  void undo();

 private:
  Kind kind_ = Kind::none;
  int previous_ = 0;
  std::string task_;
};

// Always a failure here: the scheduler service does not exist.
Result<ThreadBoost> mmcss_join(std::string_view task);
void mmcss_leave(ThreadBoost& boost);
ThreadBoost mmcss_capture();
void restore_thread_priority(int priority);
// The calling thread's nice value; none when it cannot be read.
std::optional<int> current_thread_priority();

}  // namespace orvel::client
