/*
 * Passes samples between two threads without a lock. Each side copies its samples first and
 * publishes its own position afterwards, and it only reads the other side's position.
 */
#include "media/sound_ring.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::media {

std::size_t SoundRing::write(const float* samples, std::size_t count) {
  const std::size_t c = storage_.size();
  const std::size_t w = write_.load(std::memory_order_relaxed);
  const std::size_t r = read_.load(std::memory_order_acquire);
  // Adding 2 * c keeps the unsigned difference from going below zero. With capacity 4, w = 1 and r
  // = 7 give (1 + 8 - 7) % 8 = 2 samples in use.
  const std::size_t used = (w + 2 * c - r) % (2 * c);
  const std::size_t n = std::min(count, c - used);
  const std::size_t at = w % c;
  const std::size_t first = std::min(n, c - at);
  std::memcpy(storage_.data() + at, samples, first * sizeof(float));
  std::memcpy(storage_.data(), samples + first, (n - first) * sizeof(float));
  // The release pairs with the consumer's acquire, so samples are visible before the position that
  // covers them.
  write_.store(wrap(w + n), std::memory_order_release);
  return n;
}

std::size_t SoundRingConsumer::readSoundRing(float* block, std::size_t count, float gain) {
  const std::size_t c = ring_.storage_.size();
  writeCopy_ = ring_.write_.load(std::memory_order_acquire);
  const std::size_t available = (writeCopy_ + 2 * c - read_) % (2 * c);
  const std::size_t taken = std::min(count, available);
  const std::size_t at = read_ % c;
  const std::size_t first = std::min(taken, c - at);
  std::memcpy(block, ring_.storage_.data() + at, first * sizeof(float));
  std::memcpy(block + first, ring_.storage_.data(), (taken - first) * sizeof(float));
  read_ = ring_.wrap(read_ + taken);
  // Published only after the copy, since the producer may reuse these slots at once.
  ring_.read_.store(read_, std::memory_order_release);
  for (std::size_t i = 0; i < taken; ++i) block[i] = std::min(1.0f, std::max(-1.0f, block[i] * gain));
  std::fill(block + taken, block + count, 0.0f);
  return taken;
}

}  // namespace orvel::media
