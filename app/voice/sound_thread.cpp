/*
 * Raises the priority of the calling thread for sound work and returns a text saying what was
 * reached. It tries real-time scheduling directly, then through RealtimeKit, then a nice value by
 * the same two routes, and stops at the first success. If all fail, the text carries the error of
 * the first attempt.
 */
#include "app/voice/sound_thread.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <cerrno>
#include <cstring>

namespace orvel::voice {

namespace {

constexpr int kRealtimePriority = 10;
constexpr int kNice = -11;

// The real-time service hands out real-time only to processes that bound a real-time thread's
// run without a pause; a sound thread never runs that long.
void boundRealtimeRun() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
  constexpr rlim_t kMaxUs = 200000;
  // Limits are only ever lowered: unlimited becomes 200000 µs, while 100000 µs stays. The soft
  // limit then follows so that it does not exceed the hard one.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kMaxUs) limit.rlim_max = kMaxUs;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_RTTIME, &limit);
}

bool askRealtimeKit(const char* method, pid_t thread, QVariant value) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  auto call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.RealtimeKit1"), QStringLiteral("/org/freedesktop/RealtimeKit1"),
      QStringLiteral("org.freedesktop.RealtimeKit1"), QString::fromLatin1(method));
  call << QVariant::fromValue(static_cast<qulonglong>(thread)) << value;
  // Blocks for up to 1000 ms; an error reply or a timeout counts as a refusal.
  return bus.call(call, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

std::string raiseSoundThread() {
  const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  // The reset flag keeps children of this thread from inheriting real-time scheduling.
  if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
    return "real-time priority " + std::to_string(kRealtimePriority);
  // Copied at once, because the calls below may overwrite errno.
  const std::string refused = std::strerror(errno);
  boundRealtimeRun();
  if (askRealtimeKit("MakeThreadRealtime", thread, QVariant::fromValue(static_cast<uint>(kRealtimePriority))))
    return "real-time priority " + std::to_string(kRealtimePriority) + " (RealtimeKit)";
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kNice) == 0)
    return "nice " + std::to_string(kNice);
  if (askRealtimeKit("MakeThreadHighPriority", thread, QVariant::fromValue(kNice)))
    return "nice " + std::to_string(kNice) + " (RealtimeKit)";
  return "normal priority: " + refused;
}

}  // namespace orvel::voice
