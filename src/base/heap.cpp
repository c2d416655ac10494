#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quorvane {

void layOutHeapForOnePass() {
#if defined(M_ARENA_MAX) && defined(M_TOP_PAD)
  // Room for a pass over many thousands of saves in the first step; only the pages
  // touched take memory.
  constexpr std::size_t step = std::size_t{32} << 20;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TOP_PAD, static_cast<int>(step));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * step));

  // Take the first step now, so that it can be advised while it is still untouched:
  // blocks small enough for the heap are taken until it grows, then given back.
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  std::uintptr_t after = before;
  constexpr std::size_t blockSize = std::size_t{96} << 10;  // under the smallest size mapped on its own
  std::array<volatile char*, 64> taken{};
  std::size_t count = 0;
  while (count < taken.size() && after == before) {
    auto* block = static_cast<volatile char*>(std::malloc(blockSize));
    if (block == nullptr) break;
    block[0] = 0;  // used, so that the compiler keeps the allocation
    taken[count++] = block;
    after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  }
  for (std::size_t i = 0; i < count; ++i) std::free(const_cast<char*>(taken[i]));
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t largePage = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (before + largePage - 1) & ~(largePage - 1);
  if (after > from) ::madvise(reinterpret_cast<void*>(from), after - from, MADV_HUGEPAGE);
#else
  (void)before;
  (void)after;
#endif
#endif
}

}  // namespace quorvane
