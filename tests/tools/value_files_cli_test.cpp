// sigrok sessions and WAV files as users meet them: korvane-cli captures and
// converts to them, sigrok-cli and Python (scipy, wave, zipfile) read what we
// write and write what we read, and damaged files are one line.
#include <gtest/gtest.h>

#include <QDir>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/formats.h"
#include "record/record.h"
#include "support/cli_run.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

// Adds checks for external tools to the command-line fixture. Tests use them to skip their
// remaining steps on a machine without the tool instead of failing there.
class ValueFilesCli : public CliTest {
protected:
    // A program that is not installed makes the shell return a non-zero status, so it counts as
    // absent just like one that fails.
    bool has(const std::string& probe) { return shell(probe + " >/dev/null 2>&1").status == 0; }
    bool hasSigrokCli() { return has("sigrok-cli --version"); }
    bool hasScipy() { return has("/usr/bin/python3 -c 'import scipy.io.wavfile, numpy'"); }
};

// Every sample of every slot, in the channel's unit, as the plot computes it.
std::vector<std::vector<float>> plotColumns(const std::string& file) {
    Record r;
    console::Capture quiet;
    // The reader returns the number of slots it filled. When that is below 1 the loop does not run
    // and the result is empty, so callers check the size before they index it.
    const int n = r.readRawDataFile(file);
    std::vector<std::vector<float>> out;
    for (int s = 0; s < n; ++s) out.push_back(r.convertWaveform(s, 1));
    return out;
}

// The CSV a file gives, straight or through a file of `extension`.
std::string csvOf(const std::string& input, const std::string& extension, const std::string& scratch) {
    // Failures come back as short texts instead of CSV, so a comparison with real CSV fails and
    // shows the reason. The intermediate and final files stay on disk under `scratch`, and a
    // caller may read them afterwards.
    Record record;
    console::Capture quiet;
    if (record.readRawDataFile(input) < 1) return "not loaded";
    if (!extension.empty()) {
        files::write(scratch + "." + extension, record);
        // Starts from an empty record, so that what is read back can come only from the file and
        // not from the original still in memory.
        record = Record();
        if (record.readRawDataFile(scratch + "." + extension) < 1) return "not loaded back";
    }
    record.writeCsvFile(scratch + ".csv");
    return readAll(scratch + ".csv");
}

// sigrok-cli -O analog lines "CH1: 0.08 V DC" (or mV), per channel name.
std::map<std::string, std::vector<double>> analogLines(const std::string& text) {
    std::map<std::string, std::vector<double>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Lines without ": " and lines whose rest is not a number and a unit are skipped, so other
        // output of the tool does no harm.
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 2));
        double v = 0;
        std::string unit;
        if (!(rest >> v >> unit)) continue;
        // Brings both units to volts: "80 mV" and "0.08 V" are stored as the same value. Other
        // units are kept as printed.
        if (unit == "mV") v /= 1000;
        out[line.substr(0, colon)].push_back(v);
    }
    return out;
}

}  // namespace

TEST_F(ValueFilesCli, FilesOfEveryFormatComeBackAsTheSameCsvThroughSrAndWav) {
    ASSERT_EQ(makeInstrumentFiles(path("files"), "--points 2000"), 0);
    const QStringList inputs = QDir(QString::fromStdString(path("files"))).entryList(QDir::Files, QDir::Name);
    // Guards against an empty or nearly empty directory, for which the loop below would pass
    // without having compared much.
    ASSERT_GE(inputs.size(), 30);
    for (const QString& name : inputs) {
        const std::string input = path("files/" + name.toStdString());
        SCOPED_TRACE(input);
        const std::string direct = csvOf(input, "", path("direct"));
        // A file that does not load gives only a short text. Without this check, the same text
        // from both sides would count as equal.
        ASSERT_GT(direct.size(), 2000u);
        for (const std::string extension : {"sr", "wav"}) {
            SCOPED_TRACE(extension);
            EXPECT_EQ(csvOf(input, extension, path("via")), direct);
            // Reads the via.sr or via.wav that csvOf has just written, so this has to follow the
            // line above. The floats are compared exactly, with no tolerance.
            EXPECT_EQ(plotColumns(path("via." + extension)), plotColumns(input));
        }
    }
    // The same through the command line.
    CliRun direct = cli("convert files/3.0A-CH2.lsf direct.csv");
    ASSERT_EQ(direct.status, 0) << direct.err;
    // Each pass goes from the instrument's file to the new format and from there to CSV, in
    // separate runs of the program, so only what the file holds can carry over. The two CSV files
    // must match byte for byte.
    for (const std::string out : {"wave.sr", "wave.wav"}) {
        CliRun to = cli("convert files/3.0A-CH2.lsf " + out);
        ASSERT_EQ(to.status, 0) << to.err;
        EXPECT_NE(to.out.find("Saved waveform to " + out + "."), std::string::npos) << to.out;
        CliRun back = cli("convert " + out + " back.csv");
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(readAll(path("back.csv")), readAll(path("direct.csv")));
    }
}

TEST_F(ValueFilesCli, ACaptureSavedAsSrAndWavReadsInSigrokCliAndScipyAsThePlotShowsIt) {
    SimProcess sim({"--points", "5000"});
    CliRun r = cli("capture " + sim.resource() + " --channels 1,3 --sr cap.sr --wav cap.wav --csv cap.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Saved waveform to cap.sr."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Saved waveform to cap.wav."), std::string::npos) << r.out;
    // The captured CSV is the reference for everything below. The same capture also wrote cap.sr
    // and cap.wav, so all three must give identical columns.
    const auto plot = plotColumns(path("cap.csv"));
    ASSERT_EQ(plot.size(), 2u);
    EXPECT_EQ(plotColumns(path("cap.sr")), plot);
    EXPECT_EQ(plotColumns(path("cap.wav")), plot);
    Record record;
    {
        console::Capture quiet;
        record.readRawDataFile(path("cap.csv"));
    }
    // Dividing by a decimal period can land just beside a whole number, so the rate is rounded:
    // 2e-6 s gives 500000. Both tools below report the rate as an integer.
    const long long rate = std::llround(1 / record.dt[0]);

    // The skip leaves the test here, scipy part included. The comparisons above have already run
    // and do not need sigrok.
    if (!hasSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed";
    CliRun show = shell("sigrok-cli -i cap.sr --show");
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("Samplerate: " + std::to_string(rate) + "\n"), std::string::npos) << show.out;
    // The channels keep their own names: channel 3 must not turn into CH2 for being second in the
    // file.
    EXPECT_NE(show.out.find("Channels: 2\n- CH1: analog\n- CH3: analog\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Analog sample count: 5000"), std::string::npos) << show.out;
    CliRun analog = shell("sigrok-cli -i cap.sr -O analog");
    // Debian's sigrok-cli 0.7.2 ends -O analog with a GLib reference-count
    // assertion and status 1 for its own demo files too; what it printed counts.
    EXPECT_TRUE(analog.status == 0 || analog.err.find("g_atomic_ref_count_dec") != std::string::npos) << analog.err;
    // Values are collected per channel name, so it does not matter whether the tool prints the
    // channels one after another or mixed.
    auto printed = analogLines(analog.out);
    const std::vector<std::string> names = {"CH1", "CH3"};
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(names[c]);
        // Looking up a missing name creates an empty list, so an absent channel fails here on its
        // size before the loop indexes it.
        ASSERT_EQ(printed[names[c]].size(), 5000u);
        // A value rounded to 0.01 is off by up to 0.005, and the extra 0.0001 covers
        // floating-point error.
        for (std::size_t i = 0; i < 5000; ++i) ASSERT_NEAR(printed[names[c]][i], plot[c][i], 0.0051) << i;  // printed to 0.01
    }

    if (!hasScipy()) GTEST_SKIP() << "scipy is not installed";
    std::ofstream values(path("plot.txt"));
    // Nine significant digits are enough to restore a 32-bit float exactly, so the script can
    // compare with array_equal and needs no tolerance.
    values.precision(9);
    for (const auto& channel : plot) {
        for (float v : channel) values << v << ' ';
        values << '\n';
    }
    // Flushes the text to disk before Python opens it; the stream object itself lives on to the
    // end of the test.
    values.close();
    std::string script = R"(
import warnings, numpy as np
from scipy.io import wavfile
with open("plot.txt") as f:
    plot = [np.array(line.split(), dtype=np.float32) for line in f]
with warnings.catch_warnings():
    warnings.simplefilter("error", wavfile.WavFileWarning)   # our extra chunk must not trouble the reader
    rate, data = wavfile.read("cap.wav")
assert rate == RATE, rate
assert data.dtype == np.float32 and data.shape == (5000, 2), (data.dtype, data.shape)
for c in range(2):
    assert np.array_equal(data[:, c], plot[c]), c
print("ok")
)";
    // Puts the measured rate into the script. Only the first "RATE" is replaced, which is enough
    // because the script has just one in capitals.
    script.replace(script.find("RATE"), 4, std::to_string(rate));
    CliRun py = python(script);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
}

TEST_F(ValueFilesCli, FilesOtherToolsWriteAreRead) {
    // PCM16 from Python's wave module: a 1 kHz sine at half of full scale.
    CliRun py = python(R"(
import math, struct, wave
with wave.open("tone.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<h", round(16384 * math.sin(2 * math.pi * 1000 * i / 48000))) for i in range(4800)))
)");
    ASSERT_EQ(py.status, 0) << py.err;
    CliRun m = cli("measure tone.wav --json");
    ASSERT_EQ(m.status, 0) << m.err;
    // The WAV file was written without any channel name, and its single channel is reported as
    // CH1.
    EXPECT_NE(m.out.find("\"CH1\""), std::string::npos) << m.out;
    const auto tone = plotColumns(path("tone.wav"));
    ASSERT_EQ(tone.size(), 1u);
    ASSERT_EQ(tone[0].size(), 4800u);
    // The codes are divided by 32768, so the sine's peak of 16384 reads as 0.5. The tolerance is
    // about 7.9e-5, between two and three steps of the 16-bit data.
    for (std::size_t i = 0; i < 4800; ++i)
        ASSERT_NEAR(tone[0][i], std::round(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0)) / 32768, 0.5 / 3200 * 0.5 + 1e-6) << i;

    // sigrok's own session file from its demo device, and its values as sigrok-cli prints them.
    if (!hasSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed";
    CliRun demo = shell("sigrok-cli -d demo --channels A0,A1 --samples 1000 -o demo.sr");
    ASSERT_EQ(demo.status, 0) << demo.err;
    CliRun conv = cli("convert demo.sr demo.csv");
    ASSERT_EQ(conv.status, 0) << conv.err;
    // Both sides read the same demo.sr, so the test does not depend on which signal the demo
    // device produces.
    const auto ours = plotColumns(path("demo.sr"));
    ASSERT_EQ(ours.size(), 2u);
    // Only the printed values are used here; the tool's exit status is not looked at.
    auto printed = analogLines(shell("sigrok-cli -i demo.sr -O analog").out);
    const std::vector<std::string> names = {"A0", "A1"};
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(names[c]);
        ASSERT_EQ(printed[names[c]].size(), ours[c].size());
        for (std::size_t i = 0; i < ours[c].size(); ++i) ASSERT_NEAR(ours[c][i], printed[names[c]][i], 0.0051) << i;
    }
}

TEST_F(ValueFilesCli, DamagedSessionFilesAreOneLine) {
    // Session files written by hand with Python's zipfile, each wrong in one way.
    CliRun py = python(R"(
import struct, zipfile
def session(name, chunks, meta="[device 1]\nsamplerate=1 MHz\ntotal analog=2\nanalog1=A0\nanalog2=A1\n"):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n" + meta)
        for member, data in chunks.items():
            z.writestr(member, data)
f = lambda n: struct.pack("<%df" % n, *[0.5] * n)
session("good.sr", {"analog-1-1-1": f(10), "analog-1-2-1": f(10)})
session("partial.sr", {"analog-1-1-1": f(10) + b"\0", "analog-1-2-1": f(10)})
session("gap.sr", {"analog-1-1-1": f(10), "analog-1-1-3": f(10), "analog-1-2-1": f(10)})
session("uneven.sr", {"analog-1-1-1": f(10), "analog-1-2-1": f(12)})
session("logic.sr", {"logic-1-1": b"\0" * 10}, "[device 1]\ncapturefile=logic-1\nsamplerate=1 MHz\ntotal probes=8\nprobe1=D0\nunitsize=9\n")
session("norate.sr", {"analog-1-1-1": f(10), "analog-1-2-1": f(10)}, "[device 1]\ntotal analog=2\nanalog1=A0\nanalog2=A1\n")
# Rates whose sampling period (or the record's span) is not finite and positive.
for name, rate in (("inf", "inf"), ("huge", "1e300 GHz"), ("tiny", "5e-324"), ("slow", "1e-308")):
    session(name + ".sr", {"analog-1-1-1": f(10)}, "[device 1]\nsamplerate=%s\ntotal analog=1\nanalog1=A0\n" % rate)
)");
    ASSERT_EQ(py.status, 0) << py.err;
    // The same helper writes this intact file. That it converts shows the refusals below come from
    // the one thing changed in each file, not from the way they were all built.
    ASSERT_EQ(cli("convert good.sr good.csv").status, 0);
    // Ten floats are 40 bytes, so one byte more makes 41. 1e300 GHz is 1e309 Hz, beyond the range
    // of a double, so it becomes infinite and the period 0. The period of 5e-324 Hz overflows to
    // infinity. At 1e-308 Hz the period of 1e308 s is still finite, but the span of ten samples is
    // not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"partial.sr", "partial.sr: analog-1-1-1 holds 41 bytes, not whole float32 values"},
        {"gap.sr", "gap.sr: analog-1-1-2 is missing"},
        {"uneven.sr", "uneven.sr: channel A0 holds 10 samples, A1 holds 12"},
        {"logic.sr", "logic.sr: its metadata gives no usable unitsize for its logic channels"},
        {"norate.sr", "norate.sr: its metadata gives no usable samplerate"},
        {"inf.sr", "inf.sr: samplerate=inf: Sampling Period is 0: not a positive finite number"},
        {"huge.sr", "huge.sr: samplerate=1e300 GHz: Sampling Period is 0: not a positive finite number"},
        {"tiny.sr", "tiny.sr: samplerate=5e-324: Sampling Period is inf: not a positive finite number"},
        {"slow.sr", "slow.sr: samplerate=1e-308: Horizontal Position is inf: not a finite number"},
    };
    // Each file goes through two conversions and a measurement, so the same message has to come
    // out whichever command reads it.
    for (const auto& [file, says] : cases) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(failedWithOneLine(cli("convert " + file + " out.csv"), "korvane-cli: " + says, true));
        EXPECT_TRUE(failedWithOneLine(cli("measure " + file), says));
        EXPECT_TRUE(failedWithOneLine(cli("convert " + file + " out.h5"), says));
    }
    // None of the refused conversions may leave an output file behind, not even an empty one.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path("out.csv"))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path("out.h5"))));
}

// Members each within deflate's ratio whose claims add up to more than the
// archive could inflate to: refused from the directory, before any memory is
// taken for them (2000 empty members claiming 70 400 bytes each: 141 MB).
TEST_F(ValueFilesCli, AnArchiveClaimingMoreThanItCanHoldIsRefusedWhole) {
    // The headers are packed by hand because zipfile would record the true sizes. Each directory
    // entry is built before its member is added to `body`, so len(body) is still the offset at
    // which that member begins. 2000 members of 70400 claimed bytes make the 140800000 in the
    // message.
    CliRun py = python(R"(
import struct, zlib
def rawzip(name, members):
    # members: (name, method, stored bytes, claimed size, crc); sizes as given, not as the data has them.
    body, directory = b"", b""
    for member, method, data, size, crc in members:
        n = member.encode()
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, len(data), size,
                                 len(n), 0, 0, 0, 0, 0, len(body)) + n
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(data), size, len(n), 0) + n + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), len(body), 0)
    open(name, "wb").write(body + directory + end)
text = lambda name, t: (name, 0, t.encode(), len(t), zlib.crc32(t.encode()))
meta = "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=1 MHz\ntotal analog=1\nanalog1=A0\n"
empty = b"\x03\x00"  # a deflate stream of nothing
rawzip("bomb.sr", [text("version", "2"), text("metadata", meta)] +
       [("analog-1-1-%d" % m, 8, empty, 70400, 0) for m in range(1, 2001)])
rawzip("one.sr", [text("version", "2"), text("metadata", meta), ("analog-1-1-1", 8, empty, 70400, 0)])
)");
    ASSERT_EQ(py.status, 0) << py.err;
    // The expected text stops just before the size of the archive, so the test does not depend on
    // how many bytes the script writes.
    EXPECT_TRUE(failedWithOneLine(cli("measure bomb.sr"), "korvane-cli: bomb.sr: its chunks claim 140800000 bytes, more than a file of ", true));
    // One such member alone is within the ratio, and found short as it inflates.
    EXPECT_TRUE(failedWithOneLine(cli("measure one.sr"), "korvane-cli: one.sr: analog-1-1-1 is damaged or truncated", true));
}

// Names in another program's encoding (Latin-1 "caf\xe9") still give valid
// JSON: such a byte stands for its Latin-1 character; UTF-8 stays as it is.
TEST_F(ValueFilesCli, MeasureJsonIsValidUtf8WhateverTheChannelNames) {
    // The metadata is passed as a bytes literal, so the single byte E9 goes into the file as it
    // is; a str would be encoded as UTF-8. The C++ raw string leaves the backslashes for Python to
    // interpret.
    CliRun py = python(R"(
import struct, zipfile
with zipfile.ZipFile("names.sr", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("version", "2")
    z.writestr("metadata", b"[device 1]\nsamplerate=1 MHz\ntotal analog=2\nanalog1=caf\xe9\nanalog2=\xc3\xa9t\xc3\xa9\n")
    for c in (1, 2):
        z.writestr("analog-1-%d-1" % c, struct.pack("<4f", 0.5, -0.5, 0.5, -0.5))
)");
    ASSERT_EQ(py.status, 0) << py.err;
    const CliRun m = cli("measure names.sr --json");
    ASSERT_EQ(m.status, 0) << m.err;
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // Python reads it. Binary mode keeps the bytes exactly as the program printed them.
    std::ofstream(path("m.json"), std::ios::binary) << m.out;
    // Strict decoding raises an error on an invalid byte, and the key list also checks that the
    // channels keep their order from the file.
    CliRun check = python(R"(
import json
m = json.loads(open("m.json", "rb").read().decode("utf-8"))
assert list(m) == ["caf\u00e9", "\u00e9t\u00e9"], list(m)
print("ok")
)");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "ok\n");
}

// Only analog-1-N-M as sigrok writes the numbers is a chunk: a leading zero,
// a sign, a blank or a number past 32 bits names some other member, which is
// left alone as sigrok-cli leaves it.
TEST_F(ValueFilesCli, ChunkNumbersAreReadAsSigrokWritesThem) {
    // The oddly named members hold only zeros, so taking one for a chunk would change the values
    // or their number. 4294967297 is 2^32 + 1 and would turn into chunk 1 if it were cut to 32
    // bits.
    CliRun py = python(R"(
import struct, zipfile
with zipfile.ZipFile("names.sr", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("version", "2")
    z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=1 MHz\ntotal analog=1\n"
                           "analog1=A0\nanalog01=B0\nanalog+2=C0\n")
    z.writestr("analog-1-1-1", struct.pack("<4f", 0.5, -0.5, 0.25, 0.125))
    for name in ("analog-1-1-01", "analog-1-1-+1", "analog-1-1- 1", "analog-1-1-4294967297", "analog-1-01-1", "analog-1-1-2x"):
        z.writestr(name, struct.pack("<4f", 0, 0, 0, 0))
)");
    ASSERT_EQ(py.status, 0) << py.err;
    const auto values = plotColumns(path("names.sr"));
    // The keys analog01 and analog+2 must not count as channels either, so A0 is the only one.
    ASSERT_EQ(values.size(), 1u);
    const std::vector<float> sine = {0.5f, -0.5f, 0.25f, 0.125f};
    // Four samples mean that none of the other members was appended to the real chunk.
    ASSERT_EQ(values[0].size(), sine.size());
    for (std::size_t i = 0; i < sine.size(); ++i) EXPECT_NEAR(values[0][i], sine[i], 1e-6) << i;
}

TEST_F(ValueFilesCli, RecordingToAFolderWritesSessionAndWavFiles) {
    SimProcess sim({"--points", "3000"});
    // The folder is made once and both formats record into it, so the second pass finds the first
    // one's files there.
    QDir(dir.path()).mkdir("rec");
    for (const std::string format : {"sr", "wav"}) {
        SCOPED_TRACE(format);
        CliRun r = cli("capture " + sim.resource() + " --count 2 --out rec --format " + format);
        ASSERT_EQ(r.status, 0) << r.err;
        // The name filter counts only the files of this pass's format: two captures must give two
        // files.
        const QStringList files = QDir(QString::fromStdString(path("rec"))).entryList({QString::fromStdString("*." + format)});
        ASSERT_EQ(files.size(), 2);
        for (const QString& f : files) EXPECT_EQ(plotColumns(path("rec/" + f.toStdString()))[0].size(), 3000u);
    }
    // An unknown format is a usage error with status 2. The message only has to come first on
    // stderr; more text may follow it.
    CliRun wrong = cli("capture " + sim.resource() + " --count 1 --out rec --format mp3");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind("korvane-cli: --format is h5, csv, sr or wav\n", 0), 0u) << wrong.err;
}
