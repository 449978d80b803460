// The min/max summary of a channel of values (see the header).
#include "analysis/value_summary.h"

#include <algorithm>

#include "analysis/parallel.h"

namespace analysis {

namespace {

// Covers the half-open run [from, to). An empty run returns lo > hi, and a NaN fails both
// comparisons in add, so it leaves the result unchanged.
ValueRange scan(const float* p, std::size_t from, std::size_t to) {
    ValueRange r;
    for (std::size_t i = from; i < to; ++i) r.add(p[i]);
    return r;
}

}  // namespace

ValueSummary::ValueSummary(const ChannelView& v, int threads) : count_(v.count) {
    if (count_ == 0) return;
    // Rounded up: 130 values give 3 entries, the last covering 2 values.
    std::vector<ValueRange> level0((count_ + kBlock - 1) / kBlock);
    forParts(partsFor(threads, count_), 0, level0.size(), [&](int, std::size_t a, std::size_t b) {
        for (std::size_t k = a; k < b; ++k) level0[k] = scan(v.values, k * kBlock, std::min(count_, (k + 1) * kBlock));
    });
    levels_.push_back(std::move(level0));
    while (levels_.back().size() > 1) {
        // This reference into levels_ is dead after the push_back below, which may move the
        // vectors, so next is completed first.
        const std::vector<ValueRange>& below = levels_.back();
        std::vector<ValueRange> next((below.size() + kFan - 1) / kFan);
        for (std::size_t i = 0; i < below.size(); ++i) next[i / kFan].add(below[i]);
        levels_.push_back(std::move(next));
    }
}

// Entries [from, to) of a level: the unaligned ends from this level, the
// aligned middle from the next one.
ValueRange ValueSummary::scanLevels(std::size_t level, std::size_t from, std::size_t to) const {
    const std::vector<ValueRange>& l = levels_[level];
    ValueRange r;
    // Rounds inwards to whole groups: entries [3, 30) give upFrom 1 and upTo 3, so 3..7 and 24..29
    // are read here and 8..23 as two entries above.
    const std::size_t upFrom = (from + kFan - 1) / kFan, upTo = to / kFan;
    if (level + 1 >= levels_.size() || upFrom >= upTo) {
        for (std::size_t i = from; i < to; ++i) r.add(l[i]);
        return r;
    }
    for (std::size_t i = from; i < upFrom * kFan; ++i) r.add(l[i]);
    r.add(scanLevels(level + 1, upFrom, upTo));
    for (std::size_t i = upTo * kFan; i < to; ++i) r.add(l[i]);
    return r;
}

ValueRange ValueSummary::range(const ChannelView& v, std::size_t first, std::size_t last) const {
    const std::size_t to = std::min(last + 1, std::min(count_, v.count));
    if (first >= to) return {};
    // For first 10 and last 200, values 10..63 and 192..200 are scanned and blocks 1 and 2 come
    // from the levels.
    const std::size_t blockFrom = (first + kBlock - 1) / kBlock, blockTo = to / kBlock;
    if (blockFrom >= blockTo || levels_.empty()) return scan(v.values, first, to);
    ValueRange r = scan(v.values, first, blockFrom * kBlock);
    r.add(scanLevels(0, blockFrom, blockTo));
    r.add(scan(v.values, blockTo * kBlock, to));
    return r;
}

}  // namespace analysis
