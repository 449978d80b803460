// Channels as values in their unit, for what is not an instrument channel of
// the current record: math channels (computed), and reference traces (records
// loaded from files, compared with the current one by time).
//
// A reference is a record of its own: measure() and spectrum::compute() take
// it directly, and the cursors read it with analysis::valueAt(reference, slot,
// t), each on its own time base (its t0 and dt). What compares it with another
// record sample by sample takes it onto that record's time base with
// resample().
#pragma once

#include <cstddef>
#include <optional>

#include "record/record.h"
#include "record/value_channel.h"

namespace analysis {

// Values and their time base, not owned: what measure() and spectrum::compute()
// read of a computed channel.
struct ChannelView {
    const float* values = nullptr;
    std::size_t count = 0;
    double t0 = 0, dt = 0;  // time of values[0] and the sample period, seconds
    double time(double index) const { return t0 + index * dt; }
};
ChannelView view(const ValueChannel& channel);

// Slot `slot` of a record as values in its unit on its own time base (as the
// plot places it), named and with the unit of the slot. `threads` as in partsFor.
ValueChannel slotValues(const Record& record, int slot, int threads = 0);

// The sample nearest to time t (the first or last one outside the channel);
// empty for an empty channel. As analysis::valueAt does for a record's slot.
std::optional<double> valueAt(const ChannelView& channel, double t);
// The value at time t joined linearly between the samples either side; empty
// outside the channel's first to last sample.
std::optional<double> interpolateAt(const ChannelView& channel, double t);

// The channel on another time base: the values at times t0 + i * dt
// (i = 0 .. count-1) that lie within the channel's span, joined linearly
// between its samples. The result starts at the first such time (its t0); it
// is empty when the spans do not meet. Name and unit are the caller's to set.
ValueChannel resample(const ChannelView& channel, double t0, double dt, std::size_t count, int threads = 0);

}  // namespace analysis
