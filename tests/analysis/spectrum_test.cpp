#include "analysis/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "record/record.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kVoltsPerCode = 1e-6;  // fine codes: quantisation stays far below every tolerance

// A one-channel record of the given values (volts), one sample every dt seconds.
Record recordOf(const std::vector<double>& volts, double dt) {
    Record r;
    std::vector<std::int32_t> codes(volts.size());
    for (std::size_t i = 0; i < volts.size(); ++i) codes[i] = static_cast<std::int32_t>(std::lround(volts[i] / kVoltsPerCode));
    r.iWave[0].assign(std::move(codes));
    r.steps_per_vdiv = 25;
    r.adc_center = 128;
    r.vdiv[0] = 25 * kVoltsPerCode;
    r.dt[0] = dt;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(volts.size());
    return r;
}

std::vector<double> samples(std::size_t n, double dt, const std::function<double(double t)>& f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = f(static_cast<double>(i) * dt);
    return v;
}

double dbvOfPeak(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

// The highest level among bins [from, to].
double highestIn(const spectrum::Spectrum& s, std::size_t from, std::size_t to) {
    double best = -1e9;
    for (std::size_t k = from; k <= to; ++k) best = std::max(best, double(s.values[k]));
    return best;
}

using spectrum::Window;

struct ToneCase {
    Window window;
    double binOffset;  // where the tone falls: 0 on a bin, 0.5 halfway between two
    std::size_t length = 4096;  // samples; padded to the next power of two when not one
};

class Tone : public ::testing::TestWithParam<ToneCase> {};

// A sine of peak A reads A / sqrt 2 V RMS at its frequency wherever it falls
// between bins: the peak is read off the window's main lobe, its level within
// the window's stated flatness and its frequency within a hundredth of a bin.
TEST_P(Tone, LevelAndFrequencyBetweenBins) {
    const ToneCase c = GetParam();
    const double dt = 1e-6, amplitude = 2.0;
    std::size_t fft = 1;
    while (fft < c.length) fft <<= 1;
    const double bin = 1.0 / (static_cast<double>(fft) * dt), f = (300 + c.binOffset) * bin;
    const Record r = recordOf(samples(c.length, dt, [&](double t) { return amplitude * std::sin(2 * kPi * f * t + 0.3); }), dt);
    const auto s = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {c.window, spectrum::Unit::Dbv, 1 << 16});
    ASSERT_EQ(s.values.size(), fft / 2 + 1);
    EXPECT_DOUBLE_EQ(s.binWidth, bin);
    EXPECT_EQ(s.segments, 1u);
    const auto peak = spectrum::findPeak(s);
    EXPECT_TRUE(peak.resolved);
    EXPECT_NEAR(peak.level, dbvOfPeak(amplitude), spectrum::windowFlatness(c.window));
    EXPECT_NEAR(peak.frequency, f, bin / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Tone,
    ::testing::Values(ToneCase{Window::Rectangular, 0}, ToneCase{Window::Hann, 0}, ToneCase{Window::BlackmanHarris, 0},
                      ToneCase{Window::FlatTop, 0}, ToneCase{Window::Rectangular, 0.5}, ToneCase{Window::Hann, 0.5},
                      ToneCase{Window::BlackmanHarris, 0.5}, ToneCase{Window::FlatTop, 0.5},
                      ToneCase{Window::Rectangular, 0.27}, ToneCase{Window::Hann, 0.27},
                      ToneCase{Window::BlackmanHarris, 0.27}, ToneCase{Window::FlatTop, 0.27},
                      ToneCase{Window::Rectangular, -0.4}, ToneCase{Window::Hann, -0.4},
                      ToneCase{Window::BlackmanHarris, -0.4}, ToneCase{Window::FlatTop, -0.4},
                      // Padded: 3000 samples in 4096 bins, the lobe wider in bins.
                      ToneCase{Window::Rectangular, 0.35, 3000}, ToneCase{Window::Hann, 0.35, 3000},
                      ToneCase{Window::BlackmanHarris, -0.2, 3000}, ToneCase{Window::FlatTop, 0.45, 3000}));

TEST(Spectrum, LinearUnitIsVoltsRms) {
    const std::size_t n = 2048;
    const double dt = 1e-3;
    const Record r = recordOf(samples(n, dt, [](double t) { return 1.5 * std::cos(2 * kPi * 62.5 * t); }), dt);
    const auto s = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {Window::FlatTop, spectrum::Unit::VRms, n});
    const auto peak = spectrum::findPeak(s);
    EXPECT_NEAR(peak.frequency, 62.5, s.binWidth);
    EXPECT_NEAR(peak.level, 1.5 / std::sqrt(2.0), 1.5 * 0.01);
}

// A tone 60 dB below a strong one and 80 bins from it: Blackman-Harris leaks
// far less than that and shows it at its level; the rectangle's leakage buries it.
TEST(Spectrum, SmallToneBesideALargeOne) {
    const std::size_t n = 8192;
    const double dt = 1e-6, bin = 1.0 / (n * dt);
    const double f1 = 100.3 * bin, f2 = 180.7 * bin;
    const Record r = recordOf(samples(n, dt,
                                      [&](double t) {
                                          return 1.0 * std::sin(2 * kPi * f1 * t) + 1e-3 * std::sin(2 * kPi * f2 * t);
                                      }),
                              dt);
    const auto bh = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {Window::BlackmanHarris, spectrum::Unit::Dbv, n});
    EXPECT_NEAR(highestIn(bh, 178, 183), dbvOfPeak(1e-3), 1.0);
    EXPECT_LT(highestIn(bh, 140, 160), dbvOfPeak(1e-3) - 30);  // the floor between them
    EXPECT_NEAR(spectrum::findPeak(bh).frequency, f1, bin);

    const auto rect = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {Window::Rectangular, spectrum::Unit::Dbv, n});
    EXPECT_GT(highestIn(rect, 178, 183), dbvOfPeak(1e-3) + 3);
}

// DC reads its value in bin 0 (it has no mirror image to fold in); the peak
// search looks past the window's DC lobe, so a small tone on an offset is found.
TEST(Spectrum, DirectCurrent) {
    const std::size_t n = 1024;
    const double dt = 1e-4;
    for (Window w : {Window::Rectangular, Window::Hann, Window::BlackmanHarris, Window::FlatTop}) {
        const Record dc = recordOf(std::vector<double>(n, 0.5), dt);
        const auto s = spectrum::compute(dc, 0, spectrum::wholeSlot(dc, 0), {w, spectrum::Unit::VRms, n});
        EXPECT_NEAR(s.values[0], 0.5, 1e-4) << spectrum::windowName(w);
        EXPECT_NEAR(s.values[200], 0.0, 1e-4) << spectrum::windowName(w);

        const Record offset = recordOf(samples(n, dt, [](double t) { return 3.0 + 0.1 * std::sin(2 * kPi * 500 * t); }), dt);
        const auto p = spectrum::findPeak(spectrum::compute(offset, 0, spectrum::wholeSlot(offset, 0), {w, spectrum::Unit::Dbv, n}));
        EXPECT_NEAR(p.frequency, 500, 1 / (n * dt)) << spectrum::windowName(w);
    }
}

// A range shorter than the FFT size is one segment padded to a power of two;
// the level still holds and the bins are finer than the range alone gives.
TEST(Spectrum, RangeShorterThanTheSize) {
    const double dt = 1e-5, f = 1234.0;
    const Record r = recordOf(samples(3000, dt, [&](double t) { return 0.8 * std::sin(2 * kPi * f * t); }), dt);
    const auto s = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {});  // 1 M points by default
    EXPECT_EQ(s.fftSize, 4096u);
    EXPECT_EQ(s.segments, 1u);
    EXPECT_DOUBLE_EQ(s.binWidth, 1.0 / (4096 * dt));
    const auto peak = spectrum::findPeak(s);
    EXPECT_NEAR(peak.level, dbvOfPeak(0.8), 1.5);
    EXPECT_LE(std::abs(peak.frequency - f), s.binWidth);

    // A part of the record: the samples in it alone.
    const auto part = spectrum::compute(r, 0, {1000, 500}, {Window::FlatTop, spectrum::Unit::Dbv, 1 << 16});
    EXPECT_EQ(part.fftSize, 512u);
    EXPECT_NEAR(spectrum::findPeak(part).level, dbvOfPeak(0.8), 0.1);
}

// Welch averaging: the more half-overlapping segments, the smoother the noise
// floor, while a tone in the noise keeps its level.
TEST(Spectrum, WelchAveragingSmoothsTheNoiseFloor) {
    const std::size_t n = 1024, total = 128 * n;
    const double dt = 1e-6, bin = 1.0 / (n * dt), f = 200 * bin;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> v(total);
    for (std::size_t i = 0; i < total; ++i) v[i] = noise(rng) + 0.5 * std::sin(2 * kPi * f * static_cast<double>(i) * dt);
    const Record r = recordOf(v, dt);

    double previous = 1e9;
    for (std::size_t length : {n, 4 * n, 32 * n, total}) {
        const auto s = spectrum::compute(r, 0, {0, length}, {Window::FlatTop, spectrum::Unit::Dbv, n});
        EXPECT_EQ(s.segments, (length - n) / (n / 2) + 1);
        EXPECT_NEAR(spectrum::findPeak(s).level, dbvOfPeak(0.5), 0.5) << length;
        // Spread of the floor in dB, away from the tone and the edges.
        double sum = 0, sum2 = 0;
        int count = 0;
        for (std::size_t k = 20; k < 480; ++k) {
            if (k > 185 && k < 215) continue;
            sum += s.values[k];
            sum2 += double(s.values[k]) * s.values[k];
            ++count;
        }
        const double spread = std::sqrt(sum2 / count - (sum / count) * (sum / count));
        EXPECT_LT(spread, previous * 0.8) << length;
        previous = spread;
    }
    EXPECT_LT(previous, 0.7);  // 255 segments: a fraction of a dB
}

TEST(Spectrum, TimesToSamples) {
    const double dt = 1.0 / 1024;  // exact in binary
    Record r = recordOf(std::vector<double>(1024, 0.0), dt);
    r.hpos[0] = 0;  // samples from -0.5 s
    auto check = [&](double t0, double t1, std::size_t first, std::size_t count) {
        const auto range = spectrum::rangeOfTimes(r, 0, t0, t1);
        EXPECT_EQ(range.first, first) << t0 << ".." << t1;
        EXPECT_EQ(range.count, count) << t0 << ".." << t1;
    };
    check(-0.5, 0.5, 0, 1024);
    check(-10, 10, 0, 1024);
    check(0, 0.25, 512, 257);
    check(0.0001, 0.0009, 0, 0);  // between two samples
    check(1, 2, 0, 0);
    check(0.25, 0, 0, 0);
}

TEST(Spectrum, Refusals) {
    const Record r = recordOf(std::vector<double>(100, 0.1), 1e-3);
    EXPECT_THROW(spectrum::compute(r, 4, {0, 10}, {}), std::invalid_argument);
    EXPECT_THROW(spectrum::compute(r, 1, {0, 10}, {}), std::invalid_argument);  // an empty slot
    EXPECT_THROW(spectrum::compute(r, 0, {0, 0}, {}), std::invalid_argument);
    EXPECT_THROW(spectrum::compute(r, 0, {90, 11}, {}), std::invalid_argument);
    spectrum::Options tooBig;
    tooBig.size = spectrum::kMaxSize + 1;
    EXPECT_THROW(spectrum::compute(r, 0, {0, 100}, tooBig), std::invalid_argument);

    Record noWidth = r;
    noWidth.steps_per_vdiv.reset();
    EXPECT_THROW(spectrum::compute(noWidth, 0, {0, 100}, {}), std::runtime_error);
    Record noPeriod = r;
    noPeriod.dt[0] = 0;
    EXPECT_THROW(spectrum::compute(noPeriod, 0, {0, 100}, {}), std::runtime_error);

    const std::atomic<bool> cancelled{true};
    EXPECT_THROW(spectrum::compute(r, 0, {0, 100}, {}, &cancelled), spectrum::Cancelled);
}

TEST(Spectrum, ExtremeSamplePeriodsGiveFiniteFrequenciesOrARefusal) {
    // A tone at 1/16 of the sample rate, whatever the sample period.
    const std::vector<double> tone = samples(1024, 1, [](double i) { return std::sin(2 * kPi * i / 16); });
    struct Case {
        double dt;
        bool refused;  // frequencies that no double can hold
    } cases[] = {{1e-300, false}, {1e-308, false}, {1e308, false}, {1e-309, true}, {4.9e-324, true}};
    spectrum::Options options;
    options.size = 1024;
    options.window = spectrum::Window::Rectangular;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt);
        const Record r = recordOf(tone, c.dt);
        if (c.refused) {
            EXPECT_THROW(spectrum::compute(r, 0, {0, 1024}, options), std::runtime_error);
            continue;
        }
        const spectrum::Spectrum s = spectrum::compute(r, 0, {0, 1024}, options);
        EXPECT_GT(s.binWidth, 0);
        EXPECT_TRUE(std::isfinite(s.frequency(s.values.size() - 1)));
        const spectrum::Peak peak = spectrum::findPeak(s);
        EXPECT_EQ(peak.bin, 64u);
        EXPECT_NEAR(peak.frequency * c.dt, 1.0 / 16, 1e-9);
    }
}

TEST(Spectrum, WindowNames) {
    for (Window w : {Window::Rectangular, Window::Hann, Window::BlackmanHarris, Window::FlatTop})
        EXPECT_EQ(spectrum::windowByName(spectrum::windowName(w)), w);
    EXPECT_FALSE(spectrum::windowByName("hamming"));
    EXPECT_EQ(spectrum::toDbv(1.0f), 0.0f);
    EXPECT_EQ(spectrum::toDbv(0.0f), -400.0f);
}

}  // namespace

namespace {

// A 1 kHz sine of 2 V peak in a record of n samples at 2 GS/s (8-bit codes, 0.04 V a step).
Record deepSine(std::size_t n) {
    Record r;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = 25;
    r.adc_center = 128;
    r.vdiv[0] = 1.0;
    r.dt[0] = 0.5e-9;
    r.vunit[0] = "V";
    std::vector<std::int16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i)
        codes[i] = static_cast<std::int16_t>(std::lround((2 * std::sin(2 * kPi * 1e3 * i * 0.5e-9)) / 0.04));
    r.iWave[0].assign(std::move(codes));
    return r;
}

}  // namespace

// The default segment covers a 20 M-sample record up to 16 M points: a 1 kHz
// tone is found within one resolution bandwidth of its frequency, at its level.
TEST(Spectrum, DeepRecordDefaultResolvesALowTone) {
    const Record r = deepSine(20000000);
    const spectrum::Spectrum s = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {});
    EXPECT_EQ(s.fftSize, spectrum::kMaxSize);
    EXPECT_NEAR(s.rbw, 2e9 / spectrum::kMaxSize, 1e-9);
    EXPECT_EQ(spectrum::frequencyText(s.rbw), "119.2 Hz");
    const spectrum::Peak peak = spectrum::findPeak(s);
    EXPECT_NEAR(peak.frequency, 1000, 1.0) << peak.frequency;  // 0.1 %, a hundredth of the RBW
    EXPECT_EQ(spectrum::frequencyText(peak.frequency), "1.000 kHz");
    EXPECT_NEAR(peak.level, 20 * std::log10(2 / std::sqrt(2.0)), spectrum::windowFlatness(spectrum::Window::Hann) + 0.05);
}

// A range of one or a few periods: the tone lies in the window's DC lobe,
// where no peak is sought, and the peak says so instead of naming a bin of
// the lobe's edge. An offset alone in the lobe is no such component.
TEST(Spectrum, RangeTooShortForItsLowestComponent) {
    const double dt = 1e-5;
    struct Case {
        Window window;
        double periods, offset;
        bool resolved;
    } cases[] = {{Window::Hann, 1, 0, false},          {Window::Hann, 1, 0.5, false},
                 {Window::FlatTop, 3, 0, false},       {Window::BlackmanHarris, 2, 0, false},
                 {Window::Hann, 8, 0, true},           {Window::FlatTop, 12, 0, true},
                 {Window::Hann, 40, 3.0, true},        {Window::Rectangular, 3, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(spectrum::windowName(c.window)) + " " + std::to_string(c.periods));
        const std::size_t n = 2000;
        const double f = c.periods / (n * dt);
        const Record r = recordOf(samples(n, dt, [&](double t) { return c.offset + std::sin(2 * kPi * f * t + 0.4); }), dt);
        const auto s = spectrum::compute(r, 0, spectrum::wholeSlot(r, 0), {c.window, spectrum::Unit::Dbv, 1 << 16});
        const auto peak = spectrum::findPeak(s);
        EXPECT_EQ(peak.resolved, c.resolved) << peak.frequency;
        if (c.resolved) {
            EXPECT_NEAR(peak.frequency, f, 0.02 * s.binWidth);
            EXPECT_EQ(spectrum::peakLine(s, "CH1").find("none"), std::string::npos);
        } else {
            EXPECT_EQ(spectrum::peakLine(s, "CH1"),
                      "CH1 peak: none, the range is too short to resolve components below " +
                          spectrum::frequencyText(s.frequency(s.firstBin)));
        }
    }
}

// A range shorter than the largest size is one segment as long as the range;
// its RBW is the sample rate over that length, whatever the padding.
TEST(Spectrum, AutomaticSizeAndResolutionBandwidth) {
    const Record r = recordOf(std::vector<double>(3000, 0.1), 1e-3);
    spectrum::Options options;
    options.unit = spectrum::Unit::VRms;
    const spectrum::Spectrum s = spectrum::compute(r, 0, {0, 3000}, options);
    EXPECT_EQ(s.fftSize, 4096u);
    EXPECT_EQ(s.segments, 1u);
    EXPECT_DOUBLE_EQ(s.rbw, 1.0 / 3.0);
    EXPECT_EQ(spectrum::frequencyText(s.rbw), "0.333 Hz");
    EXPECT_EQ(spectrum::frequencyText(3815.0), "3.815 kHz");
    EXPECT_EQ(spectrum::frequencyText(1.25e6), "1.250 MHz");
}
