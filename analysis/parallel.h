// Splitting a run of samples over worker threads: the one way analysis/ shares
// long computations between cores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace analysis {

// Below this many samples a range is worked on the calling thread.
constexpr std::size_t kParallelFrom = std::size_t(1) << 20;

// The parts to split n samples into: `requested` when above 0 (never more than
// n), else one for short runs and the machine's cores (up to 8) for long ones.
inline int partsFor(int requested, std::size_t n) {
    if (requested > 0)
        return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(requested), std::max<std::size_t>(n, 1)));
    if (n < kParallelFrom) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

// Calls work(part, first, last) for `parts` consecutive pieces of [first, last),
// the first piece on the calling thread and the others on threads of their own
// (on this one too when no thread can be had). The first exception a piece
// throws is thrown again once every piece has ended.
template <class F>
void forParts(int parts, std::size_t first, std::size_t last, F&& work) {
    const std::size_t n = last - first, count = static_cast<std::size_t>(std::max(parts, 1));
    auto bound = [&](std::size_t p) { return first + n / count * p + std::min(n % count, p); };
    std::vector<std::exception_ptr> failed(count);
    auto run = [&](std::size_t p) {
        try {
            work(static_cast<int>(p), bound(p), bound(p + 1));
        } catch (...) {
            failed[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t p = 1; p < count; ++p) {
        try {
            threads.emplace_back(run, p);
        } catch (const std::system_error&) {
            run(p);
        }
    }
    run(0);
    for (auto& t : threads) t.join();
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace analysis
