#pragma once

// The system-wide key watch: one thread reads raw key and button events of the X server's master
// devices on the root window, which arrive whatever window has the focus, and serves the
// push-to-talk watch and the key captures from them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/native_runtime.hpp"
#include "native/native_types.hpp"
#include "native/ptt_keys.hpp"

namespace orvel::native {

class KeyHub {
 public:
  static KeyHub& instance();

  // Replaces the watch; `ready` follows once the events are selected, `failed` when the display
  // cannot be used or the connection breaks.
  void watch(std::optional<PttKey> key, std::vector<PttBinding> bindings, StreamSink<PttEvent> sink);
  // Ends the watch and its stream.
  void stopWatch();
  // The next key, or the next combination of modifiers and a key; the stream ends after it.
  void capture(StreamSink<PttKey> sink);
  void captureShortcut(StreamSink<PttShortcut> sink);

  // The key's name in the last layout read; the fallback without one. Never waits on the server.
  std::string label(const PttKey& key) const;
  // Reads the layout once when none is known yet (off the app's thread).
  void loadLayout();
  void setLayout(std::shared_ptr<const KeyLayout> layout);

  // Ends the thread and every stream it serves.
  void shutdown();

 private:
  struct Subscriptions;
  KeyHub();
  ~KeyHub();
  void ensureThread();
  void wake();
  void run();

  mutable std::mutex mutex_;
  std::shared_ptr<const KeyLayout> layout_;
  std::unique_ptr<Subscriptions> subs_;
  std::thread thread_;
  bool running_ = false;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvel::native
