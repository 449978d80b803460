// Channels as values: conversion, reading by time, resampling (see the header).
#include "analysis/channel_values.h"

#include <algorithm>
#include <cmath>

#include "analysis/measure.h"
#include "analysis/parallel.h"
#include "record/huge_pages.h"

namespace analysis {

// The view borrows the channel's buffer: it dangles once the channel is destroyed or its values
// reallocate.
ChannelView view(const ValueChannel& channel) {
    return {channel.values.data(), channel.values.size(), channel.t0, channel.dt};
}

ValueChannel slotValues(const Record& record, int slot, int threads) {
    // A negative slot turns into a huge index here, so at() rejects it like one past the end.
    const auto s = static_cast<std::size_t>(slot);
    const Samples& wave = record.iWave.at(s);
    const TimeBase tb = timeBase(record, slot);
    ValueChannel out;
    out.name = s < record.ch_list.size() ? record.ch_list[s] : std::string();
    out.unit = record.vunit[s];
    out.t0 = tb.start;
    out.dt = tb.dt;
    const std::size_t n = wave.size();
    // Reserved first, so that resize() fills this buffer instead of allocating another.
    reserveOnHugePages(out.values, n);
    out.values.resize(n);
    const auto scale = static_cast<float>(record.step(slot));
    float* y = out.values.data();
    // Each part writes only its own stretch of y, so the parts need no lock.
    forParts(partsFor(threads, n), 0, n, [&](int, std::size_t a, std::size_t b) {
        if (wave.isWide())
            for (std::size_t i = a; i < b; ++i) y[i] = static_cast<float>(wave.wide()[i]) * scale;
        else
            for (std::size_t i = a; i < b; ++i) y[i] = static_cast<float>(wave.narrow()[i]) * scale;
    });
    return out;
}

// With t0 = 0, dt = 0.5 and 4 samples, t = 0.8 gives 1.6, rounded to sample 2; t = 9 gives 18,
// clamped to sample 3.
std::optional<double> valueAt(const ChannelView& c, double t) {
    if (c.count == 0 || !std::isfinite(t)) return std::nullopt;
    // Written as a negation so that a NaN period also ends here, before the division.
    if (!(c.dt > 0)) return c.values[0];
    const double i = std::round((t - c.t0) / c.dt);
    // Clamped while still a double: converting a negative or too large one to an index is
    // undefined.
    return c.values[static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(c.count - 1)))];
}

namespace {

// Linear interpolation at fractional index f, 0 <= f <= count - 1.
inline double between(const ChannelView& c, double f) {
    const auto i = static_cast<std::size_t>(f);
    // The last sample has no right neighbour to join to.
    if (i + 1 >= c.count) return c.values[c.count - 1];
    const double w = f - static_cast<double>(i);
    return c.values[i] + (static_cast<double>(c.values[i + 1]) - c.values[i]) * w;
}

// A time that lies on a sample within rounding counts as that sample.
constexpr double kSlack = 1e-9;

}  // namespace

std::optional<double> interpolateAt(const ChannelView& c, double t) {
    if (c.count == 0 || !std::isfinite(t)) return std::nullopt;
    // Without a period only a lone sample, asked for at exactly its own time, has a value.
    if (!(c.dt > 0)) return c.count == 1 && t == c.t0 ? std::optional<double>(c.values[0]) : std::nullopt;
    double f = (t - c.t0) / c.dt;
    const double last = static_cast<double>(c.count - 1);
    // The slack is in sample periods: f = -5e-10 passes and is then clamped to 0, as between()
    // needs.
    if (f < -kSlack || f > last + kSlack) return std::nullopt;
    return between(c, std::clamp(f, 0.0, last));
}

// A channel at 1, 2, 3 s taken onto t0 = 0, dt = 0.5, count = 10 gives first = 2, last = 7: five
// values from 1 s to 3 s.
ValueChannel resample(const ChannelView& c, double t0, double dt, std::size_t count, int threads) {
    ValueChannel out;
    out.dt = dt;
    out.t0 = t0;
    if (c.count == 0 || count == 0 || !(dt > 0) || !(c.dt > 0)) return out;
    // Target samples first .. last-1 lie within the channel's first to last sample.
    const double from = c.t0, to = c.time(static_cast<double>(c.count - 1));
    // Without the slack, a quotient of 2.0000000001 would round up to 3 and lose a sample on the
    // edge.
    const double a = std::ceil((from - t0) / dt - kSlack), b = std::floor((to - t0) / dt + kSlack) + 1;
    const auto first = static_cast<std::size_t>(std::clamp(a, 0.0, static_cast<double>(count)));
    const auto last = static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(count)));
    // Spans that do not meet clamp both bounds to 0 or both to count.
    if (last <= first) return out;
    out.t0 = t0 + static_cast<double>(first) * dt;
    const std::size_t n = last - first;
    reserveOnHugePages(out.values, n);
    out.values.resize(n);
    const double lastIndex = static_cast<double>(c.count - 1), ratio = dt / c.dt, offset = (out.t0 - c.t0) / c.dt;
    float* y = out.values.data();
    // Each index is computed from i, not accumulated, so rounding does not build up and parts can
    // start anywhere; the clamp pulls in ends admitted by the slack.
    forParts(partsFor(threads, n), 0, n, [&](int, std::size_t p, std::size_t q) {
        for (std::size_t i = p; i < q; ++i)
            y[i] = static_cast<float>(between(c, std::clamp(offset + static_cast<double>(i) * ratio, 0.0, lastIndex)));
    });
    return out;
}

}  // namespace analysis
