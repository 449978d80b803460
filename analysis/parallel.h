// Splitting a run of samples over worker threads: the one way analysis/ shares
// long computations between cores.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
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

// Works `count` chunks on `parts` threads of their own, a chunk at a time as
// each thread is free, while the calling thread hands them in order to
// consume(index, slot) as they complete. Chunk i is made by work(i, slot) into
// slot i % slots (slots: at least parts), so at most `slots` chunks are held at
// once and no thread waits for a slower one unless the window is full. consume
// returns false to end early (the threads stop after the chunks they hold).
// With parts 1 everything runs on the calling thread. The first exception of
// work or consume is thrown again once the threads have ended.
template <class Work, class Consume>
void forChunksInOrder(int parts, std::size_t count, std::size_t slots, Work&& work, Consume&& consume) {
    if (parts <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i, std::size_t(0));
            if (!consume(i, std::size_t(0))) return;
        }
        return;
    }
    slots = std::max(slots, static_cast<std::size_t>(parts));
    std::mutex m;
    std::condition_variable changed;
    std::size_t next = 0, consumed = 0;
    std::vector<std::size_t> done(slots, static_cast<std::size_t>(-1));
    bool quit = false;
    std::exception_ptr failed;
    auto worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return quit || next >= count || next < consumed + slots; });
                if (quit || next >= count) return;
                i = next++;
            }
            try {
                work(i, i % slots);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!failed) failed = std::current_exception();
                quit = true;
                changed.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(m);
            done[i % slots] = i;
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < parts; ++p) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty()) {  // no thread to be had: all here
        for (std::size_t i = 0; i < count; ++i) {
            work(i, i % slots);
            if (!consume(i, i % slots)) return;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return quit || done[i % slots] == i; });
            if (quit) break;
        }
        bool more = false;
        try {
            more = consume(i, i % slots);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            if (!failed) failed = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        consumed = i + 1;
        if (!more) quit = true;
        changed.notify_all();
        if (quit) break;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        quit = true;
        changed.notify_all();
    }
    for (auto& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace analysis
