#pragma once

// The textures a capture reads pictures into: four of one size, each in a shared-memory segment
// of its own that the X server writes into when it can, else on the heap. A texture is free
// when nobody but the pool holds it. A new size makes a new pool; textures of the old one stay
// valid for as long as anyone holds them.

#include <xcb/shm.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "media/capture_fit.hpp"
#include "media/captured_frame.hpp"
#include "media/x11/connection.hpp"

namespace orvel::media {

inline constexpr std::uint32_t kCapturePoolBuffers = 4;
// No texture side beyond this: larger content is scaled down into it.
inline constexpr std::uint32_t kLargestPoolSide = 8192;

// A shared-memory segment that the server writes pictures into. The server's attachment goes
// when it is detached or with the connection; ours when the last holder of the memory lets go.
struct ShmMemory {
  void* address = nullptr;
  std::size_t size = 0;
  ~ShmMemory();
};

struct ShmSegment {
  std::shared_ptr<ShmMemory> memory;
  xcb_shm_seg_t seg = 0;
};

std::optional<ShmSegment> attachSegment(const x11::Connection& conn, std::size_t size);

// The pool size for content of `content` size.
ContentSize poolSizeFor(ContentSize content);

class CapturePool {
 public:
  CapturePool() = default;
  // In shared memory when `shm` and the server takes the segments, else on the heap.
  static CapturePool make(const x11::Connection& conn, ContentSize size, bool shm);

  ContentSize size() const { return size_; }
  bool shared() const { return !segments_.empty(); }
  // A texture nobody else holds, and its index; none while the owner holds them all.
  std::shared_ptr<BgraTexture> freeTexture(std::size_t& index) const;
  const ShmSegment& segment(std::size_t index) const { return segments_[index]; }
  // The server lets go of the segments; the memory stays with whoever holds a texture.
  void detach(const x11::Connection& conn);

 private:
  ContentSize size_;
  std::vector<std::shared_ptr<BgraTexture>> textures_;
  std::vector<ShmSegment> segments_;
};

}  // namespace orvel::media
