#pragma once

// The app's link to the sound server (PulseAudio, or PipeWire's PulseAudio server): one threaded
// main loop for the process, on which the cues and voice messages play, the device lists are
// read and their changes heard; and links of their own for the call's sound threads. Connected
// on first use and again after the server went away. Every question waits a bounded time; work
// that must not wait is run once the connection is up, so that nothing asked early is lost.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvel::sound {

class PulseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PulseDevice {
  std::string name;         // the server's name of the source or sink: the device id
  std::string description;  // what menus show
  bool monitor = false;     // a source that records a sink
};

class PulseLink : public std::enable_shared_from_this<PulseLink> {
 public:
  static constexpr std::chrono::milliseconds kLimit{2000};

  // The process's link; made on first use.
  static std::shared_ptr<PulseLink> shared();
  // A link of its own for one stream's sound work: its thread is named `thread` and runs
  // `onThread` once before anything else; it hears no device changes.
  static std::shared_ptr<PulseLink> dedicated(const char* thread, std::function<void()> onThread);
  ~PulseLink();
  PulseLink(const PulseLink&) = delete;
  PulseLink& operator=(const PulseLink&) = delete;

  // The main loop's lock; stream work is done holding it.
  class Lock {
   public:
    explicit Lock(PulseLink& link);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseLink& link_;
  };

  // With the lock held: a ready context, connecting when needed. Throws PulseError.
  pa_context* readyContext();
  // With the lock held, without waiting: `ready` with a ready context on the loop's thread (at
  // once, when it is), or `failed` with the reason; both under the lock.
  using Ready = std::function<void(pa_context*)>;
  using Failed = std::function<void(const std::string&)>;
  void whenReady(Ready ready, Failed failed);
  pa_threaded_mainloop* loop() const { return loop_; }

  std::vector<PulseDevice> sources();
  std::vector<PulseDevice> sinks();
  std::optional<std::string> defaultSource();
  std::optional<std::string> defaultSink();

  // `changed` runs on the loop's thread after each change of the server's sources, sinks or
  // defaults; it must be quick and must not take the lock. Answers an id for `unwatch`.
  int watch(std::function<void()> changed);
  void unwatch(int id);

 private:
  PulseLink(const char* thread, bool watching);
  struct Query;
  // Runs `start` under the lock and waits (without the lock) until `Query::finish` or the limit.
  void query(Query& q, const std::function<pa_operation*(pa_context*, Query&)>& start);
  std::pair<std::optional<std::string>, std::optional<std::string>> defaults();
  pa_context* connecting();
  void dropContext();
  void subscribeChanges(pa_context* context);
  static void onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self);
  static void onState(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  const bool watching_;
  pa_context* context_ = nullptr;  // under the loop's lock
  struct Waiting {
    Ready ready;
    Failed failed;
  };
  std::vector<Waiting> waiting_;  // under the loop's lock
  std::mutex watchMutex_;
  std::map<int, std::function<void()>> watchers_;
  int nextWatch_ = 1;
};

}  // namespace orvel::sound
