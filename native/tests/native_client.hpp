#pragma once

// The built library opened through its C interface, for tests: calls by operation type, and
// every delivery kept in order so that a test can wait for the next one of a ticket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "native/native_codec.hpp"
#include "native/native_ops.hpp"
#include "native/orvel_app_native.h"

namespace orvel::native::testing {

struct Delivered {
  std::uint64_t ticket = 0;
  std::int32_t kind = 0;
  Bytes data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class NativeClient {
 public:
  // dlopen by absolute path, attach. Throws when the library does not open.
  explicit NativeClient(const std::string& path);
  ~NativeClient();

  std::uint32_t tableHash() const { return hash_(); }

  struct Answer {
    std::int32_t status = 0;
    Bytes data;
    std::string text() const { return std::string(data.begin(), data.end()); }
  };
  Answer callRaw(std::uint32_t op, const Bytes& args, std::uint64_t ticket = 0);

  // A sync call's result; throws std::runtime_error with the error text.
  template <class Op, class... A>
  typename Op::Result sync(const A&... args) {
    const Answer a = callRaw(Op::id, encodeAll(args...));
    if (a.status != ORVEL_NATIVE_OK) throw std::runtime_error(a.text());
    return decodeWhole<typename Op::Result>(a.data);
  }
  // Starts an async call or a stream; its ticket. Throws with the refusal's text.
  template <class Op, class... A>
  std::uint64_t start(const A&... args) {
    const std::uint64_t ticket = ++lastTicket_;
    const Answer a = callRaw(Op::id, encodeAll(args...), ticket);
    if (a.status != ORVEL_NATIVE_OK) throw std::runtime_error(a.text());
    return ticket;
  }
  // An async call's result, waiting at most `limit`; throws with the error text or on time-out.
  template <class Op, class... A>
  typename Op::Result await(std::chrono::milliseconds limit, const A&... args) {
    const std::uint64_t ticket = start<Op>(args...);
    const auto d = next(ticket, limit);
    if (!d) throw std::runtime_error("no answer in time");
    if (d->kind != ORVEL_NATIVE_DONE) throw std::runtime_error(d->text());
    return decodeWhole<typename Op::Result>(d->data);
  }

  // The next delivery of the ticket, or none after `limit`.
  std::optional<Delivered> next(std::uint64_t ticket, std::chrono::milliseconds limit);
  // The next stream item of the ticket decoded; none after `limit` or at the stream's end.
  template <class T>
  std::optional<T> nextItem(std::uint64_t ticket, std::chrono::milliseconds limit) {
    const auto d = next(ticket, limit);
    if (!d || d->kind != ORVEL_NATIVE_ITEM) return std::nullopt;
    return decodeWhole<T>(d->data);
  }
  void cancel(std::uint64_t ticket) { cancel_(ticket); }

 private:
  static void deliver(void* context, std::uint64_t ticket, std::int32_t kind, const std::uint8_t* data,
                      std::size_t size);

  void* handle_ = nullptr;
  std::uint32_t (*hash_)() = nullptr;
  void (*attach_)(OrvelNativeDeliver, void*) = nullptr;
  std::int32_t (*call_)(std::uint32_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint8_t**,
                        std::size_t*) = nullptr;
  void (*cancel_)(std::uint64_t) = nullptr;
  void (*release_)(std::uint8_t*) = nullptr;
  void (*detach_)() = nullptr;
  std::uint64_t lastTicket_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Delivered> delivered_;
};

}  // namespace orvel::native::testing
