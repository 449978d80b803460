// The level-of-detail source for drawing a channel of values (a math channel,
// a reference taken as values): as ChannelSummary does for codes, the lowest
// and highest value of every block of 64 values, of every 8 blocks, and so on,
// so a plot reduces any run of a 200 M-value channel to each pixel column's
// extremes from a few dozen entries.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "analysis/channel_values.h"

namespace analysis {

// The lowest and highest value of a run; an empty run has lo > hi.
struct ValueRange {
    float lo = std::numeric_limits<float>::max();
    float hi = std::numeric_limits<float>::lowest();
    bool empty() const { return lo > hi; }
    void add(float v) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    void add(const ValueRange& r) {
        lo = r.lo < lo ? r.lo : lo;
        hi = r.hi > hi ? r.hi : hi;
    }
};

// Holds no reference to the values: queries are handed the same channel the
// summary was built from.
class ValueSummary {
public:
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kFan = 8;

    ValueSummary() = default;
    // Level 0 split over `threads` (as in partsFor) for long channels.
    explicit ValueSummary(const ChannelView& values, int threads = 0);

    std::size_t count() const { return count_; }
    // Lowest and highest of values first..last (inclusive, last < count()).
    ValueRange range(const ChannelView& values, std::size_t first, std::size_t last) const;

private:
    ValueRange scanLevels(std::size_t level, std::size_t from, std::size_t to) const;

    std::size_t count_ = 0;
    std::vector<std::vector<ValueRange>> levels_;
};

}  // namespace analysis
