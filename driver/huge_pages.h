// Big record buffers on huge pages where the kernel offers them on request:
// a 40 MB block otherwise spends most of its transfer time in page faults.
#pragma once

#include <cstddef>
#include <vector>

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
// Must come before the memory is first touched; harmless elsewhere.
void adviseHugePages(const void* p, std::size_t bytes);

// Resizes v to n value-initialised elements, on huge pages when it is big.
template <class T>
void resizeOnHugePages(std::vector<T>& v, std::size_t n) {
    std::vector<T>().swap(v);
    v.reserve(n);  // not touched yet: the advice can still take effect
    adviseHugePages(v.data(), n * sizeof(T));
    v.resize(n);
}
