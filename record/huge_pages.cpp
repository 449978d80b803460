/*
 * Asks the kernel to back the inside of a large buffer with huge pages.
 */
#include "record/huge_pages.h"

#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

void adviseHugePages(const void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const std::size_t huge = std::size_t(2) << 20;
    if (bytes < 2 * huge) return;
    // Start rounds up, end down: 3 to 9 MiB gives 4 to 8.
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) / huge * huge;
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) / huge * huge;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}
