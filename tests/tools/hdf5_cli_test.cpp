// HDF5 files as a user meets them: korvane-cli captures and converts to .h5,
// files of every format come back as the same CSV, and h5py reads what we write.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/console.h"
#include "driver/dso.h"
#include "files/hdf5file.h"
#include "support/cli_run.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

class Hdf5Cli : public CliTest {
protected:
    // The import has to succeed for both modules, so a machine that lacks either one skips the
    // tests that depend on them.
    bool hasH5py() { return python("import h5py, numpy\n").status == 0; }
};

// Every sample of every slot, in the channel's unit, as the plot computes it.
std::string plotValues(const std::string& file) {
    Dso dso(nullptr, HostFacts{true, "bench", "6.1.0"});
    console::Capture quiet;
    // The result is the number of channels loaded; below 1 the loop does not run and the function
    // returns an empty string.
    const int n = dso.record.readRawDataFile(file);
    std::ostringstream out;
    // Nine significant digits are enough to tell any two floats apart, so equal text means equal
    // values.
    out.precision(9);
    for (int s = 0; s < n; ++s) {
        for (float v : dso.record.convertWaveform(s, 1)) out << v << ' ';
        out << '\n';
    }
    return out.str();
}

// The CSV the convert command writes for a file, straight or through HDF5.
std::string csvOf(const std::string& input, bool throughHdf5, const std::string& scratch) {
    Record record;
    console::Capture quiet;
    // Failures come back as short texts instead of ending the test here; the caller's check for
    // more than 2000 characters catches them.
    if (record.readRawDataFile(input) < 1) return "not loaded";
    if (throughHdf5) {
        hdf5file::write(scratch + ".h5", record);
        // Starts from an empty record, so whatever reaches the CSV must have come out of the HDF5
        // file and not from the first load.
        record = Record();
        if (record.readRawDataFile(scratch + ".h5") < 1) return "not loaded back";
    }
    record.writeCsvFile(scratch + ".csv");
    return readAll(scratch + ".csv");
}

TEST_F(Hdf5Cli, FilesOfEveryFormatConvertToTheSameCsvThroughHdf5) {
    ASSERT_EQ(makeInstrumentFiles(path("files"), "--points 2000"), 0);
    const QStringList inputs = QDir(QString::fromStdString(path("files"))).entryList(QDir::Files, QDir::Name);
    // Without a lower bound, an empty folder would let the loop below pass with nothing compared.
    ASSERT_GE(inputs.size(), 30);
    for (const QString& name : inputs) {
        const std::string input = path("files/" + name.toStdString());
        SCOPED_TRACE(input);
        const std::string direct = csvOf(input, false, path("direct"));
        ASSERT_GT(direct.size(), 2000u);
        // Has to run before the next check: this call leaves via.h5 in the folder, and plotValues
        // then reads it.
        EXPECT_EQ(csvOf(input, true, path("via")), direct);
        EXPECT_EQ(plotValues(path("via.h5")), plotValues(input));
    }
    // The same through the command line, for a file of each kind.
    for (const std::string input : {"files/3.0A-Detail-CH1CH2.csv", "files/3.0A-CH2.lsf"}) {
        SCOPED_TRACE(input);
        CliRun direct = cli("convert " + input + " direct.csv");
        ASSERT_EQ(direct.status, 0) << direct.err;
        CliRun toH5 = cli("convert " + input + " wave.h5");
        ASSERT_EQ(toH5.status, 0) << toH5.err;
        EXPECT_NE(toH5.out.find("Saved waveform to wave.h5."), std::string::npos) << toH5.out;
        // Goes back to CSV from the HDF5 file alone, so a byte-for-byte match with direct.csv
        // shows that nothing the CSV holds was lost on the way.
        CliRun back = cli("convert wave.h5 via-h5.csv");
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(readAll(path("via-h5.csv")), readAll(path("direct.csv")));
    }
}

TEST_F(Hdf5Cli, ACaptureSavedAsHdf5ReadsInH5pyAsThePlotShowsIt) {
    SimProcess sim({"--points", "5000"});
    // Both files come from one capture, which is what makes their values comparable. Channels 1
    // and 3 also leave a gap: slot 1 holds CH3, so a slot number cannot pass for a channel number.
    CliRun r = cli("capture " + sim.resource() + " --channels 1,3 --h5 cap.h5 --csv cap.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Saved waveform to cap.h5."), std::string::npos);
    EXPECT_EQ(plotValues(path("cap.h5")), plotValues(path("cap.csv")));
    // Converting the HDF5 file again keeps the instrument it names.
    ASSERT_EQ(cli("convert cap.h5 again.h5").status, 0);

    // Placed after the checks that need no Python, so those still run on a machine without h5py.
    if (!hasH5py()) GTEST_SKIP() << "h5py is not installed";
    // The values the plot draws, one channel per line, for the script to compare.
    std::ofstream(path("plot.txt")) << plotValues(path("cap.h5"));
    // Runs the same checks on the capture and on its converted copy. The scale is one division
    // over 25 steps, and t0 puts the horizontal position in the middle of the record: with hpos 0
    // and dt 1e-6, 5000 samples start at -0.0025 s. The comparison with the plot is relative,
    // because those values are floats printed as text while the script multiplies in double
    // precision.
    const std::string script = R"(
import re, h5py, numpy as np
plot = [np.array(line.split(), dtype=np.float64) for line in open("plot.txt")]
for name in ("cap.h5", "again.h5"):
    with h5py.File(name, "r") as f:
        a = f.attrs
        assert a["format"] == "korvane-waveform", a["format"]
        assert a["format_version"] == 1
        assert a["model"] == "VX2204A", a["model"]
        assert a["resource"] == "RESOURCE", a["resource"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", a["saved"]), a["saved"]
        assert a["data_bits"] == 8 and a["mode"] == "Fast"
        assert list(a["channels"]) == ["CH1", "CH3"], a["channels"]
        assert sorted(f.keys()) == ["CH1", "CH3"]
        for i, ch in enumerate(a["channels"]):
            ds = f[ch]
            assert ds.dtype == np.int16 and ds.shape == (5000,) and ds.chunks is not None
            volts = ds[:] * ds.attrs["scale"]
            assert np.allclose(volts, plot[i], rtol=1e-6, atol=0), ch
            assert ds.attrs["unit"] == "V"
            assert ds.attrs["scale"] == ds.attrs["vdiv"] / 25
            assert ds.attrs["t0"] == ds.attrs["hpos"] - 5000 * ds.attrs["dt"] / 2
            header = list(ds.attrs["header"])
            assert header[5] == "Source," + ch and header[24] == "Mode,Fast", header
print("ok")
)";
    std::string s = script;
    // The instrument's address is known only at run time. The 8 is the length of the word
    // RESOURCE, and the search is case-sensitive, so it passes over the lower-case attribute name
    // that comes earlier on the same line.
    s.replace(s.find("RESOURCE"), 8, sim.resource());
    CliRun py = python(s);
    EXPECT_EQ(py.status, 0) << py.err;
    // The script prints this after its last assertion, so the output also proves that it ran to
    // the end.
    EXPECT_EQ(py.out, "ok\n");
}

TEST_F(Hdf5Cli, FilesWrittenByOtherToolsAndExtraAttributesAreRead) {
    if (!hasH5py()) GTEST_SKIP() << "h5py is not installed";
    // Fixed-length strings and other integer widths, as other tools may write them.
    const std::string script = R"(
import h5py, numpy as np
with h5py.File("tool.h5", "w") as f:
    f.attrs["format"] = np.bytes_("korvane-waveform")
    f.attrs["format_version"] = np.int64(1)
    f.attrs["data_bits"] = np.uint8(10)
    f.attrs["mode"] = "Detail"
    f.attrs["channels"] = [np.bytes_("CH2")]
    f.attrs["captured"] = "2026-12-15T10:00:00Z"
    ds = f.create_dataset("CH2", data=np.array([-70000, 0, 70000], dtype=np.int32))
    ds.attrs["unit"] = np.bytes_("mV")
    for k, v in dict(vdiv=2, vpos=0.5, hpos=1e-3, dt=1e-9).items():
        ds.attrs[k] = v
    ds.attrs["header"] = [np.bytes_("Format,3.0A"), np.bytes_("Source,CH2")]
    f.create_dataset("u8", data=np.array([1, 2, 255], dtype=np.uint8))
)";
    CliRun py = python(script);
    ASSERT_EQ(py.status, 0) << py.err;
    Dso dso(nullptr, HostFacts{true, "bench", "6.1.0"});
    console::Capture quiet;
    // The file holds two datasets but its channels attribute lists only CH2, so one channel is
    // loaded and u8 is left out.
    ASSERT_EQ(dso.record.readRawDataFile(path("tool.h5")), 1);
    EXPECT_EQ(dso.record.ch_list, std::vector<std::string>{"CH2"});
    EXPECT_EQ(dso.record.vunit[0], "mV");
    // Ten data bits give 100 steps per division, where the 8-bit capture above has 25: two more
    // bits, 25 * 2 * 2.
    EXPECT_EQ(dso.record.steps_per_vdiv, 100);
    EXPECT_EQ(dso.record.dataMode, "Detail");
    EXPECT_EQ(dso.record.info[0], (std::vector<std::string>{"Format,3.0A", "Source,CH2"}));
    // Stops the test before the indexing below if samples are missing. The values of 70000 either
    // way lie outside the 16-bit range, which ends at 32767, so they survive only if the reader
    // does not narrow them.
    ASSERT_EQ(dso.record.iWave[0].size(), 3u);
    EXPECT_EQ(dso.record.iWave[0][0], -70000);
    EXPECT_EQ(dso.record.iWave[0][2], 70000);
}

TEST_F(Hdf5Cli, BadInputAndBadTargetsFailWithOneLine) {
    std::ofstream(path("notes.h5")) << "just text";
    ASSERT_EQ(makeInstrumentFiles(path("files"), "--points 2000"), 0);
    // A folder under the target's name: the path exists, yet a save cannot replace it as it would
    // an older file.
    ASSERT_EQ(::mkdir(path("taken.h5").c_str(), 0755), 0);
    // Each text follows the program's name in the error line. The case with the nonexistent folder
    // stops at the colon, which leaves the system's own reason unchecked.
    struct Case {
        std::string args, says;
    } cases[] = {
        {"convert notes.h5 out.csv", "notes.h5: not an HDF5 file"},
        {"render notes.h5 out.png", "notes.h5: not an HDF5 file"},
        {"convert missing.h5 out.csv", "missing.h5: file not found"},
        {"convert files/3.0A-CH1.lsf /nonexistent-folder/out.h5", "Failed to save /nonexistent-folder/out.h5: "},
        {"convert files/3.0A-CH1.lsf taken.h5", "Failed to save taken.h5: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(failedWithOneLine(cli(c.args), "korvane-cli: " + c.says, true));
    }
}

}  // namespace
