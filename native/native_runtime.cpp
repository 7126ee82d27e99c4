/*
 * Hands results to one registered callback and runs queued jobs on named threads. Delivery guards
 * the callback and the set of open streams with one mutex, which stays held during the callback.
 * Worker takes jobs in order under its own mutex and runs them outside it.
 */
#include "native/native_runtime.hpp"

#include "base/thread_name.hpp"

namespace orvel::native {

Delivery& Delivery::instance() {
  static Delivery delivery;
  return delivery;
}

void Delivery::attach(OrvelNativeDeliver deliver, void* context) {
  std::lock_guard lock(mutex_);
  deliver_ = deliver;
  context_ = context;
}

void Delivery::detach() {
  std::lock_guard lock(mutex_);
  deliver_ = nullptr;
  context_ = nullptr;
  streams_.clear();
}

bool Delivery::attached() const {
  std::lock_guard lock(mutex_);
  return deliver_ != nullptr;
}

void Delivery::open(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  streams_.insert(ticket);
}

bool Delivery::isOpen(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  return streams_.contains(ticket);
}

void Delivery::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  streams_.erase(ticket);
}

// The caller must hold mutex_. The callback must not call back into Delivery, as the mutex isn't
// recursive. Without a callback the message is dropped.
void Delivery::send(std::uint64_t ticket, std::int32_t kind, const std::uint8_t* data,
                    std::size_t size) {
  if (deliver_) deliver_(context_, ticket, kind, data, size);
}

bool Delivery::item(std::uint64_t ticket, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  if (!streams_.contains(ticket)) return false;
  send(ticket, ORVEL_NATIVE_ITEM, bytes.data(), bytes.size());
  return true;
}

void Delivery::end(std::uint64_t ticket, const std::string* error) {
  std::lock_guard lock(mutex_);
  // Erasing first makes the end final: a second end, or one after cancel, sends nothing.
  if (streams_.erase(ticket) == 0) return;
  if (error) {
    send(ticket, ORVEL_NATIVE_ERROR, reinterpret_cast<const std::uint8_t*>(error->data()),
         error->size());
  } else {
    send(ticket, ORVEL_NATIVE_END, nullptr, 0);
  }
}

// Unlike item and end, this doesn't consult streams_, so an async ticket needs no open.
void Delivery::done(std::uint64_t ticket, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  send(ticket, ORVEL_NATIVE_DONE, bytes.data(), bytes.size());
}

void Delivery::failed(std::uint64_t ticket, const std::string& error) {
  std::lock_guard lock(mutex_);
  send(ticket, ORVEL_NATIVE_ERROR, reinterpret_cast<const std::uint8_t*>(error.data()),
       error.size());
}

// thread_ is declared last, so the mutex, queue and flag exist before run uses them.
Worker::Worker(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

Worker::~Worker() {
  stop();
}

void Worker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // A job posted after stop is silently discarded.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  // A job may call stop on its own worker; a thread can't join itself, so the join is skipped
  // then.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::run() {
  base::nameThisThread(name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so a job can post further jobs.
    job();
  }
}

}  // namespace orvel::native
