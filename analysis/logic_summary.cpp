// Logic summaries: ORs and ANDs of sample bytes, level by level.
#include "analysis/logic_summary.h"

#include <algorithm>
#include <thread>

namespace analysis {

namespace {

// OR and AND of `count` entries of `unit` bytes each (OR bytes then AND bytes,
// or plain samples when `samples`) into one entry.
void fold(const std::uint8_t* in, std::size_t count, std::size_t unit, bool samples, std::uint8_t* ors, std::uint8_t* ands) {
    // A summary entry is two units long, ORs then ANDs; a plain sample is one unit and serves as
    // both, so its AND offset is 0.
    const std::size_t stride = samples ? unit : 2 * unit;
    const std::size_t andAt = samples ? 0 : unit;
    for (std::size_t b = 0; b < unit; ++b) {
        std::uint8_t o = 0, a = 0xFF;
        const std::uint8_t* p = in + b;
        for (std::size_t i = 0; i < count; ++i) {
            o = static_cast<std::uint8_t>(o | p[i * stride]);
            a = static_cast<std::uint8_t>(a & p[i * stride + andAt]);
        }
        // Merged into what the output already holds, which lets scan() gather several stretches in
        // one result. Callers must therefore start from 0 for the ORs and 0xFF for the ANDs.
        ors[b] = static_cast<std::uint8_t>(ors[b] | o);
        ands[b] = static_cast<std::uint8_t>(ands[b] & a);
    }
}

// One sample's single-byte summary, the common case, folded 64 at a time so
// the compiler vectorises it.
void foldBytes(const std::uint8_t* in, std::size_t count, std::uint8_t* o, std::uint8_t* a) {
    // Overwrites its outputs, unlike fold(), so the constructor fills nothing beforehand for
    // one-byte samples.
    std::uint8_t ro = 0, ra = 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        ro = static_cast<std::uint8_t>(ro | in[i]);
        ra = static_cast<std::uint8_t>(ra & in[i]);
    }
    *o = ro;
    *a = ra;
}

}  // namespace

LogicSummary::LogicSummary(const LogicChannels& logic, unsigned threads) {
    count_ = logic.data ? logic.samples : 0;
    unitsize_ = logic.unitsize;
    if (count_ == 0 || unitsize_ == 0) return;
    const std::uint8_t* bytes = logic.bytes();
    const std::size_t u = unitsize_;
    // Rounded up so a partial last block gets an entry: 130 samples make 3, the last covering 2
    // samples.
    std::size_t entries = (count_ + kBlock - 1) / kBlock;
    std::vector<std::uint8_t> level(entries * 2 * u);
    auto build = [&](std::size_t from, std::size_t to) {
        for (std::size_t e = from; e < to; ++e) {
            const std::size_t first = e * kBlock, n = std::min(kBlock, count_ - first);
            std::uint8_t* out = level.data() + e * 2 * u;
            if (u == 1) {
                foldBytes(bytes + first, n, out, out + 1);
            } else {
                std::fill(out, out + u, std::uint8_t(0));
                std::fill(out + u, out + 2 * u, std::uint8_t(0xFF));
                fold(bytes + first * u, n, u, true, out, out + u);
            }
        }
    };
    // At most one thread per 4096 entries begun, and at least one even when 0 is asked for: 10000
    // entries use up to 3.
    const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(entries / 4096 + 1)));
    std::vector<std::thread> helpers;
    // The parts abut without overlapping, so the threads share the array without locks: 10000
    // entries over 3 threads split at 3333 and 6666.
    for (unsigned t = 1; t < n; ++t) helpers.emplace_back(build, entries * t / n, entries * (t + 1) / n);
    build(0, entries / n);
    // The helpers write into the array by reference, so they must finish before it is moved into
    // the levels.
    for (auto& t : helpers) t.join();
    levels_.push_back(std::move(level));
    // Stops once a level has a single entry: 130 samples give levels of 3 and 1.
    while (entries > 1) {
        const std::vector<std::uint8_t>& below = levels_.back();
        const std::size_t next = (entries + kFan - 1) / kFan;
        std::vector<std::uint8_t> up(next * 2 * u);
        for (std::size_t e = 0; e < next; ++e) {
            std::uint8_t* out = up.data() + e * 2 * u;
            std::fill(out, out + u, std::uint8_t(0));
            std::fill(out + u, out + 2 * u, std::uint8_t(0xFF));
            fold(below.data() + e * kFan * 2 * u, std::min(kFan, entries - e * kFan), u, false, out, out + u);
        }
        // Appending may move the level vectors and invalidate the reference to the one below, so
        // it comes after the last read.
        levels_.push_back(std::move(up));
        entries = next;
    }
}

// Covers the range with the largest whole entries it can: the uneven ends are folded at this level
// and the middle is handed to the next one up. Samples 10 to 300 (end excluded) fold 10 to 64 and
// 256 to 300 directly, and level 0 entries 1 to 4 (end excluded) cover the rest.
void LogicSummary::scan(const LogicChannels& logic, int level, std::size_t from, std::size_t to, std::uint8_t* ors,
                        std::uint8_t* ands) const {
    // Entries [from, to) of `level` (-1: the samples themselves).
    const std::size_t fan = level < 0 ? kBlock : kFan;
    const bool higher = static_cast<std::size_t>(level + 1) < levels_.size();
    const std::size_t upFrom = (from + fan - 1) / fan, upTo = to / fan;
    const std::size_t u = unitsize_;
    auto direct = [&](std::size_t a, std::size_t b) {
        if (b <= a) return;
        if (level < 0) fold(logic.bytes() + a * u, b - a, u, true, ors, ands);
        else fold(levels_[static_cast<std::size_t>(level)].data() + a * 2 * u, b - a, u, false, ors, ands);
    };
    // No level above, or no whole entry of it inside the range: samples 10 to 100 give 1 for both
    // bounds and are folded directly.
    if (!higher || upFrom >= upTo) {
        direct(from, to);
        return;
    }
    direct(from, upFrom * fan);
    scan(logic, level + 1, upFrom, upTo, ors, ands);
    direct(upTo * fan, to);
}

// Turns the inclusive range into a half-open one and starts at the samples. An invalid range or an
// empty summary leaves ORs of 0 and ANDs of 0xFF, which reads as neither high nor low anywhere.
// The channels must be those summarised, as the ends are read from their samples.
void LogicSummary::range(const LogicChannels& logic, std::size_t first, std::size_t last, std::uint8_t* ors,
                         std::uint8_t* ands) const {
    std::fill(ors, ors + unitsize_, std::uint8_t(0));
    std::fill(ands, ands + unitsize_, std::uint8_t(0xFF));
    if (count_ == 0 || first > last || last >= count_) return;
    scan(logic, -1, first, last + 1, ors, ands);
}

// Sums every level: 6400 one-byte samples give 100, 2 and 1 entries of two bytes, 206 in all.
std::size_t LogicSummary::bytes() const {
    std::size_t n = 0;
    for (const auto& l : levels_) n += l.size();
    return n;
}

}  // namespace analysis
