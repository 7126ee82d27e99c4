#pragma once

// Counts the C++ allocations of the calling thread between `start` and `stop` (operator new of
// every form is replaced in binaries that link counting_allocator.cpp).

#include <cstdint>

namespace orvel::voice::testing {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  std::uint64_t count() const;
};

}  // namespace orvel::voice::testing
