// The level-of-detail source for drawing long logic records: for every block
// of 64 samples the OR and the AND of its sample bytes, then of every 64
// blocks, and so on. Whether a channel is high, low or both anywhere in a run
// of samples is read from a few dozen entries instead of every sample, so a
// plot shows each pixel column of 200 M logic samples at any zoom. It costs
// about 1/32 of the packed samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/logic.h"

namespace analysis {

class LogicSummary {
public:
    static constexpr std::size_t kBlock = 64;  // samples per level-0 entry
    static constexpr std::size_t kFan = 64;    // entries of a level per entry of the next

    LogicSummary() = default;
    // Builds the summary of the channels' packed samples, level 0 split over `threads` threads.
    explicit LogicSummary(const LogicChannels& logic, unsigned threads = 1);

    std::size_t count() const { return count_; }  // samples summarised
    std::size_t unitsize() const { return unitsize_; }
    // The OR and the AND of the sample bytes first..last (inclusive, last <
    // count()) into ors and ands (unitsize bytes each): a channel's bit is set
    // in ors where it is high somewhere, clear in ands where it is low somewhere.
    void range(const LogicChannels& logic, std::size_t first, std::size_t last, std::uint8_t* ors, std::uint8_t* ands) const;
    std::size_t bytes() const;

private:
    void scan(const LogicChannels& logic, int level, std::size_t from, std::size_t to, std::uint8_t* ors,
              std::uint8_t* ands) const;

    std::size_t count_ = 0, unitsize_ = 0;
    // levels_[L]: per entry, unitsize OR bytes then unitsize AND bytes.
    std::vector<std::vector<std::uint8_t>> levels_;
};

}  // namespace analysis
