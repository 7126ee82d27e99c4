/*
 * Opens the native library with dlopen, binds its entry points and carries calls and answers
 * between it and the app. load() checks the table hash, attaches the delivery callback, publishes
 * the library and then awaits InitApp. A call goes out through call() under a ticket; its answer
 * enters at Api::deliver, is posted to the receiver's event loop and reaches delivered(), which
 * finds the handler waiting for that ticket. Detaching stops the library's threads before the
 * receiver is cleared, and later calls throw StateError.
 */
#include "app/native/native_bridge.hpp"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QPointer>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/platform/qt_clock.hpp"

namespace orvel::native {

namespace {

std::atomic<bool>& loadTried() {
  static std::atomic<bool> tried{false};
  return tried;
}

std::shared_ptr<NativeLibrary>& currentLibrary() {
  static std::shared_ptr<NativeLibrary> library;
  return library;
}

// Zero-padded to eight digits, so two hashes line up in the message: 0x1f gives "0000001f".
std::string hex32(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", value);
  return buffer;
}

}  // namespace

struct NativeLibrary::Api {
  void* handle = nullptr;
  std::uint32_t (*hash)() = nullptr;
  void (*attach)(OrvelNativeDeliver, void*) = nullptr;
  std::int32_t (*call)(std::uint32_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint8_t**,
                       std::size_t*) = nullptr;
  void (*cancel)(std::uint64_t) = nullptr;
  void (*release)(std::uint8_t*) = nullptr;
  void (*detach)() = nullptr;
  NativeLibrary::AudioHook capture = nullptr;  // optional entry points
  NativeLibrary::AudioHook render = nullptr;

  // Where the library's threads hand deliveries over to the event loop.
  std::mutex relayMutex;
  // Guarded by relayMutex once attached; null means that deliveries are dropped.
  QPointer<QObject> receiver;
  NativeLibrary* library = nullptr;

  static void deliver(void* context, std::uint64_t ticket, std::int32_t kind, const std::uint8_t* data,
                      std::size_t size) {
    auto* api = static_cast<Api*>(context);
    // Copied before returning, because the posted lambda runs later and cannot rely on the
    // caller's buffer.
    Bytes bytes(data, data + size);
    std::lock_guard lock(api->relayMutex);
    if (!api->receiver) return;
    NativeLibrary* library = api->library;
    // The receiver is the call's context object, so Qt discards calls still queued when it is
    // destroyed and the raw library pointer is not used after that.
    QMetaObject::invokeMethod(
        api->receiver.data(),
        [library, ticket, kind, bytes = std::move(bytes)]() mutable {
          library->delivered(ticket, kind, std::move(bytes));
        },
        Qt::QueuedConnection);
  }
};

NativeLibrary::NativeLibrary(std::unique_ptr<Api> api)
    : api_(std::move(api)), receiver_(std::make_unique<QObject>()) {
  api_->receiver = receiver_.get();
  api_->library = this;
  // Attached last: deliver() reads the receiver and library, so both must be set before a delivery
  // can come.
  api_->attach(&Api::deliver, api_.get());
}

NativeLibrary::~NativeLibrary() {
  detach();
}

void NativeLibrary::detach() {
  if (detached_) return;
  // Set before the library detaches, so call() already refuses and a second detach, as from the
  // destructor after shutdown(), does nothing.
  detached_ = true;
  // Its threads are joined here, so no delivery is under way once it returns.
  api_->detach();
  {
    // Locked only after the join. Holding relayMutex during it could deadlock, with a thread
    // waiting in deliver() for the lock and the join waiting for that thread.
    std::lock_guard lock(api_->relayMutex);
    api_->receiver = nullptr;
  }
  // The library stays mapped: code of it may still sit on stacks of finished calls' frames, and
  // a process opens it once.
}

QCoro::Task<std::shared_ptr<NativeLibrary>> NativeLibrary::load(std::filesystem::path path,
                                                                platform::Clock* clock) {
  // The flag is taken before any check, so a failed attempt, even one with a relative path, also
  // uses up the one load.
  if (loadTried().exchange(true)) throw StateError("the native library is loaded once per process");
  if (!path.is_absolute()) throw StateError(path.string() + ": not an absolute path");
  auto api = std::make_unique<Api>();
  api->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!api->handle) {
    const char* why = ::dlerror();
    throw StateError(why ? std::string(why) : path.string() + ": not loaded");
  }
  // For required entry points: a missing one closes the handle and ends the load.
  auto symbol = [&](const char* name) {
    void* p = ::dlsym(api->handle, name);
    if (!p) {
      ::dlclose(api->handle);
      throw StateError(path.string() + ": no entry point " + name);
    }
    return p;
  };
  api->hash = reinterpret_cast<decltype(api->hash)>(symbol("orvel_native_table_hash"));
  api->attach = reinterpret_cast<decltype(api->attach)>(symbol("orvel_native_attach"));
  api->call = reinterpret_cast<decltype(api->call)>(symbol("orvel_native_call"));
  api->cancel = reinterpret_cast<decltype(api->cancel)>(symbol("orvel_native_cancel"));
  api->release = reinterpret_cast<decltype(api->release)>(symbol("orvel_native_release"));
  api->detach = reinterpret_cast<decltype(api->detach)>(symbol("orvel_native_detach"));
  // Looked up without symbol(), so a library lacking the audio hooks still loads and the hooks
  // stay null.
  api->capture = reinterpret_cast<AudioHook>(::dlsym(api->handle, "orvel_native_capture_process"));
  api->render = reinterpret_cast<AudioHook>(::dlsym(api->handle, "orvel_native_render_process"));
  // Compared before attach, so a library with a different operation table is closed before it gets
  // a callback.
  const std::uint32_t theirs = api->hash();
  if (theirs != kTableHash) {
    ::dlclose(api->handle);
    throw StateError("the native library and the app are out of sync: " + path.string() +
                     " has operation table " + hex32(theirs) + ", the app expects " + hex32(kTableHash));
  }
  std::shared_ptr<NativeLibrary> library(new NativeLibrary(std::move(api)));
  currentLibrary() = library;
  // Kept in the coroutine's frame, so that a clock made here outlives the wait below.
  std::optional<platform::QtClock> ownClock;
  if (!clock) clock = &ownClock.emplace();
  try {
    co_await library->async<op::InitApp>({}, clock, kInitLimit);
  } catch (...) {
    // Takes back the reference published above; the destructor detaches the library once the last
    // one is gone.
    currentLibrary().reset();
    throw;
  }
  co_return library;
}

NativeLibrary::AudioHook NativeLibrary::captureHook() const {
  return api_->capture;
}

NativeLibrary::AudioHook NativeLibrary::renderHook() const {
  return api_->render;
}

std::shared_ptr<NativeLibrary> NativeLibrary::current() {
  return currentLibrary();
}

void NativeLibrary::shutdown() {
  // Emptied first, so loaded() throws from here on; the explicit detach works even while others
  // still hold a reference.
  if (auto library = std::exchange(currentLibrary(), nullptr)) library->detach();
}

void NativeLibrary::resetForTests() {
  shutdown();
  loadTried() = false;
}

std::int32_t NativeLibrary::call(std::uint32_t op, const Bytes& args, std::uint64_t ticket, Bytes& out) {
  if (detached_) throw StateError("the native library was shut down");
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  const std::int32_t status = api_->call(op, args.data(), args.size(), ticket, &data, &size);
  // Copied out before release() gives the buffer back to the library. The bytes are a result or an
  // error text, depending on the status.
  out.assign(data, data + size);
  if (data) api_->release(data);
  // A refusal throws here, so callers only have to tell OK from the remaining statuses.
  if (status == ORVEL_NATIVE_REFUSED)
    throw StateError("the native library refused operation " + std::to_string(op) + ": " +
                     detail::textOf(out));
  return status;
}

void NativeLibrary::cancelTicket(std::uint64_t ticket) {
  if (!detached_) api_->cancel(ticket);
}

void NativeLibrary::delivered(std::uint64_t ticket, std::int32_t kind, Bytes data) {
  const auto it = waiting_.find(ticket);
  if (it == waiting_.end()) return;  // cancelled meanwhile
  // A copy: the handler may remove itself.
  auto handler = it->second;
  // Only an item keeps its handler for more. Other kinds are final, and erasing before the handler
  // runs means a coroutine resumed by it no longer counts in pending().
  if (kind != ORVEL_NATIVE_ITEM) waiting_.erase(it);
  handler(kind, std::move(data));
}

NativeLibrary& loaded() {
  auto& library = currentLibrary();
  if (!library) throw StateError("the native library is not loaded");
  return *library;
}

}  // namespace orvel::native
