// The level-of-detail source for drawing long records: per channel, the lowest
// and highest code of every block of 64 samples, then of every 8 blocks, and so
// on up to one entry. Any run of samples is reduced from a few dozen entries
// instead of visiting every sample, so a plot can show each pixel column's
// extremes of a 200 M-sample record at any zoom. It costs about 1/14 of the
// memory of 16-bit codes (1/28 of 32-bit values).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis/logic_summary.h"
#include "record/record.h"

namespace analysis {

// The lowest and highest code of a run; an empty run has lo > hi.
struct MinMax {
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    bool empty() const { return lo > hi; }
    void add(std::int32_t v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    void add(const MinMax& m) {
        lo = std::min(lo, m.lo);
        hi = std::max(hi, m.hi);
    }
};

// The summary of the sequence samples[0], samples[stride], samples[2 * stride], ...
// of one slot (stride 1: every sample). It holds no reference to the samples:
// queries are handed the same samples it was built from.
class ChannelSummary {
public:
    static constexpr std::size_t kBlock = 64;  // sequence entries per level-0 entry
    static constexpr std::size_t kFan = 8;     // entries of a level per entry of the next

    ChannelSummary() = default;
    // Builds the summary, splitting level 0 over `threads` threads for long sequences.
    ChannelSummary(const Samples& samples, std::size_t stride, unsigned threads = 1);

    std::size_t count() const { return count_; }  // entries in the sequence
    std::size_t stride() const { return stride_; }
    // Lowest and highest code of sequence entries first..last (inclusive, last < count()).
    MinMax range(const Samples& samples, std::size_t first, std::size_t last) const;
    // Bytes held by the levels.
    std::size_t bytes() const;

private:
    MinMax scanSamples(const Samples& samples, std::size_t from, std::size_t to) const;
    MinMax scanLevels(std::size_t level, std::size_t from, std::size_t to) const;

    std::size_t count_ = 0, stride_ = 1;
    std::vector<std::vector<MinMax>> levels_;  // levels_[0]: per kBlock entries
};

// The summaries of every filled slot of a record (stride 1), built once per
// record; independent of any widget, so a capture or load thread can build it
// before handing the record over.
struct Summary {
    std::array<ChannelSummary, 4> channels;
    // Of every homeStride-th sample, when the first drawing shows a thinned
    // record (homeStride > 1); empty otherwise.
    std::size_t homeStride = 1;
    std::array<ChannelSummary, 4> home;
    // Of the record's logic channels, when it has them.
    LogicSummary logic;
    std::size_t bytes() const;
};

// Threads used for long sequences: the machine's cores (at least 1).
unsigned defaultThreads();

// Builds the summary of each filled slot of `record`, every sample, and of
// every homeStride-th sample when homeStride > 1.
Summary summarize(const Record& record, unsigned threads = defaultThreads(), std::size_t homeStride = 1);

// Every f-th sample is drawn in the first view: records of 20, 100 and 200 M
// samples are thinned, more strongly the more channels share the plot; every
// other length is drawn whole (1).
int thinningFactor(long long points, int channels);

// The summary drawing needs: home thinned as thinningFactor says.
Summary summarizeForDrawing(const Record& record);

}  // namespace analysis
