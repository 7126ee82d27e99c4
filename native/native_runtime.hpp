#pragma once

// The library's plumbing: where completions and stream items go, the open streams, and the
// worker threads that run asynchronous operations off the app's event loop.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "native/native_codec.hpp"
#include "native/orvel_app_native.h"

namespace orvel::native {

// The failure of an operation, with the text the app sees.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The delivery function and the streams still open. Deliveries for one ticket are serialised
// against its cancellation: once cancel returns, nothing more arrives for it.
class Delivery {
 public:
  static Delivery& instance();

  void attach(OrvelNativeDeliver deliver, void* context);
  void detach();
  bool attached() const;

  void open(std::uint64_t ticket);
  bool isOpen(std::uint64_t ticket) const;
  void cancel(std::uint64_t ticket);

  // A stream item; false when the stream is no longer open.
  bool item(std::uint64_t ticket, const Bytes& bytes);
  // Ends the stream (an empty error: plain end).
  void end(std::uint64_t ticket, const std::string* error = nullptr);
  // Completes an async call.
  void done(std::uint64_t ticket, const Bytes& bytes);
  void failed(std::uint64_t ticket, const std::string& error);

 private:
  void send(std::uint64_t ticket, std::int32_t kind, const std::uint8_t* data, std::size_t size);

  mutable std::mutex mutex_;
  OrvelNativeDeliver deliver_ = nullptr;
  void* context_ = nullptr;
  std::set<std::uint64_t> streams_;
};

// The sending end of one stream, typed by its item.
template <class T>
class StreamSink {
 public:
  explicit StreamSink(std::uint64_t ticket = 0) : ticket_(ticket) {}

  std::uint64_t ticket() const { return ticket_; }
  bool open() const { return ticket_ && Delivery::instance().isOpen(ticket_); }
  bool item(const T& value) const {
    return ticket_ && Delivery::instance().item(ticket_, encodeAll(value));
  }
  void end() const {
    if (ticket_) Delivery::instance().end(ticket_);
  }
  void fail(const std::string& error) const {
    if (ticket_) Delivery::instance().end(ticket_, &error);
  }

 private:
  std::uint64_t ticket_;
};

// One named thread running queued jobs in order.
class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> job);
  // Ends the thread after the job that runs now; queued jobs are dropped.
  void stop();

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel::native
