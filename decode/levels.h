// A channel's samples as logic levels: a comparator with hysteresis. The line
// reads high once it rises above `high` and low once it falls below `low`;
// between the two it keeps its last level, so noise near the threshold makes
// no extra edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "record/record.h"

namespace decode {

// In the channel's unit. low == high is a plain threshold (above it: high).
struct Threshold {
    double low = 0, high = 0;
};

// "V" (a plain threshold) or "LOW:HIGH" in the channel's unit; throws
// InvalidRequest saying what it takes.
// `name` is what the messages call the field: "--threshold" for korvane-cli.
Threshold parseThreshold(const std::string& text, const std::string& name = "a threshold");

// Half way between the channel's base and top state levels (as `measure`
// finds them over `range`), with 10 % of the amplitude either side as
// hysteresis; empty when the samples have no two levels apart from their noise.
std::optional<Threshold> stateThreshold(const Record& record, int slot, analysis::SampleRange range);

// Packs the levels of up to 8 channels of a record into one byte per sample
// (channel k in bit k), a chunk at a time; each channel's level carries over
// from one chunk to the next.
class LogicPacker {
public:
    // Channel k of the packed samples: slot `slot` of `record` (which must
    // outlive the packer) compared against `threshold`.
    void add(const Record& record, int slot, Threshold threshold);
    // Channel k: logic channel `index` of `record`, its levels as they are.
    void addLogic(const Record& record, int index);
    std::size_t channels() const { return channels_.size(); }
    // Samples first .. first+count-1 of every channel into out[0 .. count-1];
    // calls must follow each other without gaps.
    void pack(std::size_t first, std::size_t count, std::uint8_t* out);
    // The level each channel had before the first sample packed (its first
    // sample compared against the middle of its threshold).
    std::uint8_t levelsAt(std::size_t first) const;

private:
    struct Channel {
        const Samples* samples = nullptr;
        const LogicChannels* logic = nullptr;  // a logic channel instead of samples
        int bit = 0;
        // High once code > above; low once code < below.
        std::int64_t above = 0, below = 0;
        double middle = 0;  // codes
        bool level = false, started = false;
    };
    std::vector<Channel> channels_;
};

}  // namespace decode
