/*
 * Runs a PulseAudio main loop on its own thread and keeps at most one server connection on it,
 * replaced when found broken. Callers either block in `readyContext` or leave work with
 * `whenReady`, which `onState` runs once the connection is up or has failed. Questions go through
 * `query`, whose answers the loop's thread writes into a `Query` on the caller's stack. The loop's
 * lock guards the connection and the waiting work; the watchers have a mutex of their own, taken
 * second where both are held.
 */
#include "app/sound/pulse_link.hpp"

#include <condition_variable>
#include <utility>

namespace orvel::sound {

struct PulseLink::Query {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::vector<PulseDevice> devices;
  std::optional<std::string> source;
  std::optional<std::string> sink;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    // Notified after the mutex is let go; the `Query` still exists here, because `query` must take
    // the loop's lock before it returns and this callback runs holding it.
    cv.notify_all();
  }
};

namespace {

PulseDevice sourceDevice(const pa_source_info& info) {
  return {info.name ? info.name : "", info.description ? info.description : "",
          info.monitor_of_sink != PA_INVALID_INDEX};
}

PulseDevice sinkDevice(const pa_sink_info& info) {
  return {info.name ? info.name : "", info.description ? info.description : "", false};
}

// One answer of a device list: a device, or the list's end.
template <typename Q, typename Info, PulseDevice (*Make)(const Info&)>
void addDevice(pa_context*, const Info* info, int eol, void* data) {
  auto& q = *static_cast<Q*>(data);
  if (eol) return q.finish();
  if (!info) return;
  std::lock_guard lock(q.mutex);
  q.devices.push_back(Make(*info));
}

}  // namespace

std::shared_ptr<PulseLink> PulseLink::shared() {
  static std::mutex mutex;
  static std::weak_ptr<PulseLink> current;
  std::lock_guard lock(mutex);
  // Only a weak reference is kept, so the link ends with its last user and the next call makes a
  // new one.
  if (auto link = current.lock()) return link;
  std::shared_ptr<PulseLink> link(new PulseLink("orvel-sound-io", true));
  current = link;
  return link;
}

std::shared_ptr<PulseLink> PulseLink::dedicated(const char* thread, std::function<void()> onThread) {
  std::shared_ptr<PulseLink> link(new PulseLink(thread, false));
  if (onThread) {
    auto* once = new std::function<void()>(std::move(onThread));
    pa_threaded_mainloop_once_unlocked(
        link->loop_,
        [](pa_threaded_mainloop*, void* data) {
          // The heap copy is owned here from now on and freed after its one run, which happens
          // without the loop's lock.
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
          (*fn)();
        },
        once);
  }
  return link;
}

PulseLink::PulseLink(const char* thread, bool watching) : watching_(watching) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, thread);
  pa_threaded_mainloop_start(loop_);
}

PulseLink::~PulseLink() {
  // The lock is let go again before the stop, which waits for the loop's thread while that thread
  // needs the lock to finish. So this must not run on the loop's own thread.
  pa_threaded_mainloop_lock(loop_);
  dropContext();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

PulseLink::Lock::Lock(PulseLink& link) : link_(link) {
  pa_threaded_mainloop_lock(link_.loop_);
}
PulseLink::Lock::~Lock() {
  pa_threaded_mainloop_unlock(link_.loop_);
}

void PulseLink::onState(pa_context* context, void* self) {
  auto& link = *static_cast<PulseLink*>(self);
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    if (link.watching_) link.subscribeChanges(context);
    // The list is emptied before the calls, so that work which calls `whenReady` again adds to a
    // new list and not to the one being walked.
    for (auto& w : std::exchange(link.waiting_, {})) w.ready(context);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // The context goes at the next wish for one; what waited for it hears why now.
    const std::string why = std::string("the sound server could not be reached: ") +
                            pa_strerror(pa_context_errno(context));
    for (auto& w : std::exchange(link.waiting_, {})) w.failed(why);
  }
  pa_threaded_mainloop_signal(link.loop_, 0);
}

void PulseLink::dropContext() {
  if (!context_) return;
  // Callbacks go first: the disconnect changes the state, and `onState` would otherwise be called
  // from within it.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// With the lock held: answers a context that may still be on its way to ready. A failed one is
// replaced here, which is how the link recovers.
pa_context* PulseLink::connecting() {
  if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) dropContext();
  if (context_) return context_;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvel");
  if (!context_) throw PulseError("the sound server could not be reached");
  pa_context_set_state_callback(context_, &PulseLink::onState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string why = pa_strerror(pa_context_errno(context_));
    dropContext();
    throw PulseError("the sound server could not be reached: " + why);
  }
  return context_;
}

pa_context* PulseLink::readyContext() {
  pa_context* context = connecting();
  for (;;) {
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return context;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const std::string why = pa_strerror(pa_context_errno(context));
      dropContext();
      throw PulseError("the sound server could not be reached: " + why);
    }
    // Lets go of the lock while it sleeps, so that the loop's thread can move the connection on;
    // it must not be called on that thread.
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseLink::whenReady(Ready ready, Failed failed) {
  pa_context* context = nullptr;
  try {
    context = connecting();
  } catch (const PulseError& error) {
    return failed(error.what());
  }
  if (pa_context_get_state(context) == PA_CONTEXT_READY) return ready(context);
  waiting_.push_back({std::move(ready), std::move(failed)});
}

// Each new context needs its own subscription, hence the call from `onState` at every ready.
// Letting go of the operation does not cancel it.
void PulseLink::subscribeChanges(pa_context* context) {
  pa_context_set_subscribe_callback(context, &PulseLink::onEvent, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr))
    pa_operation_unref(op);
}

void PulseLink::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  // A plugged-in sink arrives as SINK with NEW and is told; a volume step is SINK with CHANGE and
  // is dropped; a new default is SERVER with CHANGE and is told.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A level or volume change is no change of the list.
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  auto& link = *static_cast<PulseLink*>(self);
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(link.watchMutex_);
    for (auto& [id, fn] : link.watchers_) watchers.push_back(fn);
  }
  for (auto& fn : watchers) fn();
}

int PulseLink::watch(std::function<void()> changed) {
  {
    Lock lock(*this);
    // Connects first, since changes are heard only over a live connection; when that fails it
    // throws and no watcher is added.
    readyContext();
  }
  std::lock_guard lock(watchMutex_);
  const int id = nextWatch_++;
  watchers_[id] = std::move(changed);
  return id;
}

void PulseLink::unwatch(int id) {
  // Under the loop's lock too, so that no call of it is under way once this returns.
  Lock lock(*this);
  // Second, as in `onEvent`, which the loop calls with its lock already held; the other order
  // could deadlock.
  std::lock_guard guard(watchMutex_);
  watchers_.erase(id);
}

void PulseLink::query(Query& q, const std::function<pa_operation*(pa_context*, Query&)>& start) {
  pa_operation* op = nullptr;
  {
    Lock lock(*this);
    op = start(readyContext(), q);
    if (!op) throw PulseError("the sound server refused a question");
  }
  bool done = false;
  {
    std::unique_lock lock(q.mutex);
    done = q.cv.wait_for(lock, kLimit, [&] { return q.done; });
  }
  Lock lock(*this);
  // Cancelled under the lock: no answer reaches `q` after this.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done) throw PulseError("the sound server gave no answer within 2 s");
}

std::vector<PulseDevice> PulseLink::sources() {
  Query q;
  query(q, [](pa_context* c, Query& q) {
    return pa_context_get_source_info_list(c, &addDevice<Query, pa_source_info, &sourceDevice>, &q);
  });
  return std::move(q.devices);
}

std::vector<PulseDevice> PulseLink::sinks() {
  Query q;
  query(q, [](pa_context* c, Query& q) {
    return pa_context_get_sink_info_list(c, &addDevice<Query, pa_sink_info, &sinkDevice>, &q);
  });
  return std::move(q.devices);
}

std::pair<std::optional<std::string>, std::optional<std::string>> PulseLink::defaults() {
  Query q;
  query(q, [](pa_context* c, Query& q) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto& q = *static_cast<Query*>(data);
          {
            // Let go before `finish`, which locks the same mutex. Without an `info` both names
            // stay empty, yet the wait still ends.
            std::lock_guard lock(q.mutex);
            if (info && info->default_source_name) q.source = info->default_source_name;
            if (info && info->default_sink_name) q.sink = info->default_sink_name;
          }
          q.finish();
        },
        &q);
  });
  return {q.source, q.sink};
}

std::optional<std::string> PulseLink::defaultSource() {
  return defaults().first;
}

std::optional<std::string> PulseLink::defaultSink() {
  return defaults().second;
}

}  // namespace orvel::sound
