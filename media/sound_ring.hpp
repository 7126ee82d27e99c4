#pragma once

// The game sound's way to the output: a lock-free ring of float samples between one producer
// (the watch session) and one consumer (the audio output callback). Positions count modulo
// twice the capacity, so that a full ring and an empty one differ.

#include <atomic>
#include <cstddef>
#include <vector>

namespace orvel::media {

class SoundRing {
 public:
  explicit SoundRing(std::size_t capacity) : storage_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return storage_.size(); }

  // Producer: copies as many of the samples as there is room for; gives how many.
  std::size_t write(const float* samples, std::size_t count);
  // Producer: the samples written and not yet read.
  std::size_t queued() const {
    const std::size_t c = storage_.size();
    return (write_.load(std::memory_order_relaxed) + 2 * c - read_.load(std::memory_order_acquire)) %
           (2 * c);
  }
  std::size_t freeSpace() const { return capacity() - queued(); }

 private:
  friend class SoundRingConsumer;
  std::size_t wrap(std::size_t position) const { return position % (2 * storage_.size()); }

  std::vector<float> storage_;
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

// The consumer's side: its read position and its last copy of the producer's.
class SoundRingConsumer {
 public:
  explicit SoundRingConsumer(SoundRing& ring) : ring_(ring) {}

  // Fills `block` of `count` samples from the ring with `gain` applied and clamped to ±1; the
  // rest is silence. Gives how many came from the ring. Takes no lock and allocates nothing.
  std::size_t readSoundRing(float* block, std::size_t count, float gain);

 private:
  SoundRing& ring_;
  std::size_t read_ = 0;
  std::size_t writeCopy_ = 0;
};

}  // namespace orvel::media
