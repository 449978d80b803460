// korvane-cli as a user runs it: the real binary against korvane-sim and files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/console.h"
#include "driver/dso.h"
#include "support/cli_run.h"
#include "support/header_builder.h"
#include "support/sanitizer.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

// The member hides the free function of the same name, hence the :: in its body. The files land in
// "files" under the test's folder, so tests name them "files/..." on the command line.
class Cli : public CliTest {
protected:
    // The files an instrument writes to its storage, made by the simulator.
    void makeInstrumentFiles() { ASSERT_EQ(::makeInstrumentFiles(path("files"), "--points 3000"), 0); }
};

// Codes of every slot as a file load gives them.
std::vector<std::vector<int>> loadCodes(const std::string& file) {
    Dso dso(nullptr, HostFacts{true, "bench", "6.1.0"});
    console::Capture quiet;
    int n = dso.record.readRawDataFile(file);
    std::vector<std::vector<int>> codes(static_cast<size_t>(std::max(n, 0)));
    for (int s = 0; s < n; ++s)
        for (size_t i = 0; i < dso.record.iWave[s].size(); ++i) codes[s].push_back(dso.record.iWave[s][i]);
    return codes;
}

TEST_F(Cli, CapturesTwoChannelsToCsvAndPng) {
    SimProcess sim({"--points", "5000"});
    // The output names are relative while the checks below read them through path(), so the
    // command has to run inside the test's folder.
    CliRun r = cli("capture " + sim.resource() + " --channels 1,3 --csv cap.csv --png cap.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("VX2204A connected to " + sim.resource() + " successfully!"), std::string::npos);
    EXPECT_NE(r.out.find("Waiting CH3 data... "), std::string::npos);
    EXPECT_NE(r.out.find("100 % Saved\r"), std::string::npos);
    EXPECT_NE(r.out.find("Saved image to cap.png."), std::string::npos);
    auto codes = loadCodes(path("cap.csv"));
    // Slots follow the channels asked for: CH1 and CH3 fill two, and the channels left out take
    // none.
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].size(), 5000u);
    EXPECT_NE(codes[0], codes[1]);  // two different signals
    // No --size was given, so this holds the default picture size in place.
    EXPECT_EQ(QImage(QString::fromStdString(path("cap.png"))).size(), QSize(800, 400));
}

TEST_F(Cli, SavesTheScreenAsAn800By480Png) {
    SimProcess sim({});
    CliRun r = cli("screen " + sim.resource() + " --png screen.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Image is ready!"), std::string::npos);
    EXPECT_EQ(QImage(QString::fromStdString(path("screen.png"))).size(), QSize(800, 480));
}

TEST_F(Cli, ConvertsInstrumentFilesToFastCsvWithTheSameCodes) {
    makeInstrumentFiles();
    // One LSF file and two detail CSV files, with one and with two channels. Each pass writes the
    // same out.csv, which is compared before the next pass replaces it.
    for (const std::string input : {"files/3.0A-CH2.lsf", "files/2.0E-Detail-CH1.csv", "files/3.0A-Detail-CH1CH2.csv"}) {
        SCOPED_TRACE(input);
        CliRun r = cli("convert " + input + " out.csv");
        ASSERT_EQ(r.status, 0) << r.err;
        auto original = loadCodes(path(input));
        // Two failed loads would both be empty and compare equal, so the original must hold
        // something first.
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(loadCodes(path("out.csv")), original);
    }
}

TEST_F(Cli, RendersAFourChannelFileAtTheAskedSize) {
    makeInstrumentFiles();
    CliRun r = cli("render files/2.0MA-Fast-CH1CH2CH3CH4.csv four.png --size 1200x700");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CH4 Units: V"), std::string::npos);
    EXPECT_EQ(QImage(QString::fromStdString(path("four.png"))).size(), QSize(1200, 700));
}

// The spectrum of the simulator's 1 kHz sine (2 V peak) and square (3 V peak)
// channels: one CSV row per bin and one line naming the peak.
TEST_F(Cli, WritesTheSpectrumOfAChannel) {
    makeInstrumentFiles();
    CliRun r = cli("spectrum files/2.0MA-Fast-CH1CH2CH3CH4.csv sine.csv --channel 1 --window flattop");
    ASSERT_EQ(r.status, 0) << r.err;
    double f = 0, level = 0;
    const auto at = r.out.find("CH1 peak: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "CH1 peak: %lf Hz, %lf dBV", &f, &level), 2) << r.out;
    // The peak line, then the resolution bandwidth on a line of its own: 3000 samples over 10 ms.
    EXPECT_EQ(r.out.substr(r.out.find('\n', at) + 1), "RBW: 100.0 Hz\n");
    const double bin = 1.0 / (4096 * 10e-3 / 3000);  // 3000 samples over 10 ms, padded to 4096
    EXPECT_NEAR(f, 1000, 1.0);  // read between bins: 0.1 %
    EXPECT_NEAR(level, 20 * std::log10(2 / std::sqrt(2.0)), 0.2);
    const std::string csv = readAll(path("sine.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "Frequency (Hz),CH1 (dBV)");
    EXPECT_EQ(lineCount(csv), 1 + 2049);

    // The second half of the square wave: its fundamental is 4/pi times its peak.
    r = cli("spectrum files/2.0MA-Fast-CH1CH2CH3CH4.csv square.csv --channel 2 --range 0:0.005 --window flattop");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("CH2 peak: "), "CH2 peak: %lf Hz, %lf dBV", &f, &level), 2) << r.out;
    EXPECT_NEAR(f, 1000, 1.0);
    EXPECT_NEAR(level, 20 * std::log10(4 / M_PI * 3 / std::sqrt(2.0)), 0.3);
    (void)bin;

    // One period of the sine: it lies in the window's DC lobe, and the line says so.
    r = cli("spectrum files/2.0MA-Fast-CH1CH2CH3CH4.csv short.csv --channel 1 --range 0:0.001");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CH1 peak: none, the range is too short to resolve components below "), std::string::npos)
        << r.out;
    EXPECT_EQ(lineCount(readAll(path("square.csv"))), 1 + 1025);  // 1500 samples padded to 2048
}

TEST_F(Cli, FailuresExitWithOneAndOneLineSayingWhat) {
    makeInstrumentFiles();
    std::ofstream(path("bad.csv")) << "no header here\r\n";
    std::ofstream(path("notes.txt")) << "text";
    // Lives to the end of the test because one of the cases connects to it.
    SimProcess unsupported({"--model", "XY1000"});
    // The cases go through input that is missing or malformed, an instrument that does not answer
    // or is refused, an output folder that does not exist, and channels or times the file does not
    // hold. Each message has to name the file, resource, channel or range at fault, not just
    // report a failure.
    struct Case {
        std::string args, mentions;
    } cases[] = {
        {"convert missing.csv out.csv", "missing.csv: file not found"},
        {"convert bad.csv out.csv", "bad.csv"},
        {"render notes.txt out.png", "notes.txt"},
        {"capture TCPIP0::127.0.0.1::1::SOCKET", "TCPIP0::127.0.0.1::1::SOCKET"},
        {"capture " + unsupported.resource(), "not supported"},
        {"convert files/3.0A-Fast-CH1.csv /nonexistent-folder/out.csv", "/nonexistent-folder/out.csv"},
        {"measure files/3.0A-Fast-CH1CH2.csv --channels 3", "holds no CH3"},
        {"measure files/3.0A-Fast-CH1.csv --range 5:6 --json", "no samples between 5 s and 6 s"},
        {"spectrum files/3.0A-Fast-CH1.csv s.csv --channel 3", "no CH3"},
        {"spectrum files/3.0A-Fast-CH1.csv s.csv --range 1:2", "no samples between 1 and 2 s"},
        {"spectrum missing.csv s.csv", "missing.csv: file not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(failedWithOneLine(cli(c.args), c.mentions));
    }
}

// Ctrl-C during a paced capture: the same stop as the window's, exit status 1,
// one line saying so, and no output file.
TEST_F(Cli, InterruptDuringACaptureStopsItAndWritesNothing) {
    SimProcess sim({"--rate", "1000000", "--points", "5000000"});  // a 10 MB block: 10 s
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    // All strings are made before the fork, so the child only passes on finished pointers. It
    // keeps the working folder of the test, which is why the outputs are given through path() and
    // not as bare names.
    const std::string program = buildPath("tools/cli/korvane-cli"), resource = sim.resource();
    const std::string csv = path("cap.csv"), png = path("cap.png");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::freopen(out.c_str(), "w", stdout);
        ::freopen(err.c_str(), "w", stderr);
        ::execl(program.c_str(), program.c_str(), "capture", resource.c_str(), "--csv", csv.c_str(), "--png",
                png.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Interrupt once the block is on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reaching the deadline ends the wait without failing here; the signal is sent either way and
    // the checks below decide.
    while (readAll(out).find("Data transferring...") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // SIGINT's default action would end the program by signal, which WIFEXITED tells apart from a
    // handled stop that returns a status.
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // The whole block takes about 10 s at this rate, so under 5 s means the transfer was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));  // not the whole block
    const std::string text = readAll(err);
    EXPECT_EQ(lineCount(text), 1) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    EXPECT_NE(readAll(out).find("Capture stopped!\n"), std::string::npos);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(csv)));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(png)));
    // Comparing the whole listing also catches a leftover under some other visible name, not just
    // the two outputs asked for.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"stderr.txt", "stdout.txt"}));
}

// Under an address-space limit that leaves room for the program but not for
// four channels of 20 M samples, the capture is refused at the first block,
// before it holds any samples: one line with both figures, nothing written.
TEST_F(Cli, ACaptureBeyondTheMemoryLimitIsRefusedInOneLineBeforeItAllocates) {
#if defined(KORVANE_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limit on address space";
#endif
    SimProcess sim({"--points", "20000000"});
    const CliRun r = cli("capture " + sim.resource() + " --channels 1,2,3,4 --h5 cap.h5 --csv cap.csv", "ulimit -v 200000;");
    EXPECT_TRUE(failedWithOneLine(r, "Not enough memory for the capture: it needs 161 MB, the machine can give "));
    EXPECT_NE(r.err.find(" MB (address-space limit)\n"), std::string::npos) << r.err;
    // Refused at the first channel: the others were never asked for.
    EXPECT_NE(r.out.find("Waiting CH1 data... "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Waiting CH2 data... "), std::string::npos) << r.out;
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"stderr.txt", "stdout.txt"}));
}

TEST_F(Cli, AwkwardFilesAndTargetsFailWithOneLineAndLeaveEverythingAsItWas) {
    makeInstrumentFiles();
    ASSERT_EQ(::mkfifo(path("pipe.csv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
    std::ofstream(path("old.csv"), std::ios::binary) << "older csv";
    std::ofstream(path("old.png"), std::ios::binary) << "older png";
    // Past the file-size limit the write fails; the signal's default action would end the program.
    std::signal(SIGXFSZ, SIG_DFL);
    const std::string limit = "ulimit -f 8 &&";  // 4 kB in the shell's 512-byte blocks
    // `shell` is put in front of the command: nothing, a time limit or a file-size limit.
    struct Case {
        std::string args, shell, mentions;
    } cases[] = {
        // A FIFO as input would block the reader for ever (timeout stops a regression).
        {"convert pipe.csv out.csv", "timeout 20", "pipe.csv: not a regular file"},
        {"convert files/3.0A-Fast-CH1.csv pipe.csv", "", "pipe.csv: not a regular file"},
        {"render files/3.0A-Fast-CH1.csv pipe.png", "", "pipe.png: not a regular file"},
        {"convert files/3.0A-Fast-CH1.csv old.csv", limit, "old.csv: File too large"},
        {"render files/2.0MA-Fast-CH1CH2CH3CH4.csv old.png", limit, "old.png: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(failedWithOneLine(cli(c.args, c.shell), c.mentions));  // ours only, no encoder's line
    }
    // Signals set to ignore or to default stay so across fork and exec. With SIGXFSZ ignored here,
    // the commands above would have started with it ignored as well, and the test would say
    // nothing about how the CLI deals with it.
    std::signal(SIGXFSZ, SIG_IGN);
    // A target opened and truncated before the write failed would have lost this text.
    EXPECT_EQ(readAll(path("old.csv")), "older csv");
    EXPECT_EQ(readAll(path("old.png")), "older png");
    // Writing a temporary file and renaming it over the target would turn the FIFO into a regular
    // file, so its type is checked as well as the message.
    struct stat st {};
    EXPECT_TRUE(::stat(path("pipe.csv").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(::stat(path("pipe.png").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // Hidden brings in dot files and System brings in FIFOs, which QDir leaves out of a plain
    // Files listing.
    for (const auto& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System))
        EXPECT_FALSE(name.endsWith(".tmp")) << name.toStdString();
}

TEST_F(Cli, ListSkipsAPortConfigEntryWithoutAPortAndNamesIt) {
    // The first entry lacks the ":" and port. It is reported on stderr and passed over with the
    // status still 0, while the second becomes a resource with port 3000.
    std::ofstream(path("port.config"), std::ios::binary) << "[SOCKET]\n192.168.1.50\n192.168.1.51:3000\n";
    CliRun r = cli("list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("TCPIP0::192.168.1.51::3000::SOCKET\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\"192.168.1.50\" has no \":\""), std::string::npos) << r.err;
}

TEST_F(Cli, UsageErrorsExitWithTwoAndTheUsage) {
    // These cover a missing or unknown command, missing operands, unknown options and values that
    // are malformed or out of range. The files named are not created by this test, so status 2
    // instead of 1 shows that the arguments are judged before any file is opened.
    for (const std::string args : {"", "frob", "capture", "capture X --channels 5", "render a.csv b.png --size big",
                                   "screen X", "convert onlyone.csv", "capture X --bogus 1", "measure",
                                   "measure a.csv --range 5", "measure a.csv --range 2:1",
                                   "spectrum a.csv", "spectrum a.csv b.csv --window hamming", "spectrum a.csv b.csv --size 8",
                                   "spectrum a.csv b.csv --range 2:1", "spectrum a.csv b.csv --range x"}) {
        SCOPED_TRACE(args);
        CliRun r = cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // Help that was asked for is no error: status 0, and the text goes to stdout instead of
    // stderr.
    CliRun help = cli("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("korvane-cli render"), std::string::npos);
    EXPECT_EQ(cli("--version").out, "korvane-cli 1.03\n");
}

// A one-channel LSF file of 8-bit codes (position code 128), 1 V per division,
// 1 ns per sample, centred on time 0.
void writeLsf(const std::string& file, const std::vector<std::int16_t>& codes) {
    HeaderSpec spec;
    spec.format = "3.0A";
    spec.vdiv = "1.000E+00", spec.vpos = "0.000E+00", spec.hpos = "0.000E+00", spec.dt = "1.000E-09";
    spec.dataBits = 8;
    std::ofstream out(file, std::ios::binary);
    // The data block starts with "#", the number of digits in the length, then the length in
    // bytes: 20,000,000 codes give 40000000, eight digits, so "#840000000".
    const std::string length = std::to_string(codes.size() * 2);
    out << headerReply(headerEntries(spec)) << '#' << length.size() << length;
    out.write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size() * 2));
}

// Left edges of the runs of columns where the trace's yellow reaches the top fifth of the
// picture (also where a stroke is blended with the white, as at the plot's edges).
std::vector<int> peaksAtTheTop(const QImage& im) {
    // A picture that failed to load has width 0 and yields no peaks, so an empty result means
    // something only once the render is known to have succeeded.
    std::vector<int> peaks;
    bool inRun = false;
    for (int x = 0; x < im.width(); ++x) {
        bool hit = false;
        for (int y = 0; y < im.height() / 5 && !hit; ++y) {
            const QColor p = im.pixelColor(x, y);
            // Yellow is red and green both more than 40 above blue. White has all three equal and
            // fails; a half blend such as (255, 255, 128) still passes, as 168 is below 255.
            hit = p.blue() + 40 < p.red() && p.blue() + 40 < p.green();
        }
        // Only the first column of a run is recorded, so a stroke several columns wide counts
        // once.
        if (hit && !inRun) peaks.push_back(x);
        inRun = hit;
    }
    return peaks;
}

TEST_F(Cli, RenderRangeReachesEverySpikeOfATwentyMillionSampleRecord) {
    // One-sample spikes at odd positions, all dropped by the every-second-sample Home view.
    const std::size_t n = 20000000;
    // The first and last entries sit at the record's very ends, where a range or a column is most
    // easily cut one sample short.
    const std::size_t spikes[] = {1, 4000001, 9999999, 15000001, n - 1};
    std::vector<std::int16_t> codes(n, 128);
    for (std::size_t i : spikes) codes[i] = 228;  // +4 divisions: the top of the plot
    writeLsf(path("spikes.lsf"), codes);
    // 20,000,000 samples of 1 ns span 20 ms centred on 0, so sample 0 is at -0.01 s and sample
    // 4000001 at -0.005999999 s.
    auto time = [&](std::size_t i) { return -0.01 + static_cast<double>(i) * 1e-9; };
    // Each call overwrites out.png, so the peaks are taken from it before returning.
    auto render = [&](const std::string& range) {
        CliRun r = cli("render spikes.lsf out.png" + range);
        EXPECT_EQ(r.status, 0) << r.err;
        return peaksAtTheTop(QImage(QString::fromStdString(path("out.png"))));
    };
    EXPECT_TRUE(render("").empty());
    // Nearly the whole record, zoomed by half a sample: every spike in a column of its own.
    EXPECT_EQ(render(" --range -0.01:0.0099999995").size(), 5u);
    for (std::size_t i : spikes) {
        SCOPED_TRACE(i);
        // Ten decimals resolve 0.1 ns, finer than the 1 ns sample step; the six of a plain %f
        // would round to 1 us and miss the spike. For the first and last spikes the 100 ns window
        // reaches past the record, which has to be accepted.
        EXPECT_EQ(render(console::format(" --range %.10f:%.10f", time(i) - 50e-9, time(i) + 50e-9)).size(), 1u);
    }
}

TEST_F(Cli, RenderRangeMustBeTwoTimesInOrder) {
    // "0:nan" is there because NaN fails every ordered comparison, so a check that merely rejects
    // end <= start would let it through.
    for (const std::string range : {"1", "a:b", "0.2:0.1", "0:0", "0:nan", ":1"}) {
        SCOPED_TRACE(range);
        CliRun r = cli("render in.csv out.png --range " + range);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("korvane-cli: --range", 0), 0u) << r.err;
    }
}

// The figures of the simulator's four signals (10 cycles of a sine and a square,
// 5 of a ramp, noise over 10 ms) as JSON on stdout, nothing else there.
TEST_F(Cli, MeasuresAFileAsJsonAndAsATable) {
    makeInstrumentFiles();
    CliRun r = cli("measure files/2.0MA-Fast-CH1CH2CH3CH4.csv --json --channels 1,2,4 --range -0.0042:0.0048");
    ASSERT_EQ(r.status, 0) << r.err;
    QJsonParseError error;
    const QJsonObject all = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out;
    // QJsonObject gives its keys sorted, and CH3 is absent because it was not asked for.
    EXPECT_EQ(all.keys(), (QStringList{"CH1", "CH2", "CH4"}));
    for (const QString ch : {"CH1", "CH2"}) {
        const QJsonObject m = all[ch].toObject();
        EXPECT_EQ(m.keys().size(), 13);
        EXPECT_NEAR(m["frequency"].toDouble(), 1000, 5) << ch.toStdString();
        EXPECT_NEAR(m["period"].toDouble(), 1e-3, 5e-6);
        EXPECT_NEAR(m["duty"].toDouble(), 0.5, 0.02);
        // The range runs from -4.2 ms to 4.8 ms, so the edges at -4, -3, ... 4 ms fall inside:
        // nine.
        EXPECT_EQ(m["edges"].toInt(), 9);  // whole rising edges from -4 ms to 4 ms
    }
    EXPECT_EQ(r.err, "");
    const QJsonObject noise = all["CH4"].toObject();
    // A figure that cannot be determined is null, not 0, so a reader can tell it from a measured
    // zero; the mean exists for noise too.
    for (const char* key : {"frequency", "period", "width", "duty", "rise", "fall"}) EXPECT_TRUE(noise[key].isNull()) << key;
    EXPECT_TRUE(noise["mean"].isDouble());
    // The default of -1 makes a missing key fail, where plain toInt() would give 0 and pass.
    EXPECT_EQ(noise["edges"].toInt(-1), 0);

    CliRun table = cli("measure files/3.0A-Fast-CH1CH2CH3CH4.csv");
    ASSERT_EQ(table.status, 0) << table.err;
    // This progress text belongs to the table form; on stdout with --json it would have broken the
    // parse above.
    EXPECT_NE(table.out.find("Reading file..."), std::string::npos);
    EXPECT_NE(table.out.find("Frequency"), std::string::npos);
    EXPECT_NE(table.out.find("1.000 kHz"), std::string::npos);
    EXPECT_NE(table.out.find("--"), std::string::npos);
}

}  // namespace

// capture --count: a series saved to a folder, one complete file per record.
namespace {
// Hidden files are listed because temporary files start with a dot, so leftovers show up in the
// counts. Sequence numbers are padded with zeros, so sorting by name puts the records in capture
// order.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const QString& n : QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden))
        names.push_back(n.toStdString());
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST_F(Cli, CaptureCountSavesEveryRecordWithItsSequence) {
    SimProcess sim({"--points", "2000"});
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("rec"))));
    CliRun r = cli("capture " + sim.resource() + " --channels 1,2 --count 3 --format csv --out rec");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto names = filesIn(path("rec"));
    ASSERT_EQ(names.size(), 3u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Six digits with zeros in front; building it this way holds up to record 9.
        const std::string seq = "DS00000" + std::to_string(i + 1) + "_";
        EXPECT_EQ(names[i].rfind(seq, 0), 0u) << names[i];
        // The time stamp differs from run to run but its width does not, so the length is compared
        // with that of a sample name.
        EXPECT_EQ(names[i].size(), std::string("DS000001_20261215T101530.123Z.csv").size()) << names[i];
        EXPECT_NE(r.out.find("saved " + names[i] + " (" + std::to_string(i + 1) + " of 3)"), std::string::npos);
        const auto codes = loadCodes(path("rec/" + names[i]));
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_EQ(codes[0].size(), 2000u);
    }
}

TEST_F(Cli, CaptureCountRecordsHdf5FilesThatSayWhenAndWhat) {
    SimProcess sim({"--points", "2000"});
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("rec"))));
    CliRun r = cli("capture " + sim.resource() + " --channels 1,2 --count 2 --out rec");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto names = filesIn(path("rec"));
    ASSERT_EQ(names.size(), 2u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // No --format was given, so this also fixes HDF5 as the default for a series.
        EXPECT_EQ(names[i].substr(names[i].size() - 3), ".h5");
        const auto codes = loadCodes(path("rec/" + names[i]));
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_EQ(codes[1].size(), 2000u);
        // The stamp is in the file's root attributes, as h5py sees them.
        const std::string py = "/usr/bin/python3 -c \"import h5py,sys; f=h5py.File(sys.argv[1]); "
                               "print(f.attrs['sequence'], f.attrs['captured'])\" '" + path("rec/" + names[i]) +
                               "' >'" + path("attrs.txt") + "' 2>&1";
        // Without h5py the attributes cannot be read from outside, so only this part is passed
        // over; the checks on names and codes have already run.
        if (std::system("/usr/bin/python3 -c 'import h5py' 2>/dev/null") != 0) continue;
        ASSERT_EQ(std::system(py.c_str()), 0) << readAll(path("attrs.txt"));
        const std::string attrs = readAll(path("attrs.txt"));
        // "DS000001_" takes nine characters, so the eight digits of the date start at index 9.
        const std::string t = names[i].substr(9, 8);  // 20261215
        const std::string expected =
            std::to_string(i + 1) + " " + t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T";
        // Only the start is compared: the sequence number, a space, the date with dashes and the
        // "T". The time of day after it is left open.
        EXPECT_EQ(attrs.rfind(expected, 0), 0u) << attrs;
    }
}

TEST_F(Cli, CaptureCountStopsOnAWriteFailureWithoutAPartialFile) {
    SimProcess sim({"--points", "200000"});
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("rec"))));
    // A file-size limit below one record's CSV (about 1.2 MB) stands in for a
    // full disk. The limit's signal is ignored, so the write fails with EFBIG.
    const CliRun r = cli("capture " + sim.resource() + " --count 5 --format csv --out rec", "trap '' XFSZ; ulimit -f 500;");
    // 500 blocks of 512 bytes are 256,000 bytes, so the first record already fails to fit.
    EXPECT_EQ(r.status, 1);
    const std::string& errText = r.err;
    EXPECT_NE(errText.find("Failed to save"), std::string::npos) << errText;
    EXPECT_NE(errText.find("DS000001_"), std::string::npos) << errText;
    // One line for five requested records shows that the series ended at the first failure instead
    // of trying the rest.
    EXPECT_EQ(lineCount(errText), 1) << errText;
    // No partial file under the final name, no temporary file left behind.
    EXPECT_TRUE(filesIn(path("rec")).empty());
}

TEST_F(Cli, CtrlCEndsACaptureSeriesAfterTheCurrentRecord) {
    SimProcess sim({"--points", "2000"});
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("rec"))));
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    // The shell waits up to 200 * 0.05 s = 10 s for the second record before it interrupts. `wait`
    // comes last so that the CLI's own status becomes the one system() returns. A shell without
    // job control starts background commands with SIGINT ignored, so the CLI has to install its
    // handler even then.
    const std::string cmd = "cd '" + dir.path().toStdString() + "' && ('" + buildPath("tools/cli/korvane-cli") +
                            "' capture " + sim.resource() + " --count 1000 --interval 0.05 --format csv --out rec >'" +
                            out + "' 2>'" + err + "' & pid=$!; " +
                            "for i in $(seq 200); do grep -q 'saved DS000002' '" + out +
                            "' 2>/dev/null && break; sleep 0.05; done; kill -INT $pid; wait $pid)";
    int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readAll(err).find("stopped: "), std::string::npos) << readAll(err);
    const auto names = filesIn(path("rec"));
    // The signal waits for the second save, so at least two files must exist; fewer than 1000
    // shows that the series ended early.
    ASSERT_GE(names.size(), 2u);
    ASSERT_LT(names.size(), 1000u);
    for (const auto& n : names) {
        EXPECT_NE(n[0], '.') << "temporary file left: " << n;
        // Every file present must be whole: the record under way at the interrupt is either
        // finished or not there at all.
        EXPECT_EQ(loadCodes(path("rec/" + n))[0].size(), 2000u) << n;
    }
}
