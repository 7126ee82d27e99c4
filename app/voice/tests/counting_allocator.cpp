/*
 * Replaces the global operator new and delete with versions over malloc and free that can count.
 * Every form of new goes through one of two helpers, which add to a per-thread counter while that
 * thread's switch is on. Constructing an `AllocationCount` zeroes the counter and turns the switch
 * on, and destroying it turns the switch off. Allocations on other threads are not counted.
 */
#include "app/voice/tests/counting_allocator.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::uint64_t counted = 0;

void* take(std::size_t n) {
  if (counting) ++counted;
  // malloc may answer a size of 0 with null, which would look like a failure, so one byte is asked
  // for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* takeAligned(std::size_t n, std::align_val_t align) {
  if (counting) ++counted;
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace orvel::voice::testing {

AllocationCount::AllocationCount() {
  counted = 0;
  counting = true;
}
AllocationCount::~AllocationCount() {
  counting = false;
}
std::uint64_t AllocationCount::count() const {
  return counted;
}

}  // namespace orvel::voice::testing
