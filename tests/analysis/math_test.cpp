// Math channels: each operator and function against numpy/scipy on generated
// records, calculus of a sine against its analytic answer, the unit of each
// result, refused expressions with the position of the problem, and a math
// channel through measure and spectrum.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "analysis/filters.h"
#include "analysis/math_expr.h"
#include "analysis/measure.h"
#include "analysis/spectrum.h"
#include "files/hdf5file.h"
#include "support/temp_dir.h"
#include "support/tone_records.h"

namespace {

// Reads a whole file of raw doubles in the machine's own byte order, as the reference script
// leaves them. The file is opened at its end so that tellg() gives its size: 16,000,000 bytes make
// 2,000,000 values.
std::vector<double> readDoubles(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<double> v(static_cast<std::size_t>(in.tellg()) / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
    return v;
}

struct NumpyCase {
    const char* expression;
    double tolerance;  // of the reference's largest magnitude
};

// Long enough that every operation runs split over threads.
constexpr std::size_t kN = 2'000'000;
// One million samples a second: the record lasts 2 s and half the sample rate is 500 kHz, so the
// cutoffs used below, up to 3e5 Hz, are allowed.
constexpr double kDt = 1e-6;

// Three channels of different tones. The 7 Hz one completes 14 periods in the 2 s, which gives the
// 20 Hz low-pass a slow signal to keep.
Record numpyRecord() {
    return toneRecord(kN, kDt,
                      {{2.0, 1e3, 0.3, 0.0, 0.3}, {1.5, 3.3e3, 1.0, 0.5, 0.0}, {3.0, 7.0, 0.0, -0.2, 0.1}}, 1e-3);
}

TEST(MathChannels, EachOperatorAndFunctionMatchesNumpyAndScipy) {
    // A case's place in this list is also the name of its reference file: the first is compared
    // with 0.bin, the second with 1.bin. The script gets the expressions in the same order.
    const NumpyCase cases[] = {
        {"CH1-CH2", 1e-6},
        {"CH1*CH2", 1e-6},
        {"-CH3", 1e-6},
        {"2.5*CH1+0.1", 1e-6},
        // The filters within 1e-4 of the signal's amplitude, as a scipy user would check them.
        {"lowpass(CH1, 1e4)", 1e-4},
        {"lowpass(CH3, 20)", 1e-4},
        {"highpass(CH2, 50)", 1e-4},
        {"highpass(CH1, 3e5)", 1e-4},
        {"d(CH1)", 1e-5},
        {"integ(CH1)", 1e-5},
        {"abs(CH1)", 1e-6},
        {"avg(CH1, 16)", 1e-6},
        {"avg(CH2, 1)", 1e-6},
        {"avg(CH3, 5)", 1e-6},
        {"lowpass(CH1-CH2, 2e4)*2", 1e-4},
        {"abs(CH1)*CH3/4 - CH2*(CH3+1)", 1e-6},
        {"d(lowpass(CH1, 1e4))", 1e-4},
    };
    const Record r = numpyRecord();
    TempDir dir;
    {
        // The inner block closes the file before the script starts; otherwise its last values
        // could still sit in the stream's buffer. The channels follow one another as raw floats,
        // 2,000,000 each, which is why the script is also told the count.
        std::ofstream out(dir.file("channels.bin"), std::ios::binary);
        for (std::size_t c = 0; c < 3; ++c)
            for (float v : r.convertWaveform(static_cast<int>(c), 1)) out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // KORVANE_SOURCE_DIR must be set in the environment, since the path of the reference script is
    // built from it.
    std::string command = std::string("/usr/bin/python3 '") + std::getenv("KORVANE_SOURCE_DIR") +
                          "/tests/analysis/math_reference.py' '" + dir.path.string() + "' " + std::to_string(kN) + " " +
                          std::to_string(kDt);
    // Single quotes keep the shell from reading the parentheses, stars and spaces. An expression
    // added to the cases must therefore not contain a single quote.
    for (const auto& c : cases) command += std::string(" '") + c.expression + "'";
    // Without the reference files there is nothing to compare, so a script that fails ends the
    // test here and shows its command.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].expression);
        const ValueChannel m = math::evaluate(cases[k].expression, r);
        const std::vector<double> want = readDoubles(dir.file(std::to_string(k) + ".bin"));
        // The loop below indexes both by the same i, so a difference in length must stop the test
        // first.
        ASSERT_EQ(m.values.size(), want.size());
        double largest = 0, worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            largest = std::max(largest, std::fabs(want[i]));
            const double e = std::fabs(m.values[i] - want[i]);
            // Keeps the place of the worst error for the message. With the strict comparison the
            // first of equal errors is the one reported.
            if (e > worst) worst = e, at = i;
        }
        // The error is measured against the reference's peak, not against each sample, because
        // near a zero crossing a tiny absolute error would be a huge relative one. With a peak of
        // 2 and a tolerance of 1e-6, 2e-6 is allowed.
        EXPECT_LE(worst, cases[k].tolerance * largest) << "at sample " << at << ": " << m.values[at] << " vs " << want[at];
        EXPECT_EQ(m.expression, cases[k].expression);
        // The name a result gets when the caller gives none.
        EXPECT_EQ(m.name, "M1");
        EXPECT_DOUBLE_EQ(m.dt, kDt);
        // The result starts at the time of the first channel's first sample, not at zero.
        EXPECT_DOUBLE_EQ(m.t0, toneTime(r, 0, 0));
    }
}

TEST(MathChannels, DerivativeAndIntegralOfASineAreItsCosine) {
    // 100 samples a period: central differences are within (2 pi / 100)^2 / 6 of the slope.
    constexpr double a = 2.0, f = 1e3, dt = 1e-5, phase = 0.4;
    // 5000 samples at 100 a period make 50 full periods.
    const Record r = toneRecord(5000, dt, {{a, f, phase}});
    const double w = 2 * M_PI * f;
    const ValueChannel d = math::evaluate("d(CH1)", r), integ = math::evaluate("integ(CH1)", r);
    const double t0 = toneTime(r, 0, 0);
    double dWorst = 0, iWorst = 0;
    // The first and last samples are left out: they have a neighbour on one side only, so the
    // central-difference bound above does not hold for them.
    for (std::size_t i = 1; i + 1 < d.values.size(); ++i) {
        const double t = toneTime(r, 0, i);
        dWorst = std::max(dWorst, std::fabs(d.values[i] - a * w * std::cos(w * t + phase)));
        // The integral runs from the first sample, so the expected value is the antiderivative at
        // t less its value at t0: a/w times cos(w t0 + phase) - cos(w t + phase).
        iWorst = std::max(iWorst, std::fabs(integ.values[i] - a / w * (std::cos(w * t0 + phase) - std::cos(w * t + phase))));
    }
    // The bound above comes to about 6.6e-4 of the slope's amplitude, so 2e-3 leaves roughly three
    // times that.
    EXPECT_LE(dWorst, 2e-3 * a * w);
    EXPECT_LE(iWorst, 1e-3 * a / w);
    // Exactly zero, not just close: nothing has been summed at the first sample.
    EXPECT_EQ(integ.values[0], 0.0f);
}

TEST(MathChannels, UnitFollowsTheArithmetic) {
    const Record r = toneRecord(100, 1e-6, {{}, {}, {}, {}}, 0, {"V", "V", "V", "A"});
    // A plain number takes the unit of the channel it is added to. Seconds cancel where they can,
    // so V·s times V/s gives V², and different units keep the order of the factors: d(CH4)*CH1 is
    // A·V/s.
    const std::pair<const char*, const char*> cases[] = {
        {"CH1-CH2", "V"},
        {"CH1*CH2", "V\u00b2"},
        {"-CH3", "V"},
        {"2.5*CH1+0.1", "V"},
        {"lowpass(CH1, 1e4)", "V"},
        {"highpass(CH2, 50)", "V"},
        {"d(CH1)", "V/s"},
        {"integ(CH1)", "V\u00b7s"},
        {"abs(CH1)", "V"},
        {"avg(CH1, 16)", "V"},
        {"CH1*CH2*CH3", "V\u00b3"},
        {"d(d(CH1))", "V/s\u00b2"},
        {"integ(CH1)*d(CH2)", "V\u00b2"},
        {"CH1*CH4", "V\u00b7A"},
        {"d(CH4)*CH1", "A\u00b7V/s"},
        {"CH1/2", "V"},
        {"3-CH1", "V"},
    };
    for (const auto& [expression, unit] : cases) {
        // The unit is worked out in two places, by the check of the parsed expression and by the
        // evaluation, and both must agree.
        EXPECT_EQ(math::check(math::Expression::parse(expression), r).unit, unit) << expression;
        EXPECT_EQ(math::evaluate(expression, r).unit, unit) << expression;
    }
}

TEST(MathChannels, RefusedExpressionsNameThePositionAndTheProblem) {
    // Only CH1 and CH2 exist, and 1 µs a sample puts half the sample rate at 500000 Hz; several
    // messages below quote these.
    const Record r = toneRecord(1000, 1e-6, {{}, {}});
    // Nesting and chains are bounded: both are walked recursively.
    std::string chain = "CH1";
    // The first plus is the 4th character and each term adds four, so plus number k stands at 4k
    // and the 256th at 1024, the position expected below.
    for (int i = 0; i < 300; ++i) chain += "+CH1";
    // Positions count from 1 and point at the token at fault, or just past the end if something is
    // missing: "CH1 -" has 5 characters and fails at 6. For units and division it is the operator,
    // for a bad argument the argument. An expression without a channel has no single place, so its
    // message gives none.
    const std::pair<std::string, const char*> cases[] = {
        {"CH5", "unknown channel CH5 (the record holds CH1, CH2) at 1"},
        {"abs((CH1-CH2)", "expected ')' at 14"},
        {"CH1 -", "expected a number, a channel or '(' at 6"},
        {"", "expected a number, a channel or '(' at 1"},
        {"lowpass(CH1)", "expected ',' at 12"},
        {"abs(CH1, 2)", "expected ')' at 8"},
        {"foo(CH1)", "unknown function foo at 1"},
        {"CH1 @ CH2", "unexpected '@' at 5"},
        {"CH1 CH2", "unexpected 'CH2' at 5"},
        {"(CH1))", "unexpected ')' at 6"},
        {"CH1*1e+", "malformed number at 5"},
        {"abs CH1", "expected '(' at 5"},
        {"X1+CH2", "unknown channel X1 (the record holds CH1, CH2) at 1"},
        {"\"SCL analog\" - CH1", "unknown channel SCL analog (the record holds CH1, CH2) at 1"},
        {"CH1 + \"CH2", "a quoted channel name has no closing '\"' at 7"},
        {"CH1+CH3", "unknown channel CH3 (the record holds CH1, CH2) at 5"},
        {"CH1/CH2", "a division is by a number only at 4"},
        {"CH1/(2-2)", "division by zero at 4"},
        {"CH1 + d(CH1)", "cannot add V/s to V at 5"},
        {"CH1*CH2 - CH1", "cannot subtract V from V\u00b2 at 9"},
        {"lowpass(CH1, 6e5)", "the cutoff of lowpass (600000 Hz) must lie below half the sample rate (500000 Hz) at 14"},
        {"highpass(CH1, -5)", "the cutoff of highpass must be above 0 Hz at 15"},
        {"lowpass(CH1, CH2)", "the cutoff of lowpass must be a number of hertz at 14"},
        {"avg(CH1, 2.5)", "avg needs a whole number of samples from 1 at 10"},
        {"avg(CH1, 0)", "avg needs a whole number of samples from 1 at 10"},
        {"lowpass(2, 100)", "lowpass needs a channel at 9"},
        {"2+3", "the expression reads no channel"},
        {std::string(201, '(') + "CH1" + std::string(201, ')'), "the expression nests too deeply at 201"},
        {chain, "the expression nests too deeply at 1024"},  // at its 256th plus
    };
    for (const auto& [expression, message] : cases) {
        try {
            math::evaluate(expression, r);
            // Reached only if nothing was thrown; without it an expression wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << expression << " was computed";
        } catch (const math::Error& e) {
            EXPECT_EQ(std::string(e.what()), message) << expression;
        }
    }
}

// Results no single-precision channel can hold: numbers beyond its range,
// filters whose sections are singular at that cutoff and sample rate (refused
// from the expression alone), and values that overflow as they are computed
// (refused where the first one arises). Near the limits, what fits is kept.
TEST(MathChannels, ResultsThatCannotBeFiniteAreRefusedWhereTheyArise) {
    const Record r = toneRecord(20000, 1e-7, {{1.0, 1e3, 0.0, 0.5}});  // 10 MS/s, never 0
    // An empty message means the expression must be computed. The largest float is about 3.4e38,
    // so 1e39 is refused as a number, and 1e30 twice only in the second product. For d, a 1 kHz
    // sine scaled by 1e35 has a slope of about 6.3e38. Multiplying by 0 afterwards does not rescue
    // an overflow. At the small end, 1e-40 lies below the smallest normal float, about 1.2e-38,
    // while 1e-37 does not.
    const std::pair<std::string, std::string> cases[] = {
        {"CH1*1e39", "the number 1e+39 is beyond single precision at 5"},
        {"CH1/1e-40", "the number 1e-40 is beyond single precision at 5"},
        {"CH1*(1e20*1e20)", "the number 1e+40 is beyond single precision at 10"},
        {"CH1*1e30*1e30", "the product exceeds single precision (first at sample 0) at 9"},
        {"(CH1*1e30*1e30)*0 + CH1", "the product exceeds single precision (first at sample 0) at 10"},
        {"abs(-CH1*1e30/1e-9)", "the quotient exceeds single precision (first at sample 0) at 14"},
        {"d(CH1*1e35)", "d exceeds single precision (first at sample 0) at 1"},
        {"d(CH1*1e30*1e30)", "the product exceeds single precision (first at sample 0) at 11"},
        {"avg(CH1*1e30/1e-9, 5)", "the quotient exceeds single precision (first at sample 0) at 13"},
        {"lowpass(d(CH1*1e35), 1e3)", "d exceeds single precision (first at sample 0) at 9"},
        {"lowpass(CH1+1, 1e-3)", "the cutoff of lowpass (0.001 Hz) is too low for 1e+07 samples per second: the "
                                 "filter's sections are singular (from about 0.013 Hz they are not) at 16"},
        {"highpass(CH1, 1e-3)", "the cutoff of highpass (0.001 Hz) is too low for 1e+07 samples per second: the "
                                "filter's sections are singular (from about 0.013 Hz they are not) at 15"},
        {"CH1*1e30", ""},
        {"CH1*2e38/1e1", ""},
        {"CH1/1e-37", ""},
        {"lowpass(CH1, 0.02)", ""},
        {"highpass(CH1, 0.02)", ""},
    };
    for (const auto& [expression, message] : cases) {
        try {
            const ValueChannel m = math::evaluate(expression, r);
            // Fails if an expression that should be refused gets this far. The catch below covers
            // the opposite: an unexpected error's text is compared with the empty message and
            // differs.
            EXPECT_EQ(message, "") << expression << " was computed";
            for (float v : m.values) ASSERT_TRUE(std::isfinite(v)) << expression;
        } catch (const math::Error& e) {
            EXPECT_EQ(std::string(e.what()), message) << expression;
        }
    }
    // A low-pass just above the singular cutoffs still passes the level.
    const ValueChannel slow = math::evaluate("lowpass(CH1*0+2, 0.02)", r);
    // Looks at the middle of the 20000 samples, away from both ends. The level is written as
    // CH1*0+2 because an expression that reads no channel is refused.
    EXPECT_NEAR(slow.values[10000], 2.0, 1e-3);
}

TEST(MathChannels, ChannelsOfAnotherLengthOrSamplePeriodAreRefused) {
    Record r = toneRecord(1000, 1e-6, {{}, {}, {}, {}});
    // Each of the other channels differs from CH1 in one respect only: CH2 in sample period, CH3
    // in length and CH4 in start time. So each case can meet just one of the refusals.
    r.dt[1] = 2e-6;
    std::vector<std::int16_t> shorter(800, 0);
    r.iWave[2].assign(std::move(shorter));
    // The 1000 samples span 1 ms and start at -0.5 ms, so a shift of 1 ms puts the start of CH4 at
    // +0.5 ms, as the message says.
    r.hpos[3] = 1e-3;
    // The first channel read sets the time base and the later one is at fault, so the position is
    // that of the second name.
    const std::pair<const char*, const char*> cases[] = {
        {"CH4-CH1", "CH1 starts at -0.0005 s and CH4 at 0.0005 s: a math expression needs channels of one time base at 5"},
        {"CH1-CH2", "CH2 is sampled every 2e-06 s and CH1 every 1e-06 s: a math expression needs channels of one "
                    "sample period at 5"},
        {"CH1*CH3", "CH3 holds 800 samples and CH1 1000: a math expression needs channels of one length at 5"},
    };
    for (const auto& [expression, message] : cases) {
        try {
            math::evaluate(expression, r);
            ADD_FAILURE() << expression << " was computed";
        } catch (const math::Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(math::evaluate("CH2*2", r).dt, 2e-6);  // one channel on its own is fine
}

TEST(MathChannels, ExpressionListsItsChannelsAndStopsWhenCancelled) {
    // Each channel is listed once, in order of first use and as first spelled. Case does not tell
    // names apart: CH2 adds nothing after ch2.
    EXPECT_EQ(math::Expression::parse("ch2*CH1 - lowpass(CH2, 5)").channels(), (std::vector<std::string>{"ch2", "CH1"}));
    const Record r = toneRecord(kN, kDt, {{}, {}});
    // Set before the work begins, so evaluate() has to throw Cancelled and not return a channel
    // that is only partly filled.
    std::atomic<bool> cancel{true};
    EXPECT_THROW(math::evaluate("CH1-CH2", r, "M1", {0, &cancel}), math::Cancelled);
    EXPECT_THROW(math::evaluate("lowpass(CH1, 1e3)", r, "M1", {0, &cancel}), math::Cancelled);
    // The whole-record operations look at the flag as they go, not only between them.
    const std::size_t n = 4 * filters::kStopEvery;
    std::vector<float> x(n, 1.0f);
    const auto sections = filters::butterworth(filters::Pass::Low, 1e3, 1e6);
    const std::function<void(float*)> operations[] = {
        [&](float* y) { filters::filtfilt(sections, x.data(), y, n, 0, &cancel); },
        [&](float* y) { filters::derivative(filters::arraySource(x.data()), y, n, 1e-6, 0, &cancel); },
        [&](float* y) { filters::integral(filters::arraySource(x.data()), y, n, 1e-6, 0, &cancel); },
        [&](float* y) { filters::runningMean(filters::arraySource(x.data()), y, n, 16, 0, &cancel); },
    };
    // Called directly, the operations return early instead of throwing. The output is filled with
    // -7, which none of them would give for an input of ones, so a sample still at -7 was never
    // written. Checking past the middle and near the end shows that the rest of the record was
    // skipped.
    for (const auto& operation : operations) {
        std::vector<float> y(n, -7.0f);
        operation(y.data());
        EXPECT_EQ(y[n / 2 + 1], -7.0f);
        EXPECT_EQ(y[n - 2], -7.0f);
    }
}

TEST(MathChannels, MathChannelGoesThroughMeasureAndSpectrum) {
    // 1 kHz sines of 2 V and 0.5 V in phase: the difference is a 1.5 V sine.
    const Record r = toneRecord(200'000, 1e-6, {{2.0, 1e3}, {0.5, 1e3}});
    const ValueChannel m = math::evaluate("CH1-CH2", r);
    const auto figures = analysis::measure(analysis::view(m));
    // The figures are optional, so they must be present before they are dereferenced below.
    ASSERT_TRUE(figures.rms && figures.frequency && figures.pp);
    // A sine of amplitude 1.5 has an rms of 1.5/√2, about 1.061, and a peak-to-peak of 3.
    EXPECT_NEAR(*figures.rms, 1.5 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(*figures.pp, 3.0, 2e-3);
    EXPECT_NEAR(*figures.frequency, 1e3, 0.5);

    spectrum::Options options;
    // With 65536 points at 1 MHz a bin is about 15.3 Hz wide and 1 kHz falls between bins 65 and
    // 66. A flat-top window still reads the level there closely enough for the 0.05 dB allowed
    // below.
    options.window = spectrum::Window::FlatTop;
    options.size = 1 << 16;
    const auto s = spectrum::compute(analysis::view(m), {0, m.size()}, options);
    const auto peak = spectrum::findPeak(s);
    EXPECT_NEAR(peak.frequency, 1e3, s.binWidth);
    // The level is in decibels relative to an rms of 1, so 1.061 gives about 0.51 dB.
    EXPECT_NEAR(peak.level, 20 * std::log10(1.5 / std::sqrt(2.0)), 0.05);

    // A range by time, as the cursors give it.
    const auto half = analysis::samplesBetween(analysis::view(m), m.time(0), m.time(99'999));
    EXPECT_EQ(half.first, 0u);
    // The end is exclusive: times from sample 0 to sample 99,999 give last = 100,000.
    EXPECT_EQ(half.last, 100'000u);
    // Both end times count, so samples 10 to 19 are ten.
    EXPECT_EQ(spectrum::rangeOfTimes(analysis::view(m), m.time(10), m.time(19)).count, 10u);
}

TEST(MathChannels, ValuesOfAnInstrumentChannelMeasureAsItsCodes) {
    // The amplitude figures agree to the values' precision; the times follow
    // state levels taken from a histogram of other bins, so they agree closely.
    const Record r = toneRecord(300'000, 1e-6, {{1.2, 2e3, 0.0, 0.3, 0.05}});
    const auto codes = analysis::measure(r, 0);
    const auto values = analysis::measure(analysis::view(math::evaluate("CH1", r)));
    // Goes through the table of quantities by its member pointers, so a quantity added there is
    // compared here without a change to this test.
    for (const auto& q : analysis::quantities()) {
        SCOPED_TRACE(q.key);
        // A figure must be found in both or in neither. One that is missing in both has no value
        // to compare and is skipped.
        ASSERT_EQ((codes.*(q.field)).has_value(), (values.*(q.field)).has_value());
        if (!(codes.*(q.field))) continue;
        // Amplitudes may differ by 1e-6 of their value and the rest by 1e-3, so 2 kHz may be off
        // by 2 Hz. The 1e-9 added below keeps a figure that is zero or nearly so from needing an
        // exact match.
        const double want = *(codes.*(q.field)), tolerance = q.unit == analysis::Unit::Value ? 1e-6 : 1e-3;
        EXPECT_NEAR(*(values.*(q.field)), want, tolerance * std::fabs(want) + 1e-9);
    }
}

TEST(MathChannels, MathChannelsAndTheRecordComeBackFromAnHdf5File) {
    const Record r = toneRecord(100'000, 1e-6, {{2.0, 1e3}, {0.5, 3e3, 0.2}}, 5e-3);
    const ValueChannel power = math::evaluate("CH1*CH2", r, "M1"), slope = math::evaluate("d(CH1)", r, "M2");
    TempDir dir;
    const std::string file = dir.file("math.h5");
    hdf5file::write(file, r, {}, {}, {&power, &slope});

    // The record loads as before; the math channels beside it exactly.
    Record back;
    // The count covers the instrument channels only; the two math channels in the file are not
    // part of the record and are read separately below.
    ASSERT_EQ(hdf5file::read(file, back), 2);
    EXPECT_EQ(back.ch_list, r.ch_list);
    EXPECT_EQ(back.iWave[0].narrow(), r.iWave[0].narrow());
    const std::vector<ValueChannel> math = hdf5file::readMath(file);
    ASSERT_EQ(math.size(), 2u);
    // The math channels come back in the order they were passed to write().
    for (std::size_t k = 0; k < 2; ++k) {
        const ValueChannel& want = k ? slope : power;
        SCOPED_TRACE(want.name);
        EXPECT_EQ(math[k].name, want.name);
        EXPECT_EQ(math[k].expression, want.expression);
        EXPECT_EQ(math[k].unit, want.unit);
        EXPECT_EQ(math[k].t0, want.t0);
        EXPECT_EQ(math[k].dt, want.dt);
        // Compared inside EXPECT_TRUE so that a failure does not print the values themselves.
        EXPECT_TRUE(math[k].values == want.values);
    }
    // Measured after the round trip as before it; the file loaded as a
    // reference measures as the record it was saved from.
    EXPECT_EQ(analysis::measure(analysis::view(math[0])).rms, analysis::measure(analysis::view(power)).rms);
    // Exact equality is right here: the codes came back unchanged, so the same calculation must
    // give the same result.
    EXPECT_EQ(analysis::measure(back, 1).frequency, analysis::measure(r, 1).frequency);
    spectrum::Options options;
    options.size = 1 << 15;
    EXPECT_EQ(spectrum::findPeak(spectrum::compute(analysis::view(math[1]), {0, math[1].size()}, options)).frequency,
              spectrum::findPeak(spectrum::compute(analysis::view(slope), {0, slope.size()}, options)).frequency);

    // A file without math channels has none; a name taken by a channel is refused.
    hdf5file::write(dir.file("plain.h5"), r);
    EXPECT_TRUE(hdf5file::readMath(dir.file("plain.h5")).empty());
    ValueChannel clash = power;
    // The record already has a CH2, so the file would hold two channels of one name.
    clash.name = "CH2";
    try {
        hdf5file::write(dir.file("clash.h5"), r, {}, {}, {&clash});
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
        // The error names the file as well as the clash, so the whole text is compared.
        EXPECT_EQ(std::string(e.what()), "Failed to save " + dir.file("clash.h5") + ": two channels are named CH2");
    }
}

}  // namespace
