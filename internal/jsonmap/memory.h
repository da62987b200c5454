// Large buffers of JSON texts and of what is read from them: the peer lists
// read and written (connectprotocol) and the hub's answer body
// (connectgateway).
#ifndef VELNOR_INTERNAL_JSONMAP_MEMORY_H_
#define VELNOR_INTERNAL_JSONMAP_MEMORY_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace jsonmap::memory {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages. A fresh buffer of tens of MiB then costs one fault per 2 MiB on
// first touch instead of one per 4 KiB, which dominates the time to fill it.
// Advice only: contents are untouched and a refusal changes nothing.
inline void PreferHugePages(const void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

}  // namespace jsonmap::memory

#endif  // VELNOR_INTERNAL_JSONMAP_MEMORY_H_
