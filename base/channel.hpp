#pragma once

// Queues between threads: many senders, one receiver. Sending never waits, except through
// `sendFor` on a bounded queue, which waits a limited time for room. When the receiver is dropped
// the queue is closed for good and senders are told so; when every sender is gone the receiver
// sees the end once the queue has drained.
//
// A latest-first queue (real-time media) keeps its newest items instead: a send into a full
// queue drops the oldest item and counts it, and the receiver learns that the next item it takes
// follows a drop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvel::base {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable space;  // a bounded queue has room again, or its receiver went
  std::deque<T> items;
  std::size_t capacity = 0;       // 0: unbounded
  std::size_t senders = 0;
  bool receiverGone = false;
  bool dropOldest = false;        // a full queue makes room instead of refusing
  std::uint64_t overflow = 0;     // items dropped for room, ever
  bool dropBeforeFront = false;   // the front item follows dropped ones
};

}  // namespace detail

enum class SendResult { sent, full, closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender is empty), or a bounded queue is full; the
  // item is dropped then.
  bool send(T item) { return trySend(item) == SendResult::sent; }

  // Offers the item without waiting; it is moved away only when sent.
  SendResult trySend(T& item) {
    if (!state_) return SendResult::closed;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiverGone) return SendResult::closed;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        if (!state_->dropOldest) return SendResult::full;
        state_->items.pop_front();
        ++state_->overflow;
        state_->dropBeforeFront = true;
      }
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::sent;
  }

  // As trySend, but waits up to `limit` for room in a bounded queue.
  template <class Rep, class Period>
  SendResult sendFor(T& item, std::chrono::duration<Rep, Period> limit) {
    if (!state_) return SendResult::closed;
    {
      std::unique_lock lock(state_->mutex);
      const bool room = state_->space.wait_for(lock, limit, [&] {
        return state_->receiverGone || state_->capacity == 0 ||
               state_->items.size() < state_->capacity;
      });
      if (state_->receiverGone) return SendResult::closed;
      if (!room) return SendResult::full;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::sent;
  }

  bool isOpen() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiverGone;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    lastFollowedDrop_ = other.lastFollowedDrop_;
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return takeLocked();
  }

  // As recv, but gives up after `limit`; none on time-out as well.
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit,
                           [&] { return !state_->items.empty() || state_->senders == 0; });
    return takeLocked();
  }

  // The next item if one is queued; never waits.
  std::optional<T> tryRecv() {
    std::unique_lock lock(state_->mutex);
    return takeLocked();
  }

  // Whether every sender is gone and nothing is left to take.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Items a latest-first queue dropped to make room, ever.
  std::uint64_t overflow() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->overflow;
  }

  // Whether the item last taken came right after items that were dropped to make room.
  bool lastFollowedDrop() const { return lastFollowedDrop_; }

  // Drops the receiving end: later sends fail and what is still queued is discarded.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiverGone = true;
      dropped.swap(state_->items);
    }
    state_->space.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> takeLocked() {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    lastFollowedDrop_ = std::exchange(state_->dropBeforeFront, false);
    if (state_->capacity != 0) state_->space.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  bool lastFollowedDrop_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> makeChannel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A queue that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> makeBoundedChannel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

// A queue that holds at most `capacity` items (at least 1) and drops the oldest for a new one.
template <class T>
std::pair<Sender<T>, Receiver<T>> makeLatestChannel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  state->dropOldest = true;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvel::base
