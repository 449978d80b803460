// Measurements on analytic signals with noise and quantisation, whose answers
// are known; the time helpers the cursors read with; statistics over records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "analysis/measure.h"

using analysis::Measurements;
using analysis::SampleRange;

namespace {

constexpr double kStep = 0.01;  // volts per code: 1 V per division, 100 codes per division
constexpr double kSampleDt = 1e-6;

// A one-channel record of `n` codes from shape(i) (in codes) plus normal noise
// of `noise` codes, rounded to whole codes. Wide when `wide` (a file load).
Record signal(std::size_t n, const std::function<double(double)>& shape, double noise = 0, bool wide = false,
              unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0, noise > 0 ? noise : 1);
    std::vector<std::int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = static_cast<std::int32_t>(std::lround(shape(static_cast<double>(i)) + (noise > 0 ? normal(rng) : 0)));
    Record r;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = 100;
    r.adc_center = 2048;
    r.vdiv[0] = 1.0;
    r.dt[0] = kSampleDt;
    r.hpos[0] = 0;
    r.vunit[0] = "V";
    if (wide) {
        r.iWave[0].assign(std::move(codes));
    } else {
        std::vector<std::int16_t> narrow(codes.begin(), codes.end());
        r.iWave[0].assign(std::move(narrow));
    }
    return r;
}

double phaseOf(double i, double period) { return std::fmod(i, period) / period; }

// Trapezoid from `low` to `high` codes: rises over `rise` samples, stays for
// `top` samples, falls over `fall` samples, stays low for the rest of `period`.
std::function<double(double)> trapezoid(double period, double rise, double top, double fall, double low, double high,
                                        double shift = 0) {
    return [=](double i) {
        const double t = std::fmod(i + shift, period);
        double level;
        if (t < rise) level = t / rise;
        else if (t < rise + top) level = 1;
        else if (t < rise + top + fall) level = 1 - (t - rise - top) / fall;
        else level = 0;
        return low + (high - low) * level;
    };
}

void expectTimingEmpty(const Measurements& m) {
    EXPECT_FALSE(m.frequency);
    EXPECT_FALSE(m.period);
    EXPECT_FALSE(m.duty);
    EXPECT_FALSE(m.width);
    EXPECT_FALSE(m.rise);
    EXPECT_FALSE(m.fall);
}

}  // namespace

TEST(Measure, AmplitudeFiguresAreExactOnCodes) {
    const std::vector<double> codes{-1, 1, 3, 1};
    for (bool wide : {false, true}) {
        Record r = signal(4, [&](double i) { return codes[static_cast<std::size_t>(i)]; }, 0, wide);
        const Measurements m = analysis::measure(r, 0);
        EXPECT_DOUBLE_EQ(*m.max, 0.03);
        EXPECT_DOUBLE_EQ(*m.min, -0.01);
        EXPECT_DOUBLE_EQ(*m.pp, 0.04);
        EXPECT_DOUBLE_EQ(*m.mean, 0.01);
        EXPECT_NEAR(*m.rms, std::sqrt(12.0 / 4) * kStep, 1e-15);
        EXPECT_NEAR(*m.ac_rms, std::sqrt(8.0 / 4) * kStep, 1e-15);
        EXPECT_EQ(*m.edges, 0);
        expectTimingEmpty(m);
    }
}

// A sine of 1 V amplitude and 1 kHz (1000 samples per period), in both storage
// widths, short (histogram after an extremes scan) and long (every-code histogram).
struct SineCase {
    const char* name;
    std::size_t n;
    double samplesPerPeriod, noise;
    bool wide;
};

class SineTest : public testing::TestWithParam<SineCase> {};

TEST_P(SineTest, FrequencyRmsAndPeakToPeak) {
    const SineCase c = GetParam();
    const double amplitude = 100;  // codes: 1 V
    Record r = signal(c.n, [&](double i) { return amplitude * std::sin(2 * M_PI * i / c.samplesPerPeriod + 0.3); },
                      c.noise, c.wide);
    const Measurements m = analysis::measure(r, 0);
    const double period = c.samplesPerPeriod * kSampleDt;
    EXPECT_NEAR(*m.frequency, 1 / period, 1 / period * 0.002) << c.name;
    EXPECT_NEAR(*m.period, period, period * 0.002);
    // RMS of the sine, the noise and the rounding.
    const double rms = std::sqrt(amplitude * amplitude / 2 + c.noise * c.noise + 1.0 / 12) * kStep;
    EXPECT_NEAR(*m.rms, rms, rms * 0.01);
    EXPECT_NEAR(*m.ac_rms, rms, rms * 0.01);
    EXPECT_NEAR(*m.mean, 0, 0.01);
    // Peak to peak: the sine's plus at most the noise's excursions.
    EXPECT_GE(*m.pp, 2.0 - 0.02);
    EXPECT_LE(*m.pp, 2.0 + 12 * c.noise * kStep + 0.02);
    EXPECT_NEAR(*m.duty, 0.5, 0.01);
    EXPECT_NEAR(*m.width, period / 2, period * 0.01);
    const double cycles = static_cast<double>(c.n) / c.samplesPerPeriod;
    EXPECT_NEAR(*m.edges, cycles, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SineTest,
                         testing::Values(SineCase{"clean", 20000, 1000, 0, false},
                                         SineCase{"noisy", 100000, 1000, 3, false},
                                         SineCase{"noisy_long", 300000, 1000, 3, false},
                                         SineCase{"noisy_wide", 100000, 1000, 3, true},
                                         SineCase{"few_samples_per_period", 20000, 40, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Measure, SquareWaveOfQuarterDuty) {
    // 500 Hz, high for a quarter of the period, with a little noise.
    Record r = signal(200000, trapezoid(2000, 1, 499, 1, -150, 50), 2);
    const Measurements m = analysis::measure(r, 0);
    EXPECT_NEAR(*m.duty, 0.25, 0.002);
    EXPECT_NEAR(*m.frequency, 500, 0.5);
    EXPECT_NEAR(*m.width, 500 * kSampleDt, 2 * kSampleDt);
    EXPECT_EQ(*m.edges, 100);
    EXPECT_NEAR(*m.top, 0.5, 0.02);
    EXPECT_NEAR(*m.base, -1.5, 0.02);
    EXPECT_NEAR(*m.mean, 0.25 * 0.5 + 0.75 * -1.5, 0.005);
    EXPECT_LT(*m.rise, 2 * kSampleDt);
}

TEST(Measure, TrapezoidRiseAndFallTimes) {
    // Rise over 200 samples, fall over 400: 10-90 % takes 160 and 320 samples.
    Record r = signal(100000, trapezoid(2000, 200, 600, 400, 0, 300), 1.5);
    const Measurements m = analysis::measure(r, 0);
    EXPECT_NEAR(*m.rise, 160 * kSampleDt, 4 * kSampleDt);
    EXPECT_NEAR(*m.fall, 320 * kSampleDt, 6 * kSampleDt);
    EXPECT_NEAR(*m.top, 3.0, 0.03);
    EXPECT_NEAR(*m.base, 0.0, 0.03);
    // 50 % to 50 %: half the rise, the top, half the fall.
    EXPECT_NEAR(*m.width, (100 + 600 + 200) * kSampleDt, 3 * kSampleDt);
    EXPECT_NEAR(*m.duty, 900.0 / 2000, 0.003);
    EXPECT_NEAR(*m.period, 2000 * kSampleDt, kSampleDt);
}

TEST(Measure, TriangleUsesItsExtremesAsLevels) {
    Record r = signal(100000, trapezoid(1000, 500, 0, 500, -100, 100), 1);
    const Measurements m = analysis::measure(r, 0);
    EXPECT_NEAR(*m.top, 1.0, 0.04);
    EXPECT_NEAR(*m.base, -1.0, 0.04);
    EXPECT_NEAR(*m.frequency, 1000, 1);
    EXPECT_NEAR(*m.duty, 0.5, 0.01);
    EXPECT_NEAR(*m.rise, 400 * kSampleDt, 10 * kSampleDt);
}

// Flat and noise-only traces have no edges: timing figures are left empty
// while the amplitude figures stay right.
struct NoiseCase {
    const char* name;
    std::size_t n;
    std::function<double(std::mt19937&)> noise;
    double mean;
};

class NoiseOnlyTest : public testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseOnlyTest, HasNoTimingFigures) {
    const NoiseCase c = GetParam();
    std::mt19937 rng(7);
    Record r = signal(c.n, [&](double) { return c.mean / kStep + c.noise(rng); });
    const Measurements m = analysis::measure(r, 0);
    expectTimingEmpty(m);
    EXPECT_EQ(*m.edges, 0) << c.name;
    EXPECT_FALSE(m.top);
    EXPECT_NEAR(*m.mean, c.mean, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, NoiseOnlyTest,
    testing::Values(
        NoiseCase{"flat", 5000, [](std::mt19937&) { return 0.0; }, 0.7},
        NoiseCase{"gaussian", 200000, [](std::mt19937& g) { return std::normal_distribution<double>(0, 5)(g); }, -1.2},
        NoiseCase{"gaussian_short", 200, [](std::mt19937& g) { return std::normal_distribution<double>(0, 5)(g); }, 0.4},
        NoiseCase{"uniform", 200000, [](std::mt19937& g) { return std::uniform_real_distribution<double>(-20, 20)(g); }, 2},
        // The sum of two uniform numbers, as the simulator's noise channel.
        NoiseCase{"triangular", 200000,
                  [](std::mt19937& g) {
                      std::uniform_real_distribution<double> u(-10, 10);
                      return u(g) + u(g);
                  },
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Measure, OneEdgeHasARiseButNoPeriod) {
    Record r = signal(10000, [](double i) { return i < 5000 ? -80.0 : 80.0; }, 1);
    const Measurements m = analysis::measure(r, 0);
    EXPECT_EQ(*m.edges, 1);
    EXPECT_TRUE(m.rise);
    EXPECT_FALSE(m.fall);
    EXPECT_FALSE(m.period);
    EXPECT_FALSE(m.frequency);
    EXPECT_FALSE(m.duty);
    EXPECT_FALSE(m.width);  // no falling edge closes the pulse
}

TEST(Measure, SinglePulseHasAWidthButNoPeriod) {
    Record r = signal(10000, [](double i) { return i >= 3000 && i < 3700 ? 90.0 : -10.0; }, 1);
    const Measurements m = analysis::measure(r, 0);
    EXPECT_EQ(*m.edges, 1);
    EXPECT_NEAR(*m.width, 700 * kSampleDt, kSampleDt);
    EXPECT_FALSE(m.period);
    EXPECT_FALSE(m.duty);
}

TEST(Measure, RangeThatCutsCyclesCountsOnlyWholeEdges) {
    // Square wave of period 1000, rising 50 % crossings near 0, 1000, 2000, ...
    Record r = signal(20000, trapezoid(1000, 1, 299, 1, 0, 100, 0), 0.5);
    // From the middle of a high phase (150) to the middle of a low one (3700):
    // rising edges at 1000, 2000, 3000 lie inside.
    const Measurements m = analysis::measure(r, 0, SampleRange{150, 3700});
    EXPECT_EQ(*m.edges, 3);
    EXPECT_NEAR(*m.period, 1000 * kSampleDt, kSampleDt);
    EXPECT_NEAR(*m.duty, 0.3, 0.005);
    // A range inside one low phase: no edge at all.
    const Measurements flat = analysis::measure(r, 0, SampleRange{400, 900});
    EXPECT_EQ(*flat.edges, 0);
    EXPECT_FALSE(flat.period);
    // Ranges past the end are clipped; an empty one has nothing.
    const Measurements none = analysis::measure(r, 0, SampleRange{20000, 30000});
    EXPECT_FALSE(none.max);
    EXPECT_FALSE(none.edges);
}

TEST(Measure, PartsAgreeWithOneThread) {
    // Long enough for the every-code histogram; seams fall inside slow edges
    // and inside states, whatever the part count.
    Record r = signal(3000000, trapezoid(7919, 1500, 2000, 2500, -3000, 9000), 40, false, 3);
    const Measurements one = analysis::measure(r, 0, 1);
    for (int parts : {2, 3, 7, 64}) {
        const Measurements many = analysis::measure(r, 0, parts);
        EXPECT_EQ(*many.edges, *one.edges) << parts;
        EXPECT_DOUBLE_EQ(*many.period, *one.period) << parts;
        EXPECT_DOUBLE_EQ(*many.rise, *one.rise) << parts;
        EXPECT_DOUBLE_EQ(*many.fall, *one.fall) << parts;
        EXPECT_DOUBLE_EQ(*many.duty, *one.duty) << parts;
        EXPECT_DOUBLE_EQ(*many.mean, *one.mean) << parts;
        EXPECT_DOUBLE_EQ(*many.ac_rms, *one.ac_rms) << parts;
    }
    EXPECT_NEAR(*one.period, 7919 * kSampleDt, kSampleDt / 10);
}

TEST(Measure, SaturatedCodesAtTheTypeLimits) {
    // A square wave clipped at the ends of the 16-bit range.
    Record r = signal(100000, [](double i) { return phaseOf(i, 1000) < 0.5 ? -32768.0 : 32767.0; });
    const Measurements m = analysis::measure(r, 0);
    EXPECT_EQ(*m.edges, 100);
    EXPECT_NEAR(*m.frequency, 1000, 0.01);
    EXPECT_DOUBLE_EQ(*m.max, 327.67);
    EXPECT_DOUBLE_EQ(*m.min, -327.68);
}

TEST(MeasureTime, SamplesAndNearestSample) {
    Record r = signal(1000, [](double i) { return i; }, 0, true);
    r.hpos[0] = 0.01;  // centre of the record: samples from 0.01 - 500 us
    const auto tb = analysis::timeBase(r, 0);
    EXPECT_DOUBLE_EQ(tb.start, 0.01 - 500 * kSampleDt);
    EXPECT_EQ(*analysis::nearestSample(r, 0, tb.start + 10.4 * kSampleDt), 10u);
    EXPECT_EQ(*analysis::nearestSample(r, 0, tb.start + 10.6 * kSampleDt), 11u);
    EXPECT_EQ(*analysis::nearestSample(r, 0, -5.0), 0u);   // before the record
    EXPECT_EQ(*analysis::nearestSample(r, 0, 5.0), 999u);  // after it
    EXPECT_DOUBLE_EQ(*analysis::valueAt(r, 0, tb.start + 250 * kSampleDt), 2.5);
    const SampleRange s = analysis::samplesBetween(r, 0, tb.start + 10 * kSampleDt, tb.start + 20.5 * kSampleDt);
    EXPECT_EQ(s.first, 10u);
    EXPECT_EQ(s.last, 21u);
    EXPECT_EQ(analysis::samplesBetween(r, 0, -1, 1).size(), 1000u);
    EXPECT_EQ(analysis::samplesBetween(r, 0, 1, 2).size(), 0u);
    r.iWave[0].clear();
    EXPECT_FALSE(analysis::nearestSample(r, 0, 0));
}

TEST(MeasureText, SiPrefixesAndEmptyValues) {
    using analysis::Unit;
    EXPECT_EQ(analysis::formatSi(0.0125, "V"), "12.50 mV");
    EXPECT_EQ(analysis::formatSi(-3.14159e-3, "s"), "-3.142 ms");
    EXPECT_EQ(analysis::formatSi(999.96e-3, "V"), "1.000 V");
    EXPECT_EQ(analysis::formatSi(1000, "Hz"), "1.000 kHz");
    EXPECT_EQ(analysis::formatSi(0, "V"), "0.000 V");
    EXPECT_EQ(analysis::formatSi(2.5e-7, "s"), "250.0 ns");
    EXPECT_EQ(analysis::formatValue(std::nullopt, Unit::Hertz, "V"), "--");
    EXPECT_EQ(analysis::formatValue(0.25, Unit::Fraction, "V"), "25.00 %");
    EXPECT_EQ(analysis::formatValue(7, Unit::Count, "V"), "7");
}

TEST(MeasureStatistics, OverRecords) {
    analysis::MeasurementStatistics stats;
    Measurements a, b, c;
    a.frequency = 10;
    b.frequency = 20;
    c.frequency = std::nullopt;  // not measurable on this record: not counted
    a.mean = 1;
    for (const auto* m : {&a, &b, &c}) stats.add(*m);
    const auto& f = stats.figures[6];
    ASSERT_STREQ(analysis::quantities()[6].key, "frequency");
    EXPECT_EQ(f.count(), 2u);
    EXPECT_DOUBLE_EQ(*f.mean(), 15);
    EXPECT_DOUBLE_EQ(*f.min(), 10);
    EXPECT_DOUBLE_EQ(*f.max(), 20);
    EXPECT_DOUBLE_EQ(*f.stddev(), 5);
    EXPECT_EQ(stats.figures[3].count(), 1u);
    stats.reset();
    EXPECT_EQ(f.count(), 0u);
    EXPECT_FALSE(f.mean());
}

TEST(Measure, ExtremeSamplePeriodsGivePeriodAndFrequencyTogetherOrNeither) {
    // A square wave of 100 samples a cycle; its period in seconds is 100 dt.
    const auto square = [](double i) { return std::fmod(i, 100) < 50 ? -100.0 : 100.0; };
    struct Case {
        double dt;
        bool timed;  // whether the period fits a double
    } cases[] = {{1e-300, true}, {1e300, true}, {1e308, false}, {4.9e-324, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt);
        Record r = signal(1000, square);
        r.dt[0] = c.dt;
        const Measurements m = analysis::measure(r, 0, {0, 1000});
        EXPECT_EQ(m.period.has_value(), c.timed);
        EXPECT_EQ(m.frequency.has_value(), c.timed);
        if (c.timed) {
            EXPECT_NEAR(*m.period / c.dt, 100, 1e-6);
        }
        // The times of the record may not fit either: no range of them is taken for a sample.
        EXPECT_EQ(analysis::samplesBetween(r, 0, std::nan(""), 1).size(), 0u);
    }
}

TEST(Measure, FiguresBeyondThePrefixesAreWrittenInFull) {
    EXPECT_EQ(analysis::formatValue(2e20, analysis::Unit::Hertz, "V"), "200000000.0 THz");
    const std::string huge = analysis::formatValue(1e300, analysis::Unit::Seconds, "V");
    EXPECT_EQ(huge.size(), 289u + 5);  // 289 digits, ".0", " Ts"
    EXPECT_EQ(huge.substr(huge.size() - 5), ".0 Ts");
}

// A logic channel: its rising edges, and from whole cycles its period,
// frequency, duty cycle and high width; nothing of values for it.
TEST(MeasureLogic, EdgesAndWholeCyclesOfALogicChannel) {
    Record r;
    LogicChannels& l = r.logic;
    l.names = {"D0", "clk"};
    l.bits = {0, 5};
    l.unitsize = 1;
    l.samples = 1050;
    l.dt = 1e-6;
    auto data = std::make_shared<LogicBytes>(l.samples);
    // Low for 20 samples, then cycles of 100 samples high for the first 30.
    for (std::size_t i = 0; i < l.samples; ++i)
        data->bytes[i] = static_cast<std::uint8_t>(i >= 20 && (i - 20) % 100 < 30 ? 1u << 5 : 0u);
    l.data = std::move(data);
    const analysis::Measurements m = analysis::measureLogic(r, 1);
    EXPECT_EQ(m.edges, 11.0);  // at 20, 120, ..., 1020
    ASSERT_TRUE(m.period && m.frequency && m.duty && m.width);
    EXPECT_NEAR(*m.period, 100e-6, 1e-12);
    EXPECT_NEAR(*m.frequency, 1e4, 1e-6);
    EXPECT_NEAR(*m.duty, 0.3, 1e-12);
    EXPECT_NEAR(*m.width, 30e-6, 1e-12);
    EXPECT_FALSE(m.max || m.mean || m.rise);
    // A range with one rising edge has no whole cycle.
    const analysis::Measurements one = analysis::measureLogic(r, 1, analysis::SampleRange{100, 200});
    EXPECT_EQ(one.edges, 1.0);
    EXPECT_FALSE(one.period || one.duty);
    // The channel that stays low: no edge.
    EXPECT_EQ(analysis::measureLogic(r, 0).edges, 0.0);
}
