/*
 * Builds the textures that pictures are read into and hands out one that is not in use. make tries
 * a System V shared-memory segment per texture and falls back to the heap for the whole pool if
 * one fails. Use is tracked by the reference count alone: a holder gives a texture back by
 * dropping its pointer. In a shared pool textures_ and segments_ run in step, so the index from
 * freeTexture also selects the segment.
 */
#include "media/capture_pool.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace orvel::media {

ShmMemory::~ShmMemory() {
  if (address) shmdt(address);
}

std::optional<ShmSegment> attachSegment(const x11::Connection& conn, std::size_t size) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  // From here the ShmMemory destructor unmaps the address, so the failure return below needs no
  // shmdt of its own.
  auto memory = std::make_shared<ShmMemory>();
  memory->address = address;
  memory->size = size;
  const xcb_shm_seg_t seg = xcb_generate_id(conn.get());
  // The check waits for the server's answer, so its attach is settled before the id is marked for
  // removal.
  xcb_generic_error_t* error = xcb_request_check(
      conn.get(), xcb_shm_attach_checked(conn.get(), seg, static_cast<std::uint32_t>(id), 0));
  // Both sides hold it now (or the server never will): the segment goes once both let go.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    return std::nullopt;
  }
  return ShmSegment{std::move(memory), seg};
}

ContentSize poolSizeFor(ContentSize content) {
  // 16384 × 4096 gets a pool of 8192 × 2048.
  return fittedSize(content, {kLargestPoolSide, kLargestPoolSide});
}

CapturePool CapturePool::make(const x11::Connection& conn, ContentSize size, bool shm) {
  CapturePool pool;
  pool.size_ = size;
  const std::size_t bytes = std::size_t{size.width} * size.height * 4;
  for (std::uint32_t i = 0; i < kCapturePoolBuffers && shm; ++i) {
    auto segment = attachSegment(conn, bytes);
    if (!segment) {
      // One failure drops the segments already attached, so a pool is never half shared; the empty
      // segments_ then leads to the heap textures below.
      pool.detach(conn);
      pool.textures_.clear();
      break;
    }
    auto texture = std::make_shared<BgraTexture>();
    texture->width = size.width;
    texture->height = size.height;
    texture->stride = size.width * 4;
    texture->pixels = {static_cast<std::uint8_t*>(segment->memory->address), bytes};
    texture->storage = segment->memory;
    pool.textures_.push_back(std::move(texture));
    pool.segments_.push_back(std::move(*segment));
  }
  if (pool.segments_.empty()) {
    for (std::uint32_t i = 0; i < kCapturePoolBuffers; ++i) {
      pool.textures_.push_back(BgraTexture::make(size.width, size.height));
    }
  }
  return pool;
}

std::shared_ptr<BgraTexture> CapturePool::freeTexture(std::size_t& index) const {
  for (std::size_t i = 0; i < textures_.size(); ++i) {
    // Only the pool holds it: nobody reads it any more, and nobody else can get it.
    if (textures_[i].use_count() == 1) {
      index = i;
      // The returned copy raises the count to 2, so later calls skip this texture until its
      // holders let go.
      return textures_[i];
    }
  }
  return nullptr;
}

void CapturePool::detach(const x11::Connection& conn) {
  for (const auto& segment : segments_) xcb_shm_detach(conn.get(), segment.seg);
  // From here shared() is false and no index is valid for segment().
  segments_.clear();
}

}  // namespace orvel::media
