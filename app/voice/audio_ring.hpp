#pragma once

// A queue of samples between one writing thread and one reading thread, with no lock and no
// allocation after it is made: the sound thread must never wait for the network's thread, nor
// the other way round. A write that finds no room writes what fits and says how much.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace orvel::voice {

template <class T>
class AudioRing {
 public:
  explicit AudioRing(std::size_t capacity)
      : capacity_(capacity + 1), items_(std::make_unique<T[]>(capacity + 1)) {}
  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;

  std::size_t capacity() const { return capacity_ - 1; }
  // Exact for the side that asks; a bound for the other.
  std::size_t size() const {
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t r = read_.load(std::memory_order_acquire);
    return w >= r ? w - r : w + capacity_ - r;
  }

  // Writer only. Answers how many were written.
  std::size_t write(std::span<const T> in) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t room = (r > w ? r - w : r + capacity_ - w) - 1;
    const std::size_t n = std::min(room, in.size());
    const std::size_t first = std::min(n, capacity_ - w);
    std::copy_n(in.begin(), first, items_.get() + w);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(first), n - first, items_.get());
    write_.store((w + n) % capacity_, std::memory_order_release);
    return n;
  }

  // Reader only: copies up to `out.size()` without taking them; answers how many.
  std::size_t peek(std::span<T> out) const {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    const std::size_t have = w >= r ? w - r : w + capacity_ - r;
    const std::size_t n = std::min(have, out.size());
    const std::size_t first = std::min(n, capacity_ - r);
    std::copy_n(items_.get() + r, first, out.begin());
    std::copy_n(items_.get(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    return n;
  }
  // Reader only: takes `n` (at most what there is).
  void drop(std::size_t n) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    n = std::min(n, size());
    read_.store((r + n) % capacity_, std::memory_order_release);
  }
  std::size_t read(std::span<T> out) {
    const std::size_t n = peek(out);
    drop(n);
    return n;
  }
  // Reader only: forgets everything written so far.
  void clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  const std::size_t capacity_;  // one slot stays free: full and empty differ
  std::unique_ptr<T[]> items_;
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace orvel::voice
