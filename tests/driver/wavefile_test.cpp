// Waveform files: round trips through the CSV writer and reader, Detail and LSF
// files, the console messages, rejected content, and saves that fail.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/console.h"
#include "driver/dso.h"

#include "support/file_size_limit.h"
#include "support/header_builder.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a Dso with a null first argument and fixed host facts, so that the tests
// exercise just its record: the file writer, the file reader and the fields they fill.
Dso benchDso() { return Dso(nullptr, HostFacts{true, "bench", "6.1.0"}); }

// The values stay text because header entries are text, and the round trip compares what the
// reader parsed with std::stod of the same strings. With the defaults one step at 8 bits is 0.2 /
// 25 = 0.008, so the position of -0.4 is -50 steps.
struct Scale {
    std::string vdiv = "2.000E-01", vpos = "-4.000E-01", hpos = "1.000E-03", dt = "1.000E-06", unit = "V";
};

// The data-bit entry makes a header one entry longer: 27 entries for these two versions against 26
// for the others, so the samples start one line later in a CSV file.
bool hasDataBit(const std::string& version) { return version == "3.0A" || version == "2.0EP"; }

// A slot's header list as a capture leaves it: the instrument's 24 entries,
// "Mode,Fast", the data-bit entry (3.0A, 2.0EP) and the closing label.
std::vector<std::string> headerList(const std::string& version, const std::string& source, int bits = 8,
                                    const Scale& s = {}, const std::string& mode = "Fast") {
    // Fields that are not set here keep the defaults of HeaderSpec. The tests for short files rely
    // on one of them, a Memory Length of 16 samples.
    HeaderSpec spec;
    spec.format = version;
    spec.source = source;
    spec.unit = s.unit;
    spec.vdiv = s.vdiv, spec.vpos = s.vpos, spec.hpos = s.hpos, spec.dt = s.dt;
    spec.mode = mode;
    // For a version without the data-bit entry the bits argument is dropped without notice, so
    // asking for 10 bits in a 2.0E header changes nothing.
    if (hasDataBit(version)) spec.dataBits = bits;
    return headerEntries(spec);
}

// Packs the codes as LSF sample data, low byte first. Going through uint16_t keeps the shift free
// of sign extension: -32768 becomes 0x8000 and is stored as the bytes 00 80.
std::string le16(std::initializer_list<int16_t> codes) {
    std::string bytes;
    for (int16_t c : codes) {
        auto u = static_cast<uint16_t>(c);
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// The instrument's LSF header: no mode entry, data bits at 24 (3.0A, 2.0EP), then the closing label.
std::vector<std::string> lsfEntries(const std::string& version, int bits, const Scale& s = {}) {
    auto h = headerList(version, "CH1", bits, s);
    // Removing entry 24 moves the data-bit entry from index 25 to 24, the place where the LSF
    // tests replace it. What is left is 26 entries for 3.0A and 2.0EP, and 25 for the other
    // versions.
    h.erase(h.begin() + 24);  // "Mode,Fast"
    return h;
}

}  // namespace

// ------------------------------------------------------------- round trips

struct RoundTrip {
    std::string version;
    int bits;
    // At most 4, and not more than the number of names: the test indexes both names and its four
    // scales by slot.
    int channels;
    std::vector<std::string> names = {"CH1", "CH2", "CH3", "CH4"};  // another program's, as a session file gives them
};

// Carries only the parameter. Each combination of version, width, channel count and names runs as
// a test of its own, with its own directory and records.
class CsvRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Saves a record with one Dso and loads the file with a second, fresh one. Nothing can then
// survive in memory, and whatever matches must have gone through the file.
TEST_P(CsvRoundTrip, ReadsBackWhatWasWritten) {
    const auto p = GetParam();
    TempDir dir;
    const std::string path = dir.file("DS0001.CSV");

    Dso out = benchDso();
    const std::vector<std::string>& names = p.names;
    // The vertical scale and position differ from slot to slot, so a reader that gave one
    // channel's settings to another would be caught. The horizontal values are the same for all
    // four.
    const std::vector<Scale> scales = {
        {"2.000E-01", "-4.000E-01", "1.000E-03", "1.000E-06", "V"},
        {"5.000E+00", "1.200E+01", "1.000E-03", "1.000E-06", "A"},
        {"1.000E-03", "0.000E+00", "1.000E-03", "1.000E-06", "V"},
        {"1.000E+01", "-2.500E+00", "1.000E-03", "1.000E-06", "dB"},
    };
    // Must not fall below 16, the Memory Length in the headers. A shorter file makes the reader
    // print a further line, and the exact console check below would fail.
    const int n = 23;
    for (int s = 0; s < p.channels; ++s) {
        out.record.ch_list.push_back(names[s]);
        out.record.info[s] = headerList(p.version, names[s], p.bits, scales[s]);
        std::vector<int16_t> codes;
        // Spreads the codes over the 16-bit range without wrapping, since the largest sum is 22 *
        // 2897 + 3 * 101 = 64037. The 101 per slot tells the channels apart: sample 3 is 8691 -
        // 32768 = -24077 in slot 0 and -23976 in slot 1.
        for (int i = 0; i < n; ++i) codes.push_back(static_cast<int16_t>((i * 2897 + s * 101) % 65536 - 32768));
        // Both ends of the 16-bit range and zero are set by hand, because the formula does not
        // reach all of them.
        codes[0] = -32768;
        codes[1] = 32767;
        codes[2] = 0;
        out.record.iWave[s].assign(std::move(codes));
    }
    {
        // The writer prints its first line and its progress. This capture ends with the block, so
        // that the one below holds the reader's output alone.
        console::Capture quiet;
        out.record.writeCsvFile(path);
    }

    Dso in = benchDso();
    console::Capture cap;
    ASSERT_EQ(in.record.readRawDataFile(path), p.channels);
    EXPECT_EQ(cap.out(), "Plotting waveform...\n");
    EXPECT_EQ(in.record.ch_list, out.record.ch_list);
    EXPECT_EQ(in.record.dataType, "csv");
    EXPECT_EQ(in.record.dataMode, "Fast");
    EXPECT_EQ(in.record.points_num, n);
    // Only 3.0A, and 2.0EP with several channels, take the data width from the file.
    const bool wide = p.version == "3.0A" || (p.version == "2.0EP" && p.channels > 1);
    const int bits = wide ? p.bits : 8;
    // Each bit beyond 8 doubles the steps per division, and the centre is half the code range: 8
    // bits give 25 and 128, 10 bits give 100 and 512, 15 bits give 3200 and 16384. A one-channel
    // 2.0EP file written with 10 bits still reads as 25 and 128.
    EXPECT_EQ(in.record.steps_per_vdiv, 25 << (bits - 8));
    EXPECT_EQ(in.record.adc_center, 1 << (bits - 1));
    for (int s = 0; s < p.channels; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        EXPECT_EQ(in.record.info[s], out.record.info[s]);
        EXPECT_EQ(in.record.vunit[s], scales[s].unit);
        // Exact comparison of doubles is right here, since both sides convert the same decimal
        // text and no arithmetic follows.
        EXPECT_EQ(in.record.vdiv[s], std::stod(scales[s].vdiv));
        EXPECT_EQ(in.record.vpos[s], std::stod(scales[s].vpos));
        EXPECT_EQ(in.record.hpos[s], std::stod(scales[s].hpos));
        EXPECT_EQ(in.record.dt[s], std::stod(scales[s].dt));
        // Stops the test on a wrong length before the loop below indexes the samples.
        ASSERT_EQ(in.record.iWave[s].size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(in.record.iWave[s][i], out.record.iWave[s][i]) << "sample " << i;
    }
}

// The widths 8 and 15 are the two ends of the range the reader accepts. The last three sets use
// names without "CH", so the reader has to take its channels from the named Source entries instead
// of counting "CH".
INSTANTIATE_TEST_SUITE_P(Formats, CsvRoundTrip,
                         ::testing::Values(RoundTrip{"3.0A", 8, 1}, RoundTrip{"3.0A", 8, 2}, RoundTrip{"3.0A", 8, 4},
                                           RoundTrip{"3.0A", 10, 1}, RoundTrip{"3.0A", 10, 2},
                                           RoundTrip{"3.0A", 10, 4}, RoundTrip{"2.0E", 8, 1},
                                           RoundTrip{"2.0E", 8, 2}, RoundTrip{"2.0E", 8, 4},
                                           RoundTrip{"2.0MA", 8, 1}, RoundTrip{"2.0MA", 8, 2},
                                           RoundTrip{"2.0MA", 8, 4}, RoundTrip{"2.0EP", 10, 1},
                                           RoundTrip{"2.0EP", 10, 2}, RoundTrip{"3.0A", 15, 1, {"SDA"}},
                                           RoundTrip{"3.0A", 15, 2, {"SDA", "SCL analog"}},
                                           RoundTrip{"2.0E", 8, 4, {"A0", "A1", "tx", "rx"}}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so the dot has to go: version 3.0A with 10 bits and
                             // 2 channels becomes v30A_10bit_2ch.
                             std::string v = info.param.version;
                             v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
                             // The "_named" ending keeps the names unique. 2.0E with 8 bits and 4
                             // channels is listed twice, once with the CH names and once with
                             // others, and GoogleTest rejects duplicate names.
                             return "v" + v + "_" + std::to_string(info.param.bits) + "bit_" +
                                    std::to_string(info.param.channels) + "ch" +
                                    (info.param.names[0] == "CH1" ? "" : "_named");
                         });

// ------------------------------------------------------------- the writer

TEST(CsvWriter, WritesTheDocumentedLayoutForTwoChannels) {
    TempDir dir;
    const std::string path = dir.file("two.csv");
    Dso dso = benchDso();
    dso.record.ch_list = {"CH1", "CH2"};
    // A Detail load leaves "Mode,Detail": the file says Fast, as the record holds codes.
    dso.record.info[0] = headerList("2.0E", "CH1", 8, {}, "Detail");
    dso.record.info[1] = headerList("2.0E", "CH2");
    // Slot 0 gets 32-bit samples, one of them beyond the 16-bit range, and slot 1 gets 16-bit
    // ones. The writer has to print slots of different widths side by side.
    dso.record.iWave[0].assign(std::vector<int32_t>{12, -70000});
    dso.record.iWave[1].assign(std::vector<int16_t>{-3, 0});

    console::Capture cap;
    dso.record.writeCsvFile(path);
    // The writer shows the first line of the file, with its CR LF, and then one more line feed.
    // Two samples are too few for any progress report.
    EXPECT_EQ(cap.out(), "Format,2.0E,\r\n\n");

    const std::string text = readAll(path);
    std::vector<std::string> lines;
    // Splits at CR LF alone, so a bare CR or LF would stay inside a line and fail a comparison
    // below. After the last line end the position equals the text size and the loop stops.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // 26 header entries, as 2.0E has no data-bit entry, and one line for each sample.
    ASSERT_EQ(lines.size(), 26u + 2u);
    EXPECT_EQ(lines[0], "Format,2.0E,");
    EXPECT_EQ(lines[5], "Source,CH1,Source,CH2,");
    // An entry with an empty value still takes two fields, so the second channel's fields stay at
    // the same positions in every header line.
    EXPECT_EQ(lines[9], "Label,,Label,,");
    EXPECT_EQ(lines[24], "Mode,Fast,Mode,Fast,");
    EXPECT_EQ(lines[25], "Waveform Data,,Waveform Data,,");
    // With several channels each code is followed by a field holding one blank. The code of
    // channel c therefore stands in field 2c: 12 in field 0 and -3 in field 2.
    EXPECT_EQ(lines[26], "12, ,-3, ,");
    EXPECT_EQ(lines[27], "-70000, ,0, ,");
}

TEST(CsvWriter, OneChannelLinesEndInOneComma) {
    TempDir dir;
    const std::string path = dir.file("one.csv");
    Dso dso = benchDso();
    dso.record.ch_list = {"CH3"};
    dso.record.info[0] = headerList("3.0A", "CH3", 10);
    dso.record.iWave[0].assign(std::vector<int16_t>{5, -6});
    console::Capture quiet;
    dso.record.writeCsvFile(path);
    // Compares the whole file byte for byte, which also covers the data-bit entry of 3.0A and the
    // CR LF after the last sample.
    EXPECT_EQ(readAll(path), csvText(headerList("3.0A", "CH3", 10), {"5,", "-6,"}));
}

// Fewer than ten samples give no report at all, because a tenth of them is less than one sample.
// From ten samples on there are ten reports: 15 samples also stop at 100 %, and do not go on to
// 150 %.
TEST(CsvWriter, PrintsProgressAfterEveryTenthOfTheSamples) {
    struct Case {
        int samples;
        int reports;
    } cases[] = {{9, 0}, {10, 10}, {15, 10}, {1000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        TempDir dir;
        Dso dso = benchDso();
        dso.record.ch_list = {"CH1"};
        dso.record.info[0] = headerList("2.0MA", "CH1");
        dso.record.iWave[0].assign(std::vector<int16_t>(static_cast<size_t>(c.samples), 7));
        console::Capture cap;
        dso.record.writeCsvFile(dir.file("p.csv"));
        std::string expected = "Format,2.0MA,\r\n\n";
        // Each report ends in CR without LF, so that on a terminal the next one overwrites it. The
        // number is padded to three places, from " 10 % Saved" to "100 % Saved".
        for (int j = 1; j <= c.reports; ++j) expected += console::format("%3d %% Saved\r", 10 * j);
        EXPECT_EQ(cap.out(), expected);
    }
}

// A short slot, or names that would not read back as the record's channels
// (the reader counts "CH" in the Source line, else its named Source entries).
TEST(CsvWriter, ShortSlotOrNamesThatDoNotReadBackWriteNothing) {
    struct Case {
        const char* name;
        size_t headerEntries;
        size_t samples;
        const char* message;
        // These names are good and serve the cases about lengths. The later cases replace them.
        // SCHMITT and SDA hold "CH" once between them, so two channels would come back as one; CH1
        // and "CH2 CH3" hold it three times, so two would come back as three.
        std::vector<std::string> names = {"CH1", "CH3"};
    } cases[] = {
        {"fewer samples", 26, 2, "slot 1 (CH3) has 2 samples, slot 0 has 3"},
        {"fewer header entries", 25, 3, "slot 1 (CH3) has 25 header entries, slot 0 has 26"},
        {"no header list", 0, 3, "slot 1 (CH3) has 0 header entries"},
        {"one name holding CH", 26, 3,
         ": its Source line (Source,SCHMITT,Source,SDA) would read back as 1 channel, not as SCHMITT, SDA",
         {"SCHMITT", "SDA"}},
        {"a name holding a comma", 26, 3, ": its Source line (Source,SDA,Source,x,y) would read back as 0 channels",
         {"SDA", "x,y"}},
        {"CH twice in one name", 26, 3, "would read back as 3 channels, not as CH1, CH2 CH3", {"CH1", "CH2 CH3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("keep.csv");
        writeAll(path, "older file");
        Dso dso = benchDso();
        dso.record.ch_list = c.names;
        dso.record.info[0] = headerList("2.0E", c.names[0]);
        dso.record.info[1] = headerList("2.0E", c.names[1]);
        // Shortens only slot 1: 26 leaves the 2.0E list whole, 25 drops its closing label, and 0
        // leaves it empty, like a slot that was never filled.
        dso.record.info[1].resize(c.headerEntries);
        dso.record.iWave[0].assign(std::vector<int16_t>{1, 2, 3});
        dso.record.iWave[1].assign(std::vector<int16_t>(c.samples, 4));
        console::Capture cap;
        EXPECT_TRUE(throwsContaining<std::runtime_error>([&] { dso.record.writeCsvFile(path); }, {path, c.message}));
        // Empty output shows that the check comes before the writer prints its Format line. The
        // two checks below show that the older file is untouched and that no temporary file is
        // left behind.
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(readAll(path), "older file");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.csv"});
    }
}

TEST(CsvWriter, ReplacesAnOlderFileOnlyWhenComplete) {
    TempDir dir;
    const std::string path = dir.file("wave.csv");
    writeAll(path, "older file");
    ::chmod(path.c_str(), 0640);
    Dso dso = benchDso();
    dso.record.ch_list = {"CH1"};
    dso.record.info[0] = headerList("2.0E", "CH1");
    // Each sample is written as "-1234," and CR LF, 8 bytes, so the file would be about 1.6 MB.
    // That is far past the limit of 64 KiB, and the write fails with part of the data already out.
    dso.record.iWave[0].assign(std::vector<int16_t>(200000, -1234));

    // A write that fails half-way (the file-size limit stands in for a full disk).
    FileSizeLimit limit(64 * 1024);
    {
        console::Capture quiet;
        EXPECT_THROW(dso.record.writeCsvFile(path), std::runtime_error);
    }
    // The limit holds for the whole process, so it has to be lifted before the second save, which
    // writes the same 1.6 MB.
    limit.lift();
    EXPECT_EQ(readAll(path), "older file");
    // The directory lists only the target, so the failed save removed its temporary file as well.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"wave.csv"});

    // The same save with room to spare replaces it and keeps its permissions.
    {
        console::Capture quiet;
        dso.record.writeCsvFile(path);
    }
    // Thirteen characters reach just past the CR of the first line, enough to tell the new content
    // from the old.
    EXPECT_EQ(readAll(path).substr(0, 13), "Format,2.0E,\r");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"wave.csv"});
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The new content arrives in a different file that takes the old one's place, so the mode set
    // above lasts only if the writer carries it over. The mask removes the file-type bits that
    // st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

namespace {
// Makes a one-channel 2.0E record ready to save.
void makeSavable(Dso& dso, std::vector<int16_t> codes) {
    dso.record.ch_list = {"CH1"};
    dso.record.info[0] = headerList("2.0E", "CH1");
    dso.record.iWave[0].assign(std::move(codes));
}
}  // namespace

TEST(CsvWriter, FailuresNameTheFileAndLeaveNoTemporaryFile) {
    TempDir dir;
    Dso dso = benchDso();
    makeSavable(dso, {1, 2});
    fs::create_directory(dir.path / "taken");
    // The first path is a directory, which a file cannot replace. The second lies in a directory
    // that does not exist, so not even a temporary file can be created there.
    const std::string cases[] = {dir.file("taken"), dir.file("missing/wave.csv")};
    for (const auto& path : cases) {
        console::Capture quiet;
        EXPECT_TRUE(throwsContaining<std::runtime_error>([&] { dso.record.writeCsvFile(path); }, "Failed to save " + path + ": "));
        // Only the directory made above may be listed, so the failed attempt left neither a target
        // nor a temporary file.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
    }
    if (::geteuid() != 0) {  // root writes anywhere
        // Creating a file needs write permission on its directory, so without it the save fails
        // even though no file of that name exists yet.
        fs::permissions(dir.path, fs::perms::owner_write, fs::perm_options::remove);
        console::Capture quiet;
        EXPECT_THROW(dso.record.writeCsvFile(dir.file("ro.csv")), std::runtime_error);
    }
}

TEST(CsvWriter, RefusesToReplaceWhatIsNotARegularFile) {
    TempDir dir;
    Dso dso = benchDso();
    makeSavable(dso, {1, 2});
    ASSERT_EQ(::mkfifo(dir.file("pipe.csv").c_str(), 0600), 0);
    // The link's target is relative and so resolves in the link's own directory. This case shows
    // that the check follows the link to the FIFO behind it, while the error names the path the
    // caller gave.
    fs::create_symlink("pipe.csv", dir.path / "link.csv");
    for (const std::string name : {"pipe.csv", "link.csv"}) {
        SCOPED_TRACE(name);
        console::Capture quiet;
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { dso.record.writeCsvFile(dir.file(name)); },
                                                      "Failed to save " + dir.file(name) + ": not a regular file"));
    }
    // Replacing the FIFO by a regular file, or the link by one, would break whoever uses them.
    // Both must still be there, with nothing added.
    EXPECT_TRUE(fs::is_fifo(dir.path / "pipe.csv"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.csv", "pipe.csv"}));
}

// The default action of SIGXFSZ ends the program; a save past the file-size
// limit must fail like a full disk instead. Run in a fresh process, where the
// signal still has its default action when the first save starts.
TEST(CsvWriterDeathTest, TheFileSizeLimitIsAnErrorNotASignal) {
    // In this style the child is started afresh and runs this test from the top up to EXPECT_EXIT.
    // It therefore has its own temporary directory and its own older file, apart from the
    // parent's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("wave.csv");
    writeAll(path, "older file");
    auto saveInChild = [&] {
        // An ignored signal stays ignored across exec, so a parent that ignores SIGXFSZ would hide
        // what this test is about. Setting the default action makes the start the same everywhere.
        std::signal(SIGXFSZ, SIG_DFL);
        // Sets the soft and the hard limit to 64 KiB, far below the 1.6 MB that the 200000 samples
        // need.
        rlimit small{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &small);
        Dso dso = benchDso();
        makeSavable(dso, std::vector<int16_t>(200000, -1234));
        console::Capture quiet;
        // The exit code carries the result to the parent. It stays 0 if the save does not fail,
        // and becomes 3 if it fails and the directory is as before, or 4 if it fails and something
        // changed. Only 3 passes, and a death by signal matches none of them.
        int status = 0;
        try {
            dso.record.writeCsvFile(path);
        } catch (const std::runtime_error& e) {
            // EXPECT_EXIT matches its pattern against the child's standard error, so the message
            // has to be printed there.
            std::fprintf(stderr, "%s\n", e.what());
            // The older file stays and the temporary one is gone.
            status = readAll(path) == "older file" && dir.names() == std::vector<std::string>{"wave.csv"} ? 3 : 4;
        }
        fs::remove_all(dir.path);  // _Exit skips the destructor
        std::_Exit(status);
    };
    // "File too large" is the system's text for EFBIG, the error a write returns past the limit
    // once SIGXFSZ no longer ends the process.
    EXPECT_EXIT(saveInChild(), ::testing::ExitedWithCode(3), "Failed to save .*wave.csv: File too large");
}

TEST(CsvWriter, SavesThroughASymbolicLinkToItsFile) {
    TempDir dir;
    writeAll(dir.file("real.csv"), "old");
    fs::create_symlink("real.csv", dir.path / "link.csv");
    Dso dso = benchDso();
    dso.record.ch_list = {"CH1"};
    dso.record.info[0] = headerList("2.0E", "CH1");
    dso.record.iWave[0].assign(std::vector<int16_t>{1});
    console::Capture quiet;
    dso.record.writeCsvFile(dir.file("link.csv"));
    // Putting the new file in place of the link itself would leave a regular file here and the old
    // content in real.csv. The link must survive and its target must hold the new samples.
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.csv"));
    EXPECT_EQ(readAll(dir.file("real.csv")), csvText(headerList("2.0E", "CH1"), {"1,"}));
}

// ------------------------------------------------------------ CSV reading

TEST(CsvReader, DataWidthComesFromTheFileOnlyWhereTheFormatSaysSo) {
    // All the files say 10 bits in channel 0. Where the reader takes the width from the file this
    // gives 25 << 2 = 100 steps, and elsewhere the 25 steps of 8 bits.
    struct Case {
        std::string version;
        int channels;
        int steps;
    } cases[] = {
        {"3.0A", 1, 100}, {"2.0EP", 1, 25}, {"3.0A", 2, 100}, {"2.0EP", 2, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + std::to_string(c.channels));
        auto h = headerList(c.version, "CH1", 10);
        if (c.channels == 2) h = csvHeaderLines({h, headerList(c.version, "CH2", 8)});  // channel 0's width holds for all
        TempDir dir;
        // One data line serves both layouts: with one channel only field 0 is read, with two
        // channels fields 0 and 2.
        writeAll(dir.file("w.csv"), csvText(h, {"1,2,3,4,"}));
        Dso dso = benchDso();
        console::Capture quiet;
        ASSERT_EQ(dso.record.readRawDataFile(dir.file("w.csv")), c.channels);
        EXPECT_EQ(dso.record.steps_per_vdiv, c.steps);
    }
}

TEST(CsvReader, DetailValuesAreDividedByTheStepAndTruncatedTowardZero) {
    Scale oneVolt;
    // The step is the vertical scale divided by the steps per division, here 1.0 / 25.
    oneVolt.vdiv = "1.0";  // 8 bits: 0.04 per step
    auto h = headerList("2.0E", "CH1", 8, oneVolt, "Detail");
    TempDir dir;
    // 0.12 and -0.12 are whole codes that the division misses by rounding error.
    writeAll(dir.file("d.csv"), csvText(h, {"0,-0.07,", "0,0.07,", "0, 1.0E-01 ,", "0,-4,", "0,0.12,", "0,-0.12,"}));
    Dso dso = benchDso();
    console::Capture quiet;
    ASSERT_EQ(dso.record.readRawDataFile(dir.file("d.csv")), 1);
    EXPECT_EQ(dso.record.dataMode, "Detail");
    std::vector<int> got;
    for (size_t i = 0; i < dso.record.iWave[0].size(); ++i) got.push_back(dso.record.iWave[0][i]);
    // Divided by 0.04, the values are -1.75, 1.75, 2.5, -100, 3 and -3. Truncation toward zero
    // gives -1 and 1 for the first two, where rounding down would give -2 and 1. The last two must
    // not fall to 2 and -2 through rounding error.
    EXPECT_EQ(got, (std::vector<int>{-1, 1, 2, -100, 3, -3}));

    // Two channels: each value is field 2c+1, divided by its own channel's step.
    h = csvHeaderLines({h, headerList("2.0E", "CH2", 8, Scale{"2.5E-01"}, "Detail")});
    writeAll(dir.file("d2.csv"), csvText(h, {"9,0.5,9,0.5,"}));
    ASSERT_EQ(dso.record.readRawDataFile(dir.file("d2.csv")), 2);
    // 0.5 / 0.04 is 12.5, truncated to 12. The 9 before each value is the time field, which does
    // not enter the code.
    EXPECT_EQ(dso.record.iWave[0][0], 12);  // 0.5 / 0.04
    EXPECT_EQ(dso.record.iWave[1][0], 50);  // 0.5 / 0.01
}

TEST(CsvReader, LineEndsOfEveryKindSplitTheData) {
    const auto h = headerList("2.0E", "CH1");
    // Header only. Each case appends its data as raw text, since csvText would put its own line
    // ends after the lines.
    std::string head = csvText(h, {});
    struct Case {
        std::string data;
        std::vector<int> codes;
    } cases[] = {
        {"1,\r\n2,\r\n", {1, 2}},      // a line end after the last line adds none
        {"1,\n2,\r3,\r\n4,", {1, 2, 3, 4}},
        {"", {}},
        {" -5 ,junk\r\n+6\r\n", {-5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        TempDir dir;
        writeAll(dir.file("l.csv"), head + c.data);
        Dso dso = benchDso();
        console::Capture quiet;
        ASSERT_EQ(dso.record.readRawDataFile(dir.file("l.csv")), 1);
        // Empty data is not an error: the file loads with its channel and no points. In the last
        // case the blanks around -5 are skipped, the field after it is not read, and the plus sign
        // is accepted.
        EXPECT_EQ(dso.record.points_num, static_cast<long long>(c.codes.size()));
        ASSERT_EQ(dso.record.iWave[0].size(), c.codes.size());
        for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(dso.record.iWave[0][i], c.codes[i]);
        // Codes read from a CSV file are held in 32 bits even when they would fit in 16, and also
        // when there are none.
        EXPECT_TRUE(dso.record.iWave[0].isWide());
    }
}

TEST(CsvReader, FileNamesChooseTheKind) {
    TempDir dir;
    // Both files hold the same valid CSV text, so only the name can make the difference. The
    // extension counts in either case of letters, and an unknown one gives -1 without any message.
    writeAll(dir.file("UP.CSV"), csvText(headerList("2.0E", "CH1"), {"1,"}));
    writeAll(dir.file("wave.txt"), csvText(headerList("2.0E", "CH1"), {"1,"}));
    Dso dso = benchDso();
    // Slot 2 is one that neither file fills. What is left in it shows whether a load touched the
    // record.
    dso.record.info[2] = {"stale"};
    console::Capture cap;
    EXPECT_EQ(dso.record.readRawDataFile(dir.file("wave.txt")), -1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(dso.record.info[2], std::vector<std::string>{"stale"});  // a rejected file changes nothing
    EXPECT_EQ(dso.record.readRawDataFile(dir.file("UP.CSV")), 1);
    EXPECT_EQ(dso.record.dataType, "csv");
    EXPECT_TRUE(dso.record.info[2].empty());  // a loaded file replaces the whole record
}

TEST(CsvReader, MessagesAndRejectedRecords) {
    TempDir dir;
    {  // Unknown version.
        auto h = headerList("2.0E", "CH1");
        h[0] = "Format,1.0";
        writeAll(dir.file("v.csv"), csvText(h, {"1,"}));
        Dso dso = benchDso();
        console::Capture cap;
        EXPECT_EQ(dso.record.readRawDataFile(dir.file("v.csv")), -1);
        // The version is checked first, so the line about plotting is not printed, and the record
        // stays empty.
        EXPECT_EQ(cap.out(), "Not supported format!\n");
        EXPECT_TRUE(dso.record.ch_list.empty());
    }
    {  // No channel named in line 5.
        // The Source entry with an empty name yields no channel. That is a result of 0, not an
        // error, and the data lines are still counted as points.
        auto h = headerList("2.0E", "");
        writeAll(dir.file("n.csv"), csvText(h, {"1,", "2,"}));
        Dso dso = benchDso();
        console::Capture cap;
        EXPECT_EQ(dso.record.readRawDataFile(dir.file("n.csv")), 0);
        EXPECT_EQ(cap.out(), "Plotting waveform...\n");
        EXPECT_TRUE(dso.record.ch_list.empty());
        EXPECT_EQ(dso.record.points_num, 2);
    }
    // Data width out of range, with one channel or several: the record stays as
    // it was before the load (here, a loaded one-channel file).
    writeAll(dir.file("good.csv"), csvText(headerList("2.0E", "CH4"), {"7,", "8,"}));
    // 7 and 16 are the first widths outside the accepted 8 to 15. The third text shows that the
    // check also holds for several channels.
    const std::string badWidth[] = {
        csvText(headerList("3.0A", "CH2", 7), {"1,", "2,", "3,"}),
        csvText(headerList("3.0A", "CH2", 16), {"1,", "2,", "3,"}),
        csvText(csvHeaderLines({headerList("3.0A", "CH1", 16), headerList("3.0A", "CH2", 16)}), {"1,,2,"}),
    };
    for (const std::string& text : badWidth) {
        writeAll(dir.file("w.csv"), text);
        Dso dso = benchDso();
        ASSERT_EQ(dso.record.readRawDataFile(dir.file("good.csv")), 1);
        // Starts after the good load, so the plotting line expected below belongs to the rejected
        // file alone.
        console::Capture cap;
        EXPECT_EQ(dso.record.readRawDataFile(dir.file("w.csv")), -1);
        EXPECT_EQ(cap.out(), "Plotting waveform...\nFormat error!\n");
        EXPECT_EQ(dso.record.ch_list, std::vector<std::string>{"CH4"});
        EXPECT_EQ(dso.record.points_num, 2);
        ASSERT_EQ(dso.record.iWave[0].size(), 2u);
        EXPECT_EQ(dso.record.iWave[0][1], 8);
        // 26 entries are those of the 2.0E file loaded first; the rejected 3.0A header has 27. The
        // reader must therefore not store the new header, channels or samples before the width has
        // passed its check.
        EXPECT_EQ(dso.record.info[0].size(), 26u);
        EXPECT_TRUE(dso.record.info[1].empty());
        EXPECT_EQ(dso.record.steps_per_vdiv, 25);
    }
}

// A file with fewer data lines than its Memory Length (cut short) loads as far
// as it goes, as it always has, and one line says so; a complete one says nothing.
TEST(CsvReader, AFileShorterThanItsMemoryLengthIsSaidToBeShort) {
    TempDir dir;
    std::vector<std::string> all;
    // Sixteen lines match the Memory Length in the headers exactly, so any cut must be reported.
    for (int i = 0; i < 16; ++i) all.push_back(std::to_string(i) + ",");
    const auto two = csvHeaderLines({headerList("3.0A", "CH1"), headerList("3.0A", "CH2")});
    std::vector<std::string> pairs;
    for (int i = 0; i < 16; ++i) pairs.push_back(std::to_string(i) + ", ," + std::to_string(-i) + ", ,");
    struct Case {
        std::string name, text;
        std::size_t samples;
        // True where the extra console line is expected. A file that lacks only its last CR LF is
        // not short, because its last line still counts as a sample.
        bool short_;
    } cases[] = {
        {"whole.csv", csvText(headerList("3.0A", "CH1"), all), 16, false},
        {"cut.csv", csvText(headerList("3.0A", "CH1"), {all.begin(), all.begin() + 10}), 10, true},
        {"noending.csv", csvText(headerList("3.0A", "CH1"), all).substr(0, csvText(headerList("3.0A", "CH1"), all).size() - 2), 16, false},
        {"whole2.csv", csvText(two, pairs), 16, false},
        {"cut2.csv", csvText(two, {pairs.begin(), pairs.begin() + 3}), 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(dir.file(c.name), c.text);
        Dso dso = benchDso();
        console::Capture cap;
        EXPECT_GE(dso.record.readRawDataFile(dir.file(c.name)), 1);
        EXPECT_EQ(dso.record.iWave[0].size(), c.samples);
        // For cut.csv this reads "the file ends after 10 of the 16 samples its Memory Length
        // gives", with the path in front. The samples are counted per channel, so cut2.csv reports
        // 3 and not 6.
        const std::string line = dir.file(c.name) + ": the file ends after " + std::to_string(c.samples) +
                                 " of the 16 samples its Memory Length gives\n";
        EXPECT_EQ(cap.out(), "Plotting waveform...\n" + (c.short_ ? line : ""));
    }
}

TEST(CsvReader, BadContentIsAnErrorNamingFileAndLine) {
    const auto h = headerList("2.0E", "CH1");
    auto withLine = [&](size_t index, const std::string& text) {
        auto copy = h;
        copy[index] = text;
        return copy;
    };
    // Detail values are divided by the step, which is derived from the vertical scale. A scale of
    // 0 would make the divisor 0, so the reader has to reject it before it converts any value.
    auto detailWithZeroScale = [&]() {
        auto copy = withLine(24, "Mode,Detail");
        copy[12] = "Vertical Scale,0";
        return copy;
    };
    auto twoChannels = [&]() { return csvHeaderLines({h, headerList("2.0E", "CH2")}); };
    struct Case {
        const char* name;
        std::string content;
        // The part of the error that follows the path. It names the line and, for a bad field,
        // quotes the text as it stands in the file.
        const char* message;
    } cases[] = {
        {"empty data line", csvText(h, {"1,", "", "3,"}), "line 28: \"\" is not a whole number"},
        {"empty line after the data", csvText(h, {"1,", "2,", ""}), "line 29: \"\" is not a whole number"},
        {"decimal point in a code", csvText(h, {"1.5,"}), "line 27: \"1.5\" is not a whole number"},
        {"not a number", csvText(h, {"abc,"}), "line 27: \"abc\" is not a whole number"},
        {"code beyond 32 bits", csvText(h, {"4294967296,"}), "line 27: \"4294967296\" is out of range"},
        {"missing Detail field", csvText(withLine(24, "Mode,Detail"), {"1"}), "line 27: field 2 is missing"},
        {"Detail value not a number", csvText(withLine(24, "Mode,Detail"), {"1,x"}), "line 27: \"x\" is not a number"},
        {"missing second channel", csvText(twoChannels(), {"1, "}), "line 27: field 3 is missing"},
        {"scale not a number", csvText(withLine(12, "Vertical Scale,big"), {"1,"}), "line 13: \"big\" is not a number"},
        {"scale field missing", csvText(withLine(19, "Sampling Period"), {"1,"}), "line 20: field 2 is missing"},
        {"mode field missing", csvText(withLine(24, "Mode"), {"1,"}), "line 25: field 2 is missing"},
        {"five channels", csvText(withLine(5, "Source,CH1,CH2,CH3,CH4,CH1"), {"1,"}), "line 6: names 5 channels"},
        {"five named channels", csvText(withLine(5, "Source,a,Source,b,Source,c,Source,d,Source,e"), {"1,"}),
         "line 6: names 5 channels"},
        {"invalid UTF-8", csvText(withLine(9, "Label,\xC3("), {"1,"}), "line 10: not valid UTF-8"},
        {"header cut short", csvText(std::vector<std::string>(h.begin(), h.begin() + 20), {}),
         "line 21: the file ends inside the header"},
        {"zero scale in a Detail file", csvText(detailWithZeroScale(), {"1,2"}),
         "line 13: Vertical Scale is 0: not a finite non-zero number"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.csv");
        writeAll(path, c.content);
        Dso dso = benchDso();
        console::Capture cap;
        EXPECT_TRUE(throwsStartingWith<std::runtime_error>([&] { dso.record.readRawDataFile(path); }, path + ": ", {c.message}));
    }
    Dso dso = benchDso();
    // A file that cannot be opened is an error, unlike a name with an unknown extension, which
    // gives the status -1.
    EXPECT_THROW(dso.record.readRawDataFile(dir.file("absent.csv")), std::runtime_error);
}

// ------------------------------------------------------------ LSF reading

TEST(LsfReader, SubtractsThePositionCodeAndStoresAnEightBitHeader) {
    // An LSF sample includes the vertical position, and the reader takes it out. For 3.0A at 10
    // bits the position code is -200 + 512 = 312, so a stored 100 becomes -212; at 8 bits it is 78
    // and 100 becomes 22. The 2.0EP case writes 10 bits, but the width is not taken from the file
    // there.
    struct Case {
        std::string version;
        int bits;
        int steps;
        int position;  // trunc(vpos / step) + centre code
    } cases[] = {
        // vdiv 0.2, vpos -0.4: -0.4 / 0.002 + 512 at 10 bits, -0.4 / 0.008 + 128 at 8 bits.
        {"3.0A", 10, 100, -200 + 512},
        {"3.0A", 8, 25, -50 + 128},
        {"2.0EP", 10, 25, -50 + 128},
        {"2.0E", 8, 25, -50 + 128},
        {"2.0MA", 8, 25, -50 + 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + std::to_string(c.bits));
        TempDir dir;
        const auto entries = lsfEntries(c.version, c.bits);
        auto inFile = entries;
        inFile.push_back("not read,1");  // whatever follows the closing entry
        // The extremes of the 16-bit range are included because the subtraction carries them
        // outside it: -32768 - 312 is -33080, which the record must hold in 32 bits.
        writeAll(dir.file("w.lsf"), lsfBytes(inFile, le16({0, -32768, 32767, 100})));
        Dso dso = benchDso();
        console::Capture cap;
        ASSERT_EQ(dso.record.readRawDataFile(dir.file("w.lsf")), 1);
        EXPECT_EQ(cap.out(), "Plotting waveform...\n");
        EXPECT_EQ(dso.record.dataType, "lsf");
        EXPECT_EQ(dso.record.dataMode, "Fast");
        EXPECT_EQ(dso.record.points_num, 4);
        EXPECT_EQ(dso.record.steps_per_vdiv, c.steps);
        EXPECT_EQ(dso.record.ch_list, std::vector<std::string>{"CH1"});
        EXPECT_EQ(dso.record.vdiv[0], 0.2);
        EXPECT_EQ(dso.record.vpos[0], -0.4);
        const int p = c.position;
        ASSERT_EQ(dso.record.iWave[0].size(), 4u);
        EXPECT_EQ(dso.record.iWave[0][0], -p);
        EXPECT_EQ(dso.record.iWave[0][1], -32768 - p);  // leaves the 16-bit range
        EXPECT_EQ(dso.record.iWave[0][2], 32767 - p);
        EXPECT_EQ(dso.record.iWave[0][3], 100 - p);

        // The stored header has the form of a CSV header. "Mode,Fast", which an LSF file lacks,
        // goes in at index 24, the data-bit entry says 8 whatever the file said, and the entry
        // after the closing label is dropped.
        std::vector<std::string> expected(entries.begin(), entries.begin() + 24);
        expected.push_back("Mode,Fast");
        if (hasDataBit(c.version)) expected.push_back("Data Bit,8");
        expected.push_back("Waveform Data");
        EXPECT_EQ(dso.record.info[0], expected);
    }
}

TEST(LsfReader, ALoadedLsfSavesAsCsvThatReadsBackWithEightBits) {
    TempDir dir;
    writeAll(dir.file("w.lsf"), lsfBytes(lsfEntries("3.0A", 10), le16({1, 2, 3})));
    Dso dso = benchDso();
    console::Capture quiet;
    ASSERT_EQ(dso.record.readRawDataFile(dir.file("w.lsf")), 1);
    dso.record.writeCsvFile(dir.file("w.csv"));
    Dso back = benchDso();
    ASSERT_EQ(back.record.readRawDataFile(dir.file("w.csv")), 1);
    // The 10-bit file loads with 100 steps per division, but its stored header says 8 bits. That
    // header is what the save writes, so the second load gives 25, with the codes unchanged.
    EXPECT_EQ(back.record.steps_per_vdiv, 25);
    EXPECT_EQ(back.record.info[0], dso.record.info[0]);
    EXPECT_EQ(back.record.iWave[0][2], dso.record.iWave[0][2]);
}

TEST(LsfReader, MessagesAndRejections) {
    const auto e = lsfEntries("3.0A", 8);
    auto withEntry = [&](size_t index, const std::string& text) {
        auto copy = e;
        copy[index] = text;
        return copy;
    };
    // The third argument of lsfBytes replaces the block header: "#", one digit for the size of the
    // length field, then the length in bytes. "#40006" promises 6 bytes, but two samples give only
    // 4; "#9123" promises nine digits and has three. "#0" has no length field and is accepted,
    // with no samples here.
    struct Case {
        const char* name;
        std::string content;
        int result;
        const char* out;      // console, when the file is rejected with a status
        const char* message;  // error text, when it is rejected with an error
    } cases[] = {
        {"unknown version", lsfBytes(withEntry(0, "Format,1.0"), le16({1})), -1, "Format error 1!\n", nullptr},
        {"no block marker", lsfBytes(e, le16({1}), "40032"), -1, "Format error 2!\n", nullptr},
        {"nothing after the header line", lsfBytes(e, "", ""), -1, "Format error 2!\n", nullptr},
        {"data width 16", lsfBytes(withEntry(24, "Data Bit,16"), le16({1})), -1,
         "Plotting waveform...\nFormat error!\n", nullptr},
        {"zero-length block", lsfBytes(e, "", "#0"), 1, "Plotting waveform...\n", nullptr},
        {"odd sample data", lsfBytes(e, le16({1}) + "x"), 0, nullptr, "sample data: odd length (3 bytes)"},
        {"no digit after #", lsfBytes(e, le16({1}), "#x"), 0, nullptr, "block header: a digit must follow"},
        {"length field cut short", lsfBytes(e, "", "#9123"), 0, nullptr, "the file ends inside the length field"},
        {"samples cut short", lsfBytes(e, le16({1, 2}), "#40006"), 0, nullptr,
         "sample data: the file ends after 4 of the 0006 bytes its block header gives"},
        {"too few entries", lsfBytes(std::vector<std::string>(e.begin(), e.begin() + 20), le16({1})), 0, nullptr,
         "header line: 21 entries, at least 26 expected"},
        {"invalid UTF-8", lsfBytes(withEntry(9, "Label,\xFF"), le16({1})), 0, nullptr, "header line: not valid UTF-8"},
        {"scale not a number", lsfBytes(withEntry(12, "Vertical Scale,x"), le16({1})), 0, nullptr,
         "header entry 12: \"x\" is not a number"},
        {"zero scale", lsfBytes(withEntry(12, "Vertical Scale,0"), le16({1})), 0, nullptr, "header entry 12"},
        {"position code beyond 32 bits", lsfBytes(withEntry(13, "Vertical Position,1e300"), le16({1})), 0, nullptr,
         "header entry 13: the position code is out of range"},
    };
    TempDir dir;
    const std::string path = dir.file("w.lsf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, c.content);
        Dso dso = benchDso();
        console::Capture cap;
        // A case sets either message or out. With a message the load must throw, with the path in
        // front; otherwise the returned status and the exact console text are checked, which also
        // covers the accepted zero-length block.
        if (c.message) {
            EXPECT_TRUE(throwsStartingWith<std::runtime_error>([&] { dso.record.readRawDataFile(path); }, path + ": ", {c.message}));
        } else {
            EXPECT_EQ(dso.record.readRawDataFile(path), c.result);
            EXPECT_EQ(cap.out(), c.out);
        }
    }
}

TEST(CsvReader, BigFilesAreCountedPieceByPieceWithoutSplittingCrLf) {
    // The data is counted in 16 MiB pieces; a 5-byte first line puts a CR LF
    // pair across the first piece boundary.
    const size_t lines = (size_t(16) << 20) / 4 + 100;
    // With 5 bytes in the first line, line i has its CR at byte 4i + 3 of the data and its LF at
    // 4i + 4. Byte 16777215, the last of the first piece, is then a CR, and its LF opens the next
    // piece.
    std::string text = csvText(headerList("2.0E", "CH1"), {}) + "12,\r\n";
    text.reserve(text.size() + 4 * lines);
    for (size_t i = 1; i < lines; ++i) text += "1,\r\n";
    TempDir dir;
    writeAll(dir.file("big.csv"), text);
    Dso dso = benchDso();
    console::Capture quiet;
    ASSERT_EQ(dso.record.readRawDataFile(dir.file("big.csv")), 1);
    // Counting the divided CR LF as two line ends would give one line too many here.
    EXPECT_EQ(dso.record.points_num, static_cast<long long>(lines));
    EXPECT_EQ(dso.record.iWave[0][0], 12);
    EXPECT_EQ(dso.record.iWave[0][lines - 1], 1);
}

TEST(CsvReader, EveryFieldFormGivesTheSameSamplesOnEveryPath) {
    // Lines in the writer's own layout take a quick path, others the general
    // one; both must give what a plain conversion of each field gives.
    std::mt19937 rng(11);
    // Gives a number from 0 to n - 1. With the fixed seed above, every run builds the same files,
    // so a failure can be repeated.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Writes a code in one of the forms the reader accepts: with blanks around it, with a plus
    // sign, with leading zeros (-42 as "-00042") or plain. The parameter is long long so that the
    // absolute value of -2147483648 can be represented.
    auto codeText = [&](long long v) {
        switch (pick(5)) {
            case 0: return " " + std::to_string(v) + "\t";
            case 1: return v >= 0 ? "+" + std::to_string(v) : std::to_string(v);
            case 2: return std::string(v < 0 ? "-" : "") + "000" + std::to_string(std::llabs(v));
            default: return std::to_string(v);
        }
    };
    auto codeValue = [&]() -> long long {
        switch (pick(4)) {
            case 0: return static_cast<int>(rng()) ;  // up to ten digits
            // The two ends of the 32-bit range, where one more digit or a wrong sign would
            // overflow.
            case 1: return pick(2) ? 2147483647LL : -2147483648LL;
            default: return pick(20001) - 10000;
        }
    };
    // Draws a multiple of 0.001 from -100 to 100 and prints it in one of seven ways: with an
    // exponent, blanks, a plus sign, no decimals or up to 17 digits. The expected code is later
    // computed from the printed text, since some forms round the number.
    auto valueText = [&]() {
        const char* forms[] = {"%.3f", "%.1E", " %.4f ", "%+.2f", "%.12f", "%.0f", "%.17g"};
        double x = (static_cast<double>(rng() % 200001) - 100000.0) / 1000.0;
        return console::format(forms[pick(7)], x);
    };
    // Makes from 0 to 39 nines followed by "e-9". With no nines the text is not a number at all,
    // yet the file must load, so the time field may only be skipped and not converted.
    auto timeText = [&]() { return std::string(static_cast<size_t>(pick(40)), '9') + "e-9"; };
    const std::string endings[] = {"\r\n", "\n", "\r"};

    for (int channels : {1, 2}) {
        for (bool detail : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + (detail ? " Detail" : " Fast"));
            Scale oneVolt;
            oneVolt.vdiv = "1.0";
            auto h = headerList("2.0E", "CH1", 8, oneVolt, detail ? "Detail" : "Fast");
            if (channels == 2) h = csvHeaderLines({h, headerList("2.0E", "CH2", 8, oneVolt, detail ? "Detail" : "Fast")});
            std::string text = csvText(h, {});
            std::vector<std::vector<long long>> expected(static_cast<size_t>(channels));
            for (int line = 0; line < 3000; ++line) {
                // About three lines in four keep the writer's layout, so a file changes between
                // the two paths many times. In a Detail file this choice affects only the line
                // end.
                const bool writerLayout = pick(4) != 0;
                for (int c = 0; c < channels; ++c) {
                    if (detail) {
                        std::string v = valueText();
                        {
                            // Truncated toward zero; a whole code missed only by rounding error counts whole.
                            const double q = std::strtod(v.c_str(), nullptr) / 0.04;
                            // The printed values are multiples of 0.001, so a true quotient is
                            // either whole or at least 0.025 away from a whole number. The
                            // tolerance, at most about 2.5e-6 for these values, can therefore
                            // catch only rounding error.
                            const double whole = std::nearbyint(q);
                            expected[c].push_back(static_cast<long long>(
                                std::fabs(q - whole) <= 1e-9 * std::max(1.0, std::fabs(whole)) ? whole : std::trunc(q)));
                        }
                        // Time first, then the value, which puts the value of channel c in field
                        // 2c + 1.
                        text += timeText() + "," + v + ",";
                    } else {
                        long long v = codeValue();
                        expected[c].push_back(v);
                        // One channel has a single comma after the code. With two, a blank field
                        // follows each code, so the codes stand in fields 0 and 2.
                        text += (writerLayout ? std::to_string(v) : codeText(v)) + (channels == 1 ? "," : ", ,");
                    }
                }
                // The general lines also vary their line ends. A lone CR cannot merge with what
                // follows, because no line begins with LF.
                text += writerLayout ? "\r\n" : endings[pick(3)];
            }
            TempDir dir;
            writeAll(dir.file("forms.csv"), text);
            Dso dso = benchDso();
            console::Capture quiet;
            ASSERT_EQ(dso.record.readRawDataFile(dir.file("forms.csv")), channels);
            for (int c = 0; c < channels; ++c) {
                // A line end that was missed or counted twice shows up here as a wrong length,
                // before the samples are compared one by one.
                ASSERT_EQ(dso.record.iWave[c].size(), expected[c].size());
                for (size_t i = 0; i < expected[c].size(); ++i)
                    ASSERT_EQ(dso.record.iWave[c][i], expected[c][i]) << "channel " << c << " line " << i;
            }
        }
    }
}

TEST(CsvReader, BigFilesReportTheFirstBadLineWhereverTheyAreSplit) {
    // Big data is parsed in several parts at once; the error must still name
    // the first bad line of the file.
    const size_t lines = 600000;  // about 2.4 MB of "123,\r\n"
    struct Case {
        std::vector<size_t> bad;  // data lines made bad
        // The smallest index in bad. The cases put the only bad line at the very end, or pair an
        // early one with a later one that a different part may reach first.
        size_t reported;
    } cases[] = {{{lines - 1}, lines - 1}, {{lines / 2, lines - 10}, lines / 2}, {{5, lines / 3 * 2}, 5}};
    const auto header = csvText(headerList("2.0E", "CH1"), {});
    for (const auto& c : cases) {
        std::string text = header;
        for (size_t i = 0; i < lines; ++i)
            text += std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end() ? "x,\r\n" : "123,\r\n";
        TempDir dir;
        writeAll(dir.file("big.csv"), text);
        Dso dso = benchDso();
        console::Capture quiet;
        EXPECT_TRUE(throwsContaining<std::runtime_error>([&] { dso.record.readRawDataFile(dir.file("big.csv")); },
                                                         "line " + std::to_string(26 + c.reported + 1) + ": \"x\""));
    }
}
