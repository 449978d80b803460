// Automatic measurements of one channel of a record, and what the cursors read:
// always from the record's samples (never from drawn points), in the channel's
// unit and in seconds.
//
// Edges follow the state-level way: the top and base levels are the modes of
// the value histogram's upper and lower halves (its extremes where a half has
// no clear mode, as on a triangle), the reference levels lie at 10 %, 50 % and
// 90 % between them, and a transition counts only once the signal has gone
// from below the 10 % level to above the 90 % level (or back): that band is the
// hysteresis that keeps noise from making extra edges. A signal whose two levels
// stand no further apart than its own sample-to-sample noise (a flat or
// noise-only trace) has no edges; what cannot be measured is left empty.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "analysis/channel_values.h"
#include "record/record.h"

namespace analysis {

// Samples first .. last-1 of a slot.
struct SampleRange {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t size() const { return last > first ? last - first : 0; }
};

// Sample i of a slot lies at start + i * dt (the record is centred on hpos).
struct TimeBase {
    double start = 0;
    double dt = 0;
    std::size_t count = 0;
    double time(double index) const { return start + index * dt; }
};
TimeBase timeBase(const Record& record, int slot);
TimeBase timeBase(const ChannelView& channel);
// The time base of the record's logic channels.
TimeBase logicTimeBase(const Record& record);
// The samples of a time base whose times lie in [t0, t1] (empty when none do).
SampleRange samplesBetween(const TimeBase& tb, double t0, double t1);
// The samples whose times lie in [t0, t1] (empty when none do).
SampleRange samplesBetween(const Record& record, int slot, double t0, double t1);
SampleRange samplesBetween(const ChannelView& channel, double t0, double t1);
// The sample nearest to time t (the first or last one outside the record), by
// index arithmetic; empty for an empty slot.
std::optional<std::size_t> nearestSample(const Record& record, int slot, double t);
// The value of that sample in the channel's unit.
std::optional<double> valueAt(const Record& record, int slot, double t);

// The samples of a channel (named `name`) whose times lie in `range`
// (seconds), or every sample without one. Fails (frontend::Failure) naming
// `source`, the channel and the times it spans when no sample lies in the range.
SampleRange samplesFor(const ChannelView& channel, const std::string& name, const std::string& source,
                       const std::optional<std::pair<double, double>>& range);
SampleRange samplesFor(const Record& record, int slot, const std::string& source,
                       const std::optional<std::pair<double, double>>& range);
// The same for logic channel `channel` of the record.
SampleRange logicSamplesFor(const Record& record, int channel, const std::string& source,
                            const std::optional<std::pair<double, double>>& range);

struct Measurements {
    std::optional<double> max, min, pp, mean, rms, ac_rms;  // the channel's unit
    std::optional<double> frequency;                        // hertz
    std::optional<double> period, width;                    // seconds
    std::optional<double> duty;                             // fraction, 0 to 1
    std::optional<double> rise, fall;                       // seconds, 10-90 % and 90-10 %
    std::optional<double> edges;                            // count of rising edges
    // The state levels the edges were found with (the channel's unit); empty
    // when the signal has no two levels apart from its noise.
    std::optional<double> top, base;
};

// Measures samples range of slot `slot` (clipped to the slot). `threads` 0 lets
// long ranges use every core; 1 keeps the work on the calling thread.
Measurements measure(const Record& record, int slot, SampleRange range, int threads = 0);
// The whole slot.
Measurements measure(const Record& record, int slot, int threads = 0);
// The state levels alone, as measure() finds them (the channel's unit), for a
// threshold between them: without the edges, whose list grows with the
// signal. Empty when the signal has no two levels apart from its noise.
struct StateLevels {
    double top = 0, base = 0;
};
std::optional<StateLevels> stateLevels(const Record& record, int slot, SampleRange range, int threads = 0);
// The same figures of values (a math channel, a resampled reference), in the
// values' unit. The values are measured as codes 2^-24 of their largest
// magnitude apart, finer than their own single precision.
Measurements measure(const ChannelView& channel, SampleRange range, int threads = 0);
Measurements measure(const ChannelView& channel, int threads = 0);
// What is measured of a logic channel (index `channel` into record.logic):
// its rising edges, and from whole cycles (first to last rising edge) the
// period, frequency, duty cycle and mean high width; the other figures are
// empty. Over samples `range` of the logic channels (clipped to them).
Measurements measureLogic(const Record& record, int channel, SampleRange range);
Measurements measureLogic(const Record& record, int channel);

// The thirteen figures in table order, for the window, korvane-cli and statistics.
enum class Unit { Value, Seconds, Hertz, Fraction, Count };
struct Quantity {
    const char* key;    // JSON key: "max", "min", "pp", ...
    const char* label;  // "Maximum", ...
    std::optional<double> Measurements::*field;
    Unit unit;
};
constexpr std::size_t kQuantityCount = 13;
const std::array<Quantity, kQuantityCount>& quantities();

// A figure as scripts receive it (the JSON of korvane-cli, the Python module):
// empty where it could not be measured or is not a finite number.
std::optional<double> reported(const Measurements& m, const Quantity& q);

// "12.50 mV", "1.000 kHz", "25.0 %", "7", or "--" for an empty value.
std::string formatValue(std::optional<double> value, Unit unit, const std::string& valueUnit);
// A number with an SI prefix and unit, four significant digits: "-3.142 ms".
std::string formatSi(double value, const std::string& unit);

// Running mean, extremes and standard deviation of one figure over records.
class RunningStats {
public:
    void add(double x);
    void reset() { *this = RunningStats(); }
    std::size_t count() const { return n_; }
    std::optional<double> mean() const;
    std::optional<double> min() const;
    std::optional<double> max() const;
    std::optional<double> stddev() const;  // of the values seen (population)

private:
    std::size_t n_ = 0;
    double mean_ = 0, m2_ = 0, min_ = 0, max_ = 0;
};

// Statistics of every figure over the records measured since the last reset;
// a figure that could not be measured on a record is not counted for it.
struct MeasurementStatistics {
    std::array<RunningStats, kQuantityCount> figures;
    void add(const Measurements& m);
    void reset();
};

}  // namespace analysis
