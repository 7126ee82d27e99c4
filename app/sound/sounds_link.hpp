#pragma once

// The app's own link to the sound server for its cues and voice messages: one threaded main
// loop, connecting on first use without waiting, and again after the server went away. Work
// asked for before the connection is up waits for it, so that the first cue is not lost.

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::sound {

class SoundsLink {
 public:
  // The process's link; made on first use.
  static std::shared_ptr<SoundsLink> shared();
  ~SoundsLink();
  SoundsLink(const SoundsLink&) = delete;
  SoundsLink& operator=(const SoundsLink&) = delete;

  class Lock {
   public:
    explicit Lock(SoundsLink& link) : link_(link) { pa_threaded_mainloop_lock(link_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(link_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    SoundsLink& link_;
  };

  // Runs `ready` with a ready context on the loop's thread (at once, when it is), or `failed`
  // with the reason when the server cannot be reached; both under the loop's lock. The caller
  // holds the lock.
  using Ready = std::function<void(pa_context*)>;
  using Failed = std::function<void(const std::string&)>;
  void whenReady(Ready ready, Failed failed);

 private:
  SoundsLink();
  void connect();
  static void onState(pa_context* context, void* self);

  struct Waiting {
    Ready ready;
    Failed failed;
  };
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // under the loop's lock
  std::vector<Waiting> waiting_;
};

}  // namespace orvel::sound
