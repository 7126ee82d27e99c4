/*
 * Loads the built library at run time and talks to it through its C functions alone. Calls return
 * a status and bytes directly, while later deliveries enter through a static callback into one
 * queue guarded by a mutex, from which next() picks by ticket.
 */
#include "native/tests/native_client.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace orvel::native::testing {

namespace {

template <class F>
F symbol(void* handle, const char* name) {
  void* p = ::dlsym(handle, name);
  if (!p) throw std::runtime_error(std::string("no symbol ") + name);
  return reinterpret_cast<F>(p);
}

}  // namespace

NativeClient::NativeClient(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of a test.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(::dlerror());
  hash_ = symbol<decltype(hash_)>(handle_, "orvel_native_table_hash");
  attach_ = symbol<decltype(attach_)>(handle_, "orvel_native_attach");
  call_ = symbol<decltype(call_)>(handle_, "orvel_native_call");
  cancel_ = symbol<decltype(cancel_)>(handle_, "orvel_native_cancel");
  release_ = symbol<decltype(release_)>(handle_, "orvel_native_release");
  detach_ = symbol<decltype(detach_)>(handle_, "orvel_native_detach");
  // Attaching comes last, when every function pointer is set, because deliveries may start from
  // here on.
  attach_(&NativeClient::deliver, this);
}

NativeClient::~NativeClient() {
  if (detach_) detach_();
  // The library stays loaded: its threads are gone, and unloading gains a test nothing.
}

void NativeClient::deliver(void* context, std::uint64_t ticket, std::int32_t kind,
                           const std::uint8_t* data, std::size_t size) {
  auto* self = static_cast<NativeClient*>(context);
  {
    std::lock_guard lock(self->mutex_);
    self->delivered_.push_back({ticket, kind, Bytes(data, data + size)});
  }
  // Waiters may want different tickets, so waking only one could wake the wrong one.
  self->arrived_.notify_all();
}

NativeClient::Answer NativeClient::callRaw(std::uint32_t op, const Bytes& args, std::uint64_t ticket) {
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  Answer answer;
  answer.status = call_(op, args.data(), args.size(), ticket, &out, &size);
  if (out) {
    answer.data.assign(out, out + size);
    // The library allocated the buffer, so it goes back through the library's own release.
    release_(out);
  }
  return answer;
}

std::optional<Delivered> NativeClient::next(std::uint64_t ticket, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // One deadline covers the whole wait, so deliveries for other tickets do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searching from the front returns a ticket's deliveries in order of arrival and leaves the
    // others queued.
    for (auto it = delivered_.begin(); it != delivered_.end(); ++it) {
      if (it->ticket != ticket) continue;
      Delivered d = std::move(*it);
      delivered_.erase(it);
      return d;
    }
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

}  // namespace orvel::native::testing
