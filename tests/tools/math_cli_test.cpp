// korvane-cli with math channels and references: the math command's HDF5 and
// CSV files (read with h5py), and measure, spectrum and render given --math
// and --reference.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <fstream>
#include <sstream>

#include "files/hdf5file.h"
#include "render/overlay_traces.h"
#include "support/cli_run.h"
#include "support/sanitizer.h"
#include "support/tone_records.h"

namespace {

class MathCli : public CliTest {
protected:
    void SetUp() override {
        // The record: 1 kHz sines of 2 V and 0.5 V in phase, 1 us apart; the
        // reference: 1.5 kHz sines on CH1 and CH2, 2 us apart, centred 10 ms later
        // (from -10 ms to 10 ms, and from -2 ms to 22 ms).
        hdf5file::write(path("in.h5"), toneRecord(20'000, 1e-6, {{2.0, 1e3}, {0.5, 1e3}}));
        hdf5file::write(path("ref.h5"), toneRecord(12'000, 2e-6, {{1.0, 1.5e3}, {0.25, 1.5e3, 1.0}}, 10e-3));
    }
    CliRun python(const std::string& script) {
        std::ofstream(path("check.py")) << script;
        return shell("/usr/bin/python3 check.py");
    }
};

TEST_F(MathCli, MathWritesTheRecordAndTheChannelAsHdf5OrTheChannelAsCsv) {
    CliRun r = cli("math in.h5 'CH1*CH2' out.h5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Saved M1 = CH1*CH2 (V\u00b2) to out.h5."), std::string::npos) << r.out;
    // The file loads as the record it came from.
    Record back;
    ASSERT_EQ(hdf5file::read(path("out.h5"), back), 2);
    const std::string script = R"(
import h5py, numpy as np
with h5py.File("out.h5", "r") as f:
    assert list(f.attrs["channels"]) == ["CH1", "CH2"], f.attrs["channels"]
    assert list(f.attrs["math"]) == ["M1"], f.attrs["math"]
    m = f["M1"]
    assert m.dtype == np.float32, m.dtype
    assert m.attrs["expression"] == "CH1*CH2" and m.attrs["unit"] == "V\u00b2", dict(m.attrs)
    assert m.attrs["dt"] == f["CH1"].attrs["dt"] and m.attrs["t0"] == f["CH1"].attrs["t0"]
    volts = [f[c][:].astype(np.float32) * np.float32(f[c].attrs["scale"]) for c in ("CH1", "CH2")]
    assert np.max(np.abs(m[:] - volts[0] * volts[1])) <= 1e-6, np.max(np.abs(m[:] - volts[0] * volts[1]))
)";
    CliRun check = python(script);
    EXPECT_EQ(check.status, 0) << check.err;

    ASSERT_EQ(cli("math in.h5 'lowpass(CH1, 1e4)' out.csv").status, 0);
    std::istringstream csv(readAll(path("out.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "Time (s),\"lowpass(CH1, 1e4) (V)\"");
    std::getline(csv, line);
    EXPECT_EQ(line.substr(0, line.find(',')), "-0.01");
    std::size_t lines = 1;
    while (std::getline(csv, line)) ++lines;
    EXPECT_EQ(lines, 20'000u);
}

TEST_F(MathCli, RefusedExpressionIsOneLineAndWritesNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"CH5", "korvane-cli: \"CH5\": unknown channel CH5 (the record holds CH1, CH2) at 1\n"},
        {"abs((CH1-CH2)", "korvane-cli: \"abs((CH1-CH2)\": expected ')' at 14\n"},
        {"CH1+CH3", "korvane-cli: \"CH1+CH3\": unknown channel CH3 (the record holds CH1, CH2) at 5\n"},
    };
    for (const auto& [expression, message] : cases) {
        CliRun r = cli(std::string("math in.h5 '") + expression + "' out.h5");
        EXPECT_TRUE(failedWithOneLine(r, message, true)) << expression;
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path("out.h5"))));
    }
    EXPECT_TRUE(failedWithOneLine(cli("measure in.h5 --math 'd(CH1' --json"), "\"d(CH1\": expected ')' at 6"));
    // Values that overflow single precision stop every command that computes them.
    const std::string overflow = "\"CH1*1e30*1e30\": the product exceeds single precision (first at sample 1) at 9";
    for (const std::string command : {"math in.h5 'CH1*1e30*1e30' out.h5", "measure in.h5 --math 'CH1*1e30*1e30'",
                                      "spectrum in.h5 s.csv --math 'CH1*1e30*1e30'", "render in.h5 r.png --math 'CH1*1e30*1e30'"}) {
        EXPECT_TRUE(failedWithOneLine(cli(command), overflow)) << command;
    }
    for (const char* out : {"out.h5", "s.csv", "r.png"}) EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path(out)))) << out;
}

TEST_F(MathCli, MeasureAndSpectrumTakeTheMathChannelAndTheReference) {
    CliRun m = cli("measure in.h5 --math 'CH1-CH2' --reference ref.h5 --json");
    ASSERT_EQ(m.status, 0) << m.err;
    const std::string script = R"(
import json, math
m = json.load(open("measure.json"))
assert list(m) == ["CH1", "CH2", "CH1-CH2", "REF CH1", "REF CH2"], list(m)
assert abs(m["CH1-CH2"]["rms"] - 1.5 / math.sqrt(2)) < 1e-3, m["CH1-CH2"]
assert abs(m["CH1-CH2"]["frequency"] - 1000) < 1, m["CH1-CH2"]
assert abs(m["REF CH1"]["frequency"] - 1500) < 1, m["REF CH1"]
assert abs(m["REF CH2"]["rms"] - 0.25 / math.sqrt(2)) < 1e-3, m["REF CH2"]
)";
    std::ofstream(path("measure.json")) << m.out;
    CliRun check = python(script);
    EXPECT_EQ(check.status, 0) << check.err << m.out;
    // A range is taken on each one's own time base.
    EXPECT_TRUE(failedWithOneLine(cli("measure in.h5 --reference ref.h5 --range -0.009:-0.005"),
                                  "ref.h5: CH1 has no samples between -0.009 s and -0.005 s (it runs from -0.002 s"));

    // The reference is taken onto the record's sample period: both spectra
    // have 32768 points (the record's length, padded), 30.5 Hz a bin.
    CliRun s = cli("spectrum in.h5 spec.csv --math 'CH1-CH2' --reference ref.h5 --window flattop");
    ASSERT_EQ(s.status, 0) << s.err;
    auto peakOf = [&](const std::string& name) {
        const auto at = s.out.find("\n" + name + " peak: ");
        return at == std::string::npos ? -1.0 : std::atof(s.out.c_str() + at + name.size() + 8);
    };
    EXPECT_NEAR(peakOf("CH1-CH2"), 1000, 30.5) << s.out;
    EXPECT_NEAR(peakOf("REF CH1-CH2"), 1500, 30.5) << s.out;
    std::istringstream csv(readAll(path("spec.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "Frequency (Hz),CH1-CH2 (dBV),REF CH1-CH2 (dBV)");
    EXPECT_EQ(cli("spectrum in.h5 spec.csv --math CH1 --channel 1").status, 2);
}

// A slow reference against a fast record: only as long a span as the record's
// is taken onto the record's period (its whole 200 s would be 2e8 samples at
// 1 MS/s), so memory stays that of the record.
TEST_F(MathCli, ASlowReferenceIsTakenOntoTheRecordsPeriodOverTheAnalysedSpanOnly) {
    hdf5file::write(path("slow.h5"), toneRecord(2000, 0.1, {{1.0, 0.5}, {0.5, 0.5}}, 100.0));
#if defined(KORVANE_UNDER_ASAN)
    const std::string limit;  // the sanitizer's shadow memory does not fit a limit on address space
#else
    const std::string limit = "ulimit -v 400000;";
#endif
    const CliRun s = cli("spectrum in.h5 spec.csv --reference slow.h5", limit);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("\nREF CH1 peak: "), std::string::npos) << s.out;
    std::istringstream csv(readAll(path("spec.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "Frequency (Hz),CH1 (dBV),REF CH1 (dBV)");
    std::size_t rows = 0;
    while (std::getline(csv, line)) ++rows;
    EXPECT_EQ(rows, 32768u / 2 + 1);  // the record's 20 000 samples, padded: one length for both
    // Over a range, only the range's times of it.
    const CliRun r = cli("spectrum in.h5 spec.csv --reference slow.h5 --range 0.001:0.009", limit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nREF CH1 peak: "), std::string::npos) << r.out;
}

TEST_F(MathCli, AChannelInAmperesHasItsSpectrumInDbRe1A) {
    hdf5file::write(path("amps.h5"), toneRecord(20'000, 1e-6, {{2.0, 1e3}}, 0, {"A"}));
    const CliRun s = cli("spectrum amps.h5 spec.csv");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("CH1 peak: 1000 Hz, "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find(" dB re 1 A\n"), std::string::npos) << s.out;
    EXPECT_EQ(readAll(path("spec.csv")).substr(0, 31), "Frequency (Hz),CH1 (dB re 1 A)\n");
}

TEST_F(MathCli, RenderDrawsTheMathChannelAndTheReferenceBehind) {
    ASSERT_EQ(cli("render in.h5 plain.png").status, 0);
    CliRun r = cli("render in.h5 both.png --math 'CH1*CH2' --reference ref.h5");
    ASSERT_EQ(r.status, 0) << r.err;
    const QImage plain(QString::fromStdString(path("plain.png"))), both(QString::fromStdString(path("both.png")));
    ASSERT_EQ(plain.size(), both.size());
    // The math channel's own colour, absent from the plain picture.
    auto count = [](const QImage& im, QRgb colour) {
        int n = 0;
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x) n += (im.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
        return n;
    };
    // The math channel in the window's colour of M1, the reference in its
    // channel's muted colour: neither is in the plain picture.
    for (const QRgb colour : {plot::mathColour(0).rgb(), plot::referenceColour("CH1").rgb()}) {
        EXPECT_EQ(count(plain, colour), 0);
        EXPECT_GT(count(both, colour), 100);
    }
}

}  // namespace
