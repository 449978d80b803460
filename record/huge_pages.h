// Big record buffers on huge pages where the kernel offers them on request:
// a 40 MB block otherwise spends most of its transfer time in page faults.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
// Must come before the memory is first touched; harmless elsewhere.
void adviseHugePages(const void* p, std::size_t bytes);

// Resizes v to n value-initialised elements, on huge pages when it is big.
template <class T, class A>
void resizeOnHugePages(std::vector<T, A>& v, std::size_t n) {
    std::vector<T, A>().swap(v);
    v.reserve(n);  // not touched yet: the advice can still take effect
    adviseHugePages(v.data(), n * sizeof(T));
    v.resize(n);
}

// Room for n elements (v emptied first when it has less), on huge pages when
// big; nothing is touched.
template <class T, class A>
void reserveOnHugePages(std::vector<T, A>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    std::vector<T, A>().swap(v);
    v.reserve(n);
    adviseHugePages(v.data(), n * sizeof(T));
}

// Grows v to at least n elements, keeping its contents; only the new elements
// are written. Room beyond the capacity doubles (never past `limit`), so a big
// record moves only a few times while it arrives.
template <class T>
void growOnHugePages(std::vector<T>& v, std::size_t n, std::size_t limit) {
    if (n <= v.size()) return;
    if (n > v.capacity()) {
        std::vector<T> bigger;
        reserveOnHugePages(bigger, std::max(n, std::min(limit, 2 * v.capacity())));
        bigger.assign(v.begin(), v.end());
        v.swap(bigger);
    }
    v.resize(n);
}
