// Reference traces: a record of another length and sample period, read and
// compared by time with the current record, and measured on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/channel_values.h"
#include "analysis/measure.h"
#include "analysis/spectrum.h"
#include "analysis/value_summary.h"
#include "support/tone_records.h"

namespace {

constexpr double kAmplitude = 1.5, kFrequency = 1e3;

double sine(double t) { return kAmplitude * std::sin(2 * M_PI * kFrequency * t); }

// One code of quantisation and the error of joining samples 2 us apart by lines.
constexpr double kTolerance = kToneStep + kAmplitude * (2 * M_PI * kFrequency * 2e-6) * (2 * M_PI * kFrequency * 2e-6) / 8 + 1e-6;

TEST(ReferenceTraces, ReferenceOfAnotherLengthAndSamplePeriodIsAlignedByTime) {
    // The reference: 3000 samples 2 us apart centred on 1 ms; the current
    // record: 4000 samples 1 us apart centred on 0 (from -2 ms to 2 ms), so
    // the two overlap from -2 ms to 2 ms only in part.
    const Record reference = toneRecord(3000, 2e-6, {{kAmplitude, kFrequency}}, 1e-3);
    const Record current = toneRecord(4000, 1e-6, {{0.2, 5e3}}, 0);
    const ValueChannel ref = analysis::slotValues(reference, 0);
    EXPECT_EQ(ref.name, "CH1");
    EXPECT_EQ(ref.unit, "V");
    EXPECT_DOUBLE_EQ(ref.t0, 1e-3 - 3e-3);
    EXPECT_DOUBLE_EQ(ref.dt, 2e-6);

    // By time: the nearest sample, and the line between the two either side.
    const auto view = analysis::view(ref);
    for (double t : {-2e-3, -1.2345e-3, 0.0, 0.7e-3, 3.998e-3}) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(analysis::interpolateAt(view, t));
        EXPECT_NEAR(*analysis::interpolateAt(view, t), sine(t), kTolerance);
        EXPECT_NEAR(*analysis::valueAt(view, t), sine(t), kAmplitude * 2 * M_PI * kFrequency * 1e-6 + kToneStep);
    }
    EXPECT_FALSE(analysis::interpolateAt(view, -2.001e-3));
    EXPECT_FALSE(analysis::interpolateAt(view, 4.0e-3));
    EXPECT_NEAR(*analysis::valueAt(view, -1.0), sine(-2e-3), kToneStep);  // before it: its first sample

    // Onto the current record's time base: its samples from -2 ms up to 2 ms
    // all lie within the reference (-2 ms to 3.998 ms).
    const auto tb = analysis::timeBase(current, 0);
    const ValueChannel onto = analysis::resample(view, tb.start, tb.dt, tb.count);
    ASSERT_EQ(onto.size(), 4000u);
    EXPECT_DOUBLE_EQ(onto.t0, -2e-3);
    EXPECT_DOUBLE_EQ(onto.dt, 1e-6);
    for (std::size_t i = 0; i < onto.size(); i += 37) EXPECT_NEAR(onto.values[i], sine(onto.time(double(i))), kTolerance) << i;

    // The other way round only the overlap is kept: the reference's samples from -2 ms to 2 ms.
    const ValueChannel back = analysis::resample(analysis::view(analysis::slotValues(current, 0)), ref.t0, ref.dt, ref.size());
    EXPECT_EQ(back.size(), 2000u);
    EXPECT_DOUBLE_EQ(back.t0, -2e-3);
    // Spans that do not meet give nothing.
    EXPECT_EQ(analysis::resample(view, 10.0, 1e-6, 100).size(), 0u);
}

TEST(ReferenceTraces, ReferenceIsMeasuredAndAnalysedOnItsOwnTimeBase) {
    const Record reference = toneRecord(400'000, 5e-7, {{kAmplitude, kFrequency}}, 0.25);
    const auto m = analysis::measure(reference, 0);
    ASSERT_TRUE(m.frequency && m.rms);
    EXPECT_NEAR(*m.frequency, kFrequency, 0.1);
    EXPECT_NEAR(*m.rms, kAmplitude / std::sqrt(2.0), 1e-3);
    // The cursors read it at its own times (centred on 0.25 s).
    EXPECT_NEAR(*analysis::valueAt(reference, 0, 0.25 + 0.25e-3), sine(0.25 + 0.25e-3), 2 * kToneStep);

    // Resampled onto a coarser time base its figures stay.
    const ValueChannel coarse = analysis::resample(analysis::view(analysis::slotValues(reference, 0)), 0.2, 2e-6, 40'000);
    const auto c = analysis::measure(analysis::view(coarse));
    ASSERT_TRUE(c.frequency && c.rms);
    EXPECT_NEAR(*c.frequency, kFrequency, 0.1);
    EXPECT_NEAR(*c.rms, kAmplitude / std::sqrt(2.0), 1e-3);
    spectrum::Options options;
    options.window = spectrum::Window::FlatTop;
    options.size = 1 << 14;
    const auto peak = spectrum::findPeak(spectrum::compute(analysis::view(coarse), {0, coarse.size()}, options));
    EXPECT_NEAR(peak.frequency, kFrequency, 1 / (2e-6 * (1 << 14)));
    EXPECT_NEAR(peak.level, 20 * std::log10(kAmplitude / std::sqrt(2.0)), 0.05);
}

TEST(ReferenceTraces, SummaryOfValuesGivesEachRunsExtremes) {
    // Runs of every length and place against a plain scan, across block and level edges.
    const Record r = toneRecord(70'001, 1e-6, {{1.0, 3e3, 0.0, 0.1, 0.3}});
    const ValueChannel c = analysis::slotValues(r, 0);
    const auto view = analysis::view(c);
    const analysis::ValueSummary summary(view, 2);
    ASSERT_EQ(summary.count(), c.size());
    const std::pair<std::size_t, std::size_t> runs[] = {{0, 0},       {0, 63},     {1, 64},      {63, 64},
                                                        {5, 4000},    {64, 575},   {100, 70'000}, {0, 70'000},
                                                        {69'990, 70'000}, {32'768, 32'768 + 4095}};
    for (const auto& [first, last] : runs) {
        const auto got = summary.range(view, first, last);
        const auto [lo, hi] = std::minmax_element(c.values.begin() + static_cast<std::ptrdiff_t>(first),
                                                  c.values.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        EXPECT_EQ(got.lo, *lo) << first << ".." << last;
        EXPECT_EQ(got.hi, *hi) << first << ".." << last;
    }
    EXPECT_TRUE(summary.range(view, 10, 5).empty());
    EXPECT_EQ(summary.range(view, 69'999, 80'000).hi, std::max(c.values[69'999], c.values[70'000]));
}

}  // namespace
