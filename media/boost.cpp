/*
 * Raises the calling thread's priority and hands back a ThreadBoost that puts it back.
 * capturePriorityBoost tries the scheduler class first and then the nice value, and gives an empty
 * boost when neither works, so callers need no error path. Reading, raising and restoring act on
 * whichever thread calls them, so a boost has to be undone on the thread it was made on.
 */
#include "media/boost.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace orvel::media {
namespace {

constexpr std::string_view kPriorityTarget = "orvel_client::audio::priority";
constexpr std::string_view kBoostTarget = "orvel_client::stream::boost::imp";

id_t threadId() {
  return static_cast<id_t>(syscall(SYS_gettid));
}

Status trySchedulerJoin(std::string_view) {
  return Error{"AvSetMmThreadCharacteristicsW: not available on this system"};
}

}  // namespace

ThreadBoost ThreadBoost::aboveNormal(int previousPriority) {
  ThreadBoost boost;
  boost.kind_ = Kind::aboveNormal;
  boost.previous_ = previousPriority;
  return boost;
}

// The source is set to none so that its destructor does not restore the priority while the new
// object still holds the boost.
ThreadBoost::ThreadBoost(ThreadBoost&& other) noexcept
    : kind_(other.kind_), previous_(other.previous_), task_(std::move(other.task_)) {
  other.kind_ = Kind::none;
}

ThreadBoost& ThreadBoost::operator=(ThreadBoost&& other) noexcept {
  if (this != &other) {
    // The boost held so far is undone first, or its previous priority would be lost.
    undo();
    kind_ = other.kind_;
    previous_ = other.previous_;
    task_ = std::move(other.task_);
    other.kind_ = Kind::none;
  }
  return *this;
}

void ThreadBoost::undo() {
  const Kind kind = kind_;
  if (kind == Kind::priorityClass) leavePriorityClass(*this);
  // Cleared before the restore, so a second call finds nothing to do.
  kind_ = Kind::none;
  if (kind == Kind::aboveNormal) restoreThreadPriority(previous_);
}

Result<ThreadBoost> joinPriorityClass(std::string_view task) {
  auto joined = trySchedulerJoin(task);
  if (!joined) joined = trySchedulerJoin(task);  // the service may answer on a second try
  if (!joined) {
    base::logEvent(base::LogLevel::debug, kPriorityTarget,
              "MMCSS " + std::string(task) + " unavailable; the thread keeps normal priority",
              {{"error", joined.error()}});
    return Error{joined.error()};
  }
  return ThreadBoost{};  // never reached here
}

void leavePriorityClass(ThreadBoost&) {
  // No scheduler registration can exist on this system, so there is nothing to leave.
}

std::optional<int> currentThreadPriority() {
  errno = 0;
  const int priority = getpriority(PRIO_PROCESS, threadId());
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from it.
  if (priority == -1 && errno != 0) return std::nullopt;
  return priority;
}

ThreadBoost capturePriorityBoost() {
  if (auto joined = joinPriorityClass("Capture")) return joined.take();
  const auto previous = currentThreadPriority();
  if (!previous) return ThreadBoost{};
  // A lower nice value means a higher priority: from 0 the thread goes to -5. The system may
  // refuse this to an unprivileged process, and then nothing is left to undo.
  if (setpriority(PRIO_PROCESS, threadId(), *previous - kAboveNormalNiceStep) != 0) {
    return ThreadBoost{};
  }
  return ThreadBoost::aboveNormal(*previous);
}

void restoreThreadPriority(int priority) {
  if (setpriority(PRIO_PROCESS, threadId(), priority) != 0) {
    base::logEvent(base::LogLevel::debug, kBoostTarget, "thread priority not restored",
              {{"error", std::string("setpriority: ") + std::strerror(errno)}});
  }
}

}  // namespace orvel::media
