#pragma once

// The process's network thread: a GLib main loop on a thread of its own ("orvel-rtc-net"), on
// which all signalling (and the WebRTC engine) runs. It exists while someone holds it and ends
// when the last holder lets go.

#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace orvel::rtc {

class NetworkLoop {
 public:
  // The running loop, started when nobody holds one.
  static std::shared_ptr<NetworkLoop> shared();
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool onLoopThread() const;
  // Runs `task` on the loop thread, in order with other posted tasks.
  void post(std::function<void()> task);

  // Whether a network thread is running now; for tests.
  static bool running();

 private:
  NetworkLoop();
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace orvel::rtc
