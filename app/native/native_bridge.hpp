#pragma once

// The app's typed face of the native library liborvel_app_native.so: loading it by absolute path,
// the operation table's hash check, and every operation as a call with typed arguments and
// result. Sync operations answer at once; async ones are tasks that complete on the app's event
// loop; stream operations give a Stream whose items arrive on that loop.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "app/native/native_stream.hpp"
#include "app/platform/clock.hpp"
#include "native/native_codec.hpp"
#include "native/native_ops.hpp"
#include "native/orvel_app_native.h"

namespace orvel::native {

// The native library's file name; opened only by absolute path beside the executable.
inline constexpr const char* kLibraryFileName = "liborvel_app_native.so";
// How long start-up waits for the library to get ready; a library that does not is as good as
// none.
inline constexpr platform::Millis kInitLimit{5000};

// A failure the library reports, with its text.
class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  const char* message() const { return what(); }
};

// A call at the wrong time: before the library is loaded, or a second load.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An async call that did not complete within the time limit its caller gave it.
class TimeLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class R>
using AppResult = std::conditional_t<std::is_same_v<R, None>, void, R>;

class NativeLibrary : public std::enable_shared_from_this<NativeLibrary> {
 public:
  // Opens the library, checks its table hash against ours and awaits its initApp, for at most
  // kInitLimit on `clock` (a clock of its own without one). Once per process; throws StateError
  // on a second load, a missing file, a missing entry point or a hash that differs, and
  // TimeLimitError when the library does not get ready in time.
  static QCoro::Task<std::shared_ptr<NativeLibrary>> load(std::filesystem::path path,
                                                          platform::Clock* clock = nullptr);
  // The loaded library; none before a load succeeded.
  static std::shared_ptr<NativeLibrary> current();
  // The library's threads end and nothing more is delivered; later calls fail with StateError.
  static void shutdown();
  // Tests only: allows another load in this process.
  static void resetForTests();

  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  // Asynchronous calls still waiting for their answer; tests wait for none before they end.
  std::size_t pending() const { return waiting_.size(); }
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // The voice path's audio hooks, called on its audio thread; none when the library has none.
  using AudioHook = std::int32_t (*)(float* samples, std::size_t frames, std::uint32_t rate,
                                     std::uint32_t channels);
  AudioHook captureHook() const;
  AudioHook renderHook() const;

  // --- calls; each throws NativeError with the library's text or StateError ---
  template <class Op>
  AppResult<typename Op::Result> sync(typename Op::Args args);
  // With a clock: a TimeLimitError once `limit` passed on it without an answer (the library's
  // late answer is then dropped).
  template <class Op>
  QCoro::Task<AppResult<typename Op::Result>> async(typename Op::Args args,
                                                    platform::Clock* clock = nullptr,
                                                    platform::Millis limit = platform::Millis(0));
  // A refusal at the start throws; later failures end the stream with a NativeError.
  template <class Op>
  Stream<typename Op::Result> stream(typename Op::Args args);

 private:
  struct Api;
  struct Pending;
  class Completion;
  explicit NativeLibrary(std::unique_ptr<Api> api);

  // One delivery, on the event loop.
  void delivered(std::uint64_t ticket, std::int32_t kind, Bytes data);
  // The raw call; throws StateError when unloaded or refused.
  std::int32_t call(std::uint32_t op, const Bytes& args, std::uint64_t ticket, Bytes& out);
  void cancelTicket(std::uint64_t ticket);
  void detach();

  std::unique_ptr<Api> api_;
  std::unique_ptr<QObject> receiver_;  // lives on the event loop; deliveries are posted to it
  std::uint64_t lastTicket_ = 0;
  std::map<std::uint64_t, std::function<void(std::int32_t, Bytes)>> waiting_;
  bool detached_ = false;
};

namespace detail {

template <class Tuple>
Bytes encodeTuple(const Tuple& args) {
  return std::apply([](const auto&... a) { return encodeAll(a...); }, args);
}

template <class R>
AppResult<R> decodeResult(const Bytes& bytes) {
  try {
    if constexpr (std::is_same_v<R, None>) {
      decodeWhole<None>(bytes);
    } else {
      return decodeWhole<R>(bytes);
    }
  } catch (const DecodeError& e) {
    throw StateError(std::string("the native library answered in a form we do not read: ") + e.what());
  }
}

inline std::string textOf(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace detail

// The awaitable of one async call: resumed from the delivery on the event loop, or by the time
// limit's timer. Copies share one slot.
class NativeLibrary::Completion {
 public:
  static constexpr std::int32_t kTimedOut = -1;

  Completion(NativeLibrary& library, std::uint64_t ticket, platform::Clock* clock,
             platform::Millis limit)
      : library_(&library),
        ticket_(ticket),
        clock_(clock),
        limit_(limit),
        slot_(std::make_shared<Slot>()) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    library_->waiting_[ticket_] = [slot = slot_, waiting](std::int32_t kind, Bytes data) {
      slot->timer.cancel();
      slot->kind = kind;
      slot->data = std::move(data);
      waiting.resume();
    };
    if (clock_) {
      slot_->timer = clock_->start(limit_, [slot = slot_, library = library_, ticket = ticket_, waiting] {
        library->waiting_.erase(ticket);
        slot->kind = kTimedOut;
        waiting.resume();
      });
    }
  }
  std::pair<std::int32_t, Bytes> await_resume() {
    slot_->timer.cancel();
    return {slot_->kind, std::move(slot_->data)};
  }

 private:
  struct Slot {
    std::int32_t kind = ORVEL_NATIVE_ERROR;
    Bytes data;
    platform::Timer timer;
  };
  NativeLibrary* library_;
  std::uint64_t ticket_;
  platform::Clock* clock_;
  platform::Millis limit_;
  std::shared_ptr<Slot> slot_;
};

template <class Op>
AppResult<typename Op::Result> NativeLibrary::sync(typename Op::Args args) {
  static_assert(Op::kind == OpKind::sync);
  Bytes out;
  if (call(Op::id, detail::encodeTuple(args), 0, out) != ORVEL_NATIVE_OK)
    throw NativeError(detail::textOf(out));
  return detail::decodeResult<typename Op::Result>(out);
}

template <class Op>
QCoro::Task<AppResult<typename Op::Result>> NativeLibrary::async(typename Op::Args args,
                                                                 platform::Clock* clock,
                                                                 platform::Millis limit) {
  static_assert(Op::kind == OpKind::async);
  const std::uint64_t ticket = ++lastTicket_;
  Bytes out;
  if (call(Op::id, detail::encodeTuple(args), ticket, out) != ORVEL_NATIVE_OK)
    throw NativeError(detail::textOf(out));
  auto [kind, data] = co_await Completion(*this, ticket, clock, limit);
  if (kind == Completion::kTimedOut)
    throw TimeLimitError(std::string(Op::name) + " gave no answer within " + std::to_string(limit.count()) + " ms");
  if (kind != ORVEL_NATIVE_DONE) throw NativeError(detail::textOf(data));
  co_return detail::decodeResult<typename Op::Result>(data);
}

template <class Op>
Stream<typename Op::Result> NativeLibrary::stream(typename Op::Args args) {
  static_assert(Op::kind == OpKind::stream);
  using Item = typename Op::Result;
  const std::uint64_t ticket = ++lastTicket_;
  Stream<Item> out;
  waiting_[ticket] = [out, this, ticket](std::int32_t kind, Bytes data) mutable {
    if (kind == ORVEL_NATIVE_ITEM) {
      try {
        out.push(decodeWhole<Item>(data));
        return;  // stays registered
      } catch (const DecodeError& e) {
        cancelTicket(ticket);
        out.fail(std::make_exception_ptr(
            StateError(std::string("a stream item we do not read: ") + e.what())));
      }
    } else if (kind == ORVEL_NATIVE_END) {
      out.end();
    } else {
      out.fail(std::make_exception_ptr(NativeError(detail::textOf(data))));
    }
    waiting_.erase(ticket);
  };
  Bytes refusal;
  std::int32_t status;
  try {
    status = call(Op::id, detail::encodeTuple(args), ticket, refusal);
  } catch (...) {
    waiting_.erase(ticket);
    throw;
  }
  if (status != ORVEL_NATIVE_OK) {
    waiting_.erase(ticket);
    throw NativeError(detail::textOf(refusal));
  }
  out.onCancel([weak = weak_from_this(), ticket] {
    if (auto library = weak.lock()) {
      library->cancelTicket(ticket);
      library->waiting_.erase(ticket);
    }
  });
  return out;
}

// --- one function per operation, named as the operation ------------------------------------

// The loaded library, or StateError.
NativeLibrary& loaded();

#define ORVEL_NATIVE_APP_FUNCTION(id_, name_, Type, kind_, args, Result_, fails_)             \
  template <class... A>                                                                       \
  auto name_(A&&... a) {                                                                      \
    typename op::Type::Args tuple{std::forward<A>(a)...};                                     \
    if constexpr (op::Type::kind == OpKind::sync) {                                           \
      return loaded().sync<op::Type>(std::move(tuple));                                       \
    } else if constexpr (op::Type::kind == OpKind::async) {                                   \
      return loaded().async<op::Type>(std::move(tuple));                                      \
    } else {                                                                                  \
      return loaded().stream<op::Type>(std::move(tuple));                                     \
    }                                                                                         \
  }
ORVEL_NATIVE_OPERATIONS(ORVEL_NATIVE_APP_FUNCTION)
#undef ORVEL_NATIVE_APP_FUNCTION

}  // namespace orvel::native
