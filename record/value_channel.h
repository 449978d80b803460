// A channel held as values in its unit rather than as instrument codes: what a
// math expression computes, what a reference trace is turned into for
// comparison, and what HDF5 files keep beside the instrument's channels. Like
// a record, a value is made whole and then only read.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// An allocator that leaves new elements of trivial types uninitialised: a
// computed channel of 200 M values is written once by its workers (which then
// also take its page faults in parallel), not zero-filled first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using FloatValues = std::vector<float, UninitialisedAllocator<float>>;

struct ValueChannel {
    std::string name;        // "M1" ... for a math channel, the channel's own name otherwise
    std::string unit;        // "V", "V²", "V/s", ...; "" for a pure number
    std::string expression;  // what computed it ("CH1-CH2"); empty when nothing did
    double t0 = 0;           // time of sample 0, seconds
    double dt = 0;           // sample period, seconds
    FloatValues values;

    std::size_t size() const { return values.size(); }
    double time(double index) const { return t0 + index * dt; }
};
