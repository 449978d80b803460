// korvane-cli against what a hostile file, a misbehaving instrument, an
// impatient user or a full disk does: impossible header values, extreme ones,
// a channel that never becomes ready, a stop between the outputs of one
// command, signals during a conversion, and a full disk under an HDF5 save.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/console.h"
#include "driver/dso.h"
#include "files/hdf5file.h"
#include "files/session.h"
#include "support/cli_run.h"
#include "support/pattern.h"
#include "support/sanitizer.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

// `text` with the value of its first "<entry>,<value>" replaced; the value
// ends at `end` (",\r\n" in a CSV line, ";" in an LSF header).
std::string withValue(std::string text, const std::string& entry, const std::string& value, const std::string& end) {
    // The comma keeps a longer entry that merely starts with the same words from matching. A text
    // without the entry comes back unchanged.
    const auto at = text.find(entry + ",");
    if (at == std::string::npos) return text;
    // For "Sampling Period", 15 characters long, the value starts 16 characters after the match.
    // Only the first value is replaced, so the callers use files with a single channel.
    const auto from = at + entry.size() + 1;
    return text.replace(from, text.find(end, from) - from, value);
}

Record loaded(const std::string& file) {
    Dso dso(nullptr, HostFacts{true, "bench", "6.1.0"});
    console::Capture quiet;
    EXPECT_GT(dso.record.readRawDataFile(file), 0) << file;
    return std::move(dso.record);
}

// A long four-channel Fast CSV: the header of the instrument's file and its
// data lines repeated to `lines` of them.
void writeLongCsv(const std::string& from, const std::string& to, std::size_t lines) {
    const std::string text = readAll(from);
    std::size_t at = 0;
    // The header is 27 lines; afterwards `at` stands on the first character of the data.
    for (int line = 0; line < 27; ++line) at = text.find("\r\n", at) + 2;
    // Adds a line end if the file lacks one, or the last line of one copy would run into the first
    // line of the next.
    const std::string header = text.substr(0, at), data = text.substr(at) + (text.back() == '\n' ? "" : "\r\n");
    const std::size_t perCopy = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    std::ofstream out(to, std::ios::binary);
    out << header;
    std::size_t written = 0;
    // Writes whole copies while they fit, and the loop below collects the remainder. With 4 lines
    // per copy and 10 wanted, two copies give 8 and the remainder is 2.
    for (; written + perCopy <= lines; written += perCopy) out << data;
    std::string rest = data.substr(0, 0);
    for (std::size_t i = 0, pos = 0; written + i < lines; ++i) pos = data.find('\n', pos) + 1, rest = data.substr(0, pos);
    out << rest.substr(0, rest.size() - 2);  // no line end after the last data line
}

class HostileCli : public CliTest {
protected:
    // The inputs go to a subfolder, and files() does not descend into subfolders. A listing of the
    // top folder therefore shows only what a test or a command put there.
    void SetUp() override { ASSERT_EQ(::makeInstrumentFiles(path("files"), "--points 3000"), 0); }

    // Files in this test's folder other than the ones the shell runs leave.
    QStringList files(const QString& sub = ".") const {
        // Hidden names are included because the temporary files of a save start with a dot. The
        // names come back sorted, so the expected lists must be in that order.
        QStringList names = QDir(QDir(dir.path()).filePath(sub)).entryList(QDir::Files | QDir::Hidden);
        names.removeAll("stdout.txt");
        names.removeAll("stderr.txt");
        return names;
    }
    // korvane-cli with its own output files, so that runs can overlap.
    CliRun cliTo(const std::string& tag, const std::string& args, const std::string& env = "") {
        // The tag must be unique among runs that overlap, as it names the files that take their
        // output.
        const std::string out = path(tag + ".out"), err = path(tag + ".err");
        // `env` is pasted in front of the program inside the shell command, so it can hold a
        // variable assignment or whole shell statements ending in a semicolon.
        const std::string cmd = "cd '" + dir.path().toStdString() + "' && " + env + " '" +
                                buildPath("tools/cli/korvane-cli") + "' " + args + " >'" + out + "' 2>'" + err + "'";
        const int raw = std::system(cmd.c_str());
        CliRun r;
        // -1 stands for a shell that did not exit normally; no exit status can equal it.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = readAll(out);
        r.err = readAll(err);
        // Removed at once, so that files() does not list them.
        std::remove(out.c_str());
        std::remove(err.c_str());
        return r;
    }
};

// The crafted header values of every reader, and the line each gives.
struct Crafted {
    const char* entry;
    const char* value;
    const char* message;
};
// The messages show the parsed number and not the text of the file: "-1.0E-06" is reported as
// -1e-06.
const Crafted kImpossible[] = {
    {"Sampling Period", "inf", "Sampling Period is inf: not a positive finite number"},
    {"Sampling Period", "-1.0E-06", "Sampling Period is -1e-06: not a positive finite number"},
    {"Sampling Period", "0", "Sampling Period is 0: not a positive finite number"},
    {"Vertical Scale", "nan", "Vertical Scale is nan: not a finite non-zero number"},
    {"Horizontal Position", "nan", "Horizontal Position is nan: not a finite number"},
};

TEST_F(HostileCli, ImpossibleHeaderValuesStopEveryCommandWithOneLine) {
    const std::string csv = readAll(path("files/3.0A-Fast-CH1.csv"));
    const std::string lsf = readAll(path("files/3.0A-CH1.lsf"));
    for (const Crafted& c : kImpossible) {
        writeAll(path("bad.csv"), withValue(csv, c.entry, c.value, ",\r\n"));
        writeAll(path("bad.lsf"), withValue(lsf, c.entry, c.value, ";"));
        {
            // The HDF5 writer stores what a record holds; the reader is the door.
            Record dso = loaded(path("files/3.0A-Fast-CH1.csv"));
            const double v = std::strtod(c.value, nullptr);
            const std::string e = c.entry;
            (e == "Sampling Period" ? dso.dt : e == "Vertical Scale" ? dso.vdiv : dso.hpos)[0] = v;
            hdf5file::write(path("bad.h5"), dso);
            // A session's record on show is read by the same door.
            files::Session session;
            session.shown = files::SessionRecord{std::make_shared<const Record>(std::move(dso)), {}, "", "", 0, 0};
            files::saveSession(path("bad.korvane"), session);
        }
        for (const char* input : {"bad.csv", "bad.lsf", "bad.h5", "bad.korvane"}) {
            for (const std::string command : {"convert % out.csv", "convert % out.h5", "measure %", "measure % --json",
                                              "spectrum % s.csv", "render % r.png"}) {
                std::string args = command;
                args.replace(args.find('%'), 1, input);
                SCOPED_TRACE(args + " with " + c.entry + " " + c.value);
                EXPECT_TRUE(failedWithOneLine(cli(args), c.message));
            }
        }
        EXPECT_EQ(files(), (QStringList{"bad.csv", "bad.h5", "bad.korvane", "bad.lsf"}));  // nothing written
    }
}

TEST_F(HostileCli, ExtremeSamplePeriodsGiveSoundFiguresOrOneLine) {
    const std::string csv = readAll(path("files/3.0A-Fast-CH1.csv"));
    // Tiny: frequencies of 300 digits, written whole and nothing else.
    writeAll(path("tiny.csv"), withValue(csv, "Sampling Period", "1e-300", ",\r\n"));
    CliRun r = cli("spectrum tiny.csv s.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(readAll(path("s.csv")));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Frequency (Hz),CH1 (dBV)");
    int rows = 0;
    // Demands a plain or exponent number, a comma and a level with exactly three decimals, so
    // "inf", "nan" or a number cut short does not match.
    const std::string row = R"([0-9]+(\.[0-9]+)?(e[+-][0-9]+)?,-?[0-9]+\.[0-9]{3})";
    for (; std::getline(lines, line); ++rows) ASSERT_TRUE(pattern::whole(line, row)) << rows << ": " << line;
    // Makes sure that the loop above really checked rows and did not stop right after the heading.
    EXPECT_GT(rows, 8);
    EXPECT_NE(r.out.find("CH1 peak: "), std::string::npos);
    EXPECT_TRUE(failedWithOneLine(cli("render tiny.csv r.png"), "r.png: cannot draw: the record's times"));

    // Huge: a period beyond a double is no period and no frequency, not 0 Hz.
    writeAll(path("huge.csv"), withValue(csv, "Sampling Period", "1e308", ",\r\n"));
    // The largest double is about 1.8e308, so two sample periods of 1e308 s already overflow and
    // no period of the signal can be given as a number.
    r = cli("measure huge.csv --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"frequency\": null, \"period\": null"), std::string::npos) << r.out;
    r = cli("spectrum huge.csv s.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading space matters: without it "10 Hz" would contain the text too.
    EXPECT_EQ(r.out.find(" 0 Hz"), std::string::npos) << r.out;

    // Smallest: its frequencies fit no double.
    writeAll(path("least.csv"), withValue(csv, "Sampling Period", "4.9e-324", ",\r\n"));
    // 4.9e-324 is the smallest positive double, so it passes the check for a positive finite
    // period, but its reciprocal overflows.
    EXPECT_TRUE(failedWithOneLine(cli("spectrum least.csv s2.csv"), "gives frequencies beyond the range of numbers"));
}

TEST_F(HostileCli, AnInstrumentSendingThemFailsTheCaptureAndKeepsEveryFile) {
    // Files that exist beforehand show that a failed capture neither replaces nor empties its
    // targets.
    std::ofstream(path("old.csv")) << "older csv";
    std::ofstream(path("old.png")) << "older png";
    QDir(dir.path()).mkdir("rec");
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--sampling-period", "inf"}, "capture failed: Sampling Period is inf: not a positive finite number"},
        {{"--sampling-period", "-1e-6"}, "capture failed: Sampling Period is -1e-06: not a positive finite number"},
        {{"--vertical-scale", "0"}, "capture failed: Vertical Scale is 0: not a finite non-zero number"},
        {{"--vertical-scale", "nan"}, "capture failed: Vertical Scale is nan: not a finite non-zero number"},
    };
    // Each row gets a simulator of its own, which serves a single capture and then a series, since
    // the two write their files by different options.
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        SimProcess sim(options);
        EXPECT_TRUE(failedWithOneLine(cli("capture " + sim.resource() + " --channels 1,2 --csv old.csv --png old.png"),
                                      message));
        EXPECT_TRUE(failedWithOneLine(cli("capture " + sim.resource() + " --count 2 --out rec"), message));
    }
    EXPECT_EQ(readAll(path("old.csv")), "older csv");
    EXPECT_EQ(readAll(path("old.png")), "older png");
    // Checked once after all rows, so no series may have left a file in any of them.
    EXPECT_TRUE(files("rec").isEmpty());
}

TEST_F(HostileCli, AChannelThatNeverBecomesReadyIsNamedAndTheOthersAreSaved) {
    // Each capture waits the full 25 s for the channel: the two run side by
    // side, each with an instrument of its own.
    SimProcess sim({"--never-ready", "2"}), other({"--never-ready", "2"});
    QDir(dir.path()).mkdir("rec");
    // The async policy forces a thread of its own; the default policy might defer the run until
    // get() and lose the overlap. The two runs use different tags to keep their output apart.
    auto single = std::async(std::launch::async, [&] {
        return cliTo("single", "capture " + sim.resource() + " --channels 1,2 --csv a.csv --h5 a.h5");
    });
    auto series = std::async(std::launch::async, [&] {
        return cliTo("series", "capture " + other.resource() + " --channels 1,2 --count 3 --format csv --out rec");
    });
    // Both runs are awaited before the first check, so the folder no longer changes while it is
    // examined.
    const CliRun one = single.get(), many = series.get();
    EXPECT_TRUE(failedWithOneLine(one, "CH2 never became ready; a.csv and a.h5 hold CH1 only"));
    EXPECT_EQ(loaded(path("a.csv")).ch_list, (std::vector<std::string>{"CH1"}));
    EXPECT_EQ(loaded(path("a.h5")).ch_list, (std::vector<std::string>{"CH1"}));
    // The series ends at the first capture that lacked it: the next would wait as long again.
    EXPECT_TRUE(failedWithOneLine(many, "CH2 never became ready in capture 1 of 3; its file holds CH1 only"));
    const QStringList saved = files("rec");
    // An ASSERT, because the next line opens the first name of the list.
    ASSERT_EQ(saved.size(), 1) << saved.join(" ").toStdString();
    EXPECT_EQ(loaded(path("rec/" + saved[0].toStdString())).ch_list, (std::vector<std::string>{"CH1"}));
}

TEST_F(HostileCli, AStopBetweenTheOutputsOfOneCaptureLeavesEveryOldFile) {
    SimProcess sim({"--points", "5000"});
    const std::string args = "capture " + sim.resource() + " --channels 1,2 --csv A.csv --h5 B.h5 --png C.png";
    // The seam stops as Ctrl-C would once the n-th file is complete, before any is renamed.
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        for (const char* f : {"A.csv", "B.h5", "C.png"}) writeAll(path(f), std::string("old ") + f);
        // With n = 3 all three outputs are complete and still none may have taken its final name.
        const CliRun r = cli(args, "KORVANE_CLI_STOP_AFTER_FILE=" + std::to_string(n));
        EXPECT_TRUE(failedWithOneLine(r, "capture stopped by an interrupt (Ctrl-C); nothing was written"));
        EXPECT_EQ(r.out.find("Saved "), std::string::npos) << r.out;  // no file is said to be saved
        for (const char* f : {"A.csv", "B.h5", "C.png"}) EXPECT_EQ(readAll(path(f)), std::string("old ") + f);
        EXPECT_EQ(files(), (QStringList{"A.csv", "B.h5", "C.png"}));  // no temporary file
    }
    // The same command without the variable succeeds, which shows that the stop alone caused the
    // refusals above.
    const CliRun r = cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Saved waveform to B.h5.\nSaved image to C.png.\n"), std::string::npos) << r.out;
    EXPECT_EQ(loaded(path("A.csv")).ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    EXPECT_EQ(loaded(path("B.h5")).ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    // A PNG file starts with a byte that is not a letter, followed by "PNG", hence the offset of
    // 1.
    EXPECT_EQ(readAll(path("C.png")).substr(1, 3), "PNG");
}

// A signal while a conversion, or a math channel, is written (or computed):
// exit status 1, one line, the target as it was and no temporary file.
TEST_F(HostileCli, SignalsDuringAConversionLeaveNoTemporaryFile) {
    const std::string input = path("files/long.csv");
    writeLongCsv(path("files/3.0A-Fast-CH1CH2CH3CH4.csv"), input, 2000000);
    const std::string program = buildPath("tools/cli/korvane-cli");
    struct Case {
        int signal;
        const char* output;
        int afterMs;  // after the load ends, when the save (or the evaluation) runs
        std::vector<std::string> command;  // before the output
    } cases[] = {{SIGINT, "out.csv", 0, {"convert", input}},
                 {SIGINT, "out.h5", 0, {"convert", input}},
                 {SIGTERM, "out.csv", 50, {"convert", input}},
                 {SIGTERM, "out.h5", 20, {"convert", input}},
                 {SIGINT, "out.csv", 300, {"convert", input}},
                 {SIGINT, "out.csv", 0, {"math", input, "lowpass(CH1, 1e3)*d(CH2)"}},
                 {SIGINT, "out.h5", 0, {"math", input, "lowpass(highpass(CH1, 10), 1e3)"}},
                 {SIGTERM, "out.csv", 20, {"math", input, "integ(CH1-CH2)"}},
                 {SIGINT, "out.png", 0, {"render", input}}};
    std::map<std::string, int> stopped;
    for (const auto& c : cases) {
        const std::string name = c.command[0];
        SCOPED_TRACE(name + " " + c.output + " " + std::to_string(c.signal) + " " + std::to_string(c.afterMs));
        writeAll(path(c.output), "old");
        const std::string out = path("run.out"), err = path("run.err"), target = path(c.output);
        std::vector<std::string> args = {program};
        args.insert(args.end(), c.command.begin(), c.command.end());
        args.push_back(target);
        if (name == "render") args.insert(args.end(), {"--math", "lowpass(CH1, 1e3)*d(CH2)"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::freopen(out.c_str(), "w", stdout);
            ::freopen(err.c_str(), "w", stderr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readAll(out).find("Plotting waveform...") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        ::kill(pid, c.signal);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
        const std::string text = readAll(err);
        if (WEXITSTATUS(raw) == 1) {
            ++stopped[name];
            EXPECT_EQ(lineCount(text), 1) << text;
            EXPECT_NE(text.find(name + " stopped by " + (c.signal == SIGINT ? "an interrupt" : "SIGTERM")), std::string::npos)
                << text;
            EXPECT_EQ(readAll(target), "old");
        } else {
            EXPECT_EQ(WEXITSTATUS(raw), 0) << text;  // done before the signal came
        }
        std::remove(out.c_str());
        std::remove(err.c_str());
        EXPECT_EQ(files(), (QStringList{c.output})) << "a temporary file was left";
        std::remove(target.c_str());
    }
    for (const char* name : {"convert", "math"}) EXPECT_GT(stopped[name], 0) << "no signal came while " << name << " ran";
}

TEST_F(HostileCli, AStaleTemporaryFileOfOursIsRemovedByTheNextSave) {
    // Left by a save that was killed: its process no longer runs.
    const pid_t ended = ::fork();
    // The child exits at once and is reaped by waitpid, so its number belongs to no running
    // process. That number goes into the name of the temporary file below.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string stale = ".out.csv." + std::to_string(ended) + "-0.tmp";
    writeAll(path(stale), "half a file");
    const CliRun r = cli("convert files/3.0A-Fast-CH1.csv out.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), (QStringList{"out.csv"}));
}

TEST_F(HostileCli, AFullDiskUnderAnHdfSaveIsOneLineEndingInTheReason) {
    writeAll(path("old.h5"), "older");
    writeLongCsv(path("files/3.0A-Fast-CH1CH2CH3CH4.csv"), path("long.csv"), 100000);
    // Ignoring XFSZ is inherited by the program, so a write beyond the file size limit returns an
    // error and does not kill it. The error's text is what the line must end in.
    const CliRun r = cli("convert long.csv old.h5", "trap '' XFSZ; ulimit -f 100;");
    EXPECT_TRUE(failedWithOneLine(r, "korvane-cli: Failed to save old.h5: ", true));
    EXPECT_EQ(r.err.substr(r.err.size() - std::string(": File too large\n").size()), ": File too large\n") << r.err;
    EXPECT_EQ(readAll(path("old.h5")), "older");
    // A small file system that fills up, where this test may mount one.
    QDir(dir.path()).mkdir("full");
    // Mounting needs privileges; where it fails, the test ends here with the checks above done.
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + path("full") + "' 2>/dev/null").c_str()) != 0)
        return;
    // Both saves run before the unmount, and their results are checked only after it, so a failed
    // check leaves nothing mounted.
    const CliRun full = cli("convert long.csv full/out.h5");
    const CliRun fullCsv = cli("convert long.csv full/out.csv");
    std::system(("umount '" + path("full") + "'").c_str());
    for (const CliRun& run : {full, fullCsv}) {
        EXPECT_TRUE(failedWithOneLine(run, "korvane-cli: Failed to save full/out.", true));
        const std::string reason = ": No space left on device\n";
        // std::min keeps the subtraction from wrapping below zero when the message is shorter than
        // the expected reason.
        EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), reason.size())), reason) << run.err;
    }
}

TEST_F(HostileCli, SmallerRefusals) {
    // One sample only: too few for a spectrum.
    std::string csv = readAll(path("files/3.0A-Fast-CH1.csv"));
    std::size_t at = 0;
    for (int line = 0; line < 28; ++line) at = csv.find("\r\n", at) + 2;
    writeAll(path("one.csv"), csv.substr(0, at - 2));
    ASSERT_EQ(::symlink("A.csv", path("link.h5").c_str()), 0);
    writeAll(path("A.csv"), "old");
    SimProcess sim({});
    struct Case {
        std::string args;
        int status;
        const char* mentions;
    } cases[] = {
        {"render files/3.0A-Fast-CH1.csv r.png --range 1:2", 1, "CH1 has no samples between 1 s and 2 s (it runs from"},
        {"render files/3.0A-Fast-CH1.csv r.png --range 0:1e-300", 1, "narrower than one sample period"},
        {"spectrum one.csv s.csv", 1, "one.csv: CH1 has 1 sample; a spectrum needs at least 16"},
        {"convert files/3.0A-Fast-CH1.csv out.png", 2, "convert writes a .csv, .h5, .sr or .wav file: out.png"},
        {"render files/3.0A-Fast-CH1.csv r.csv", 2, "render writes a .png file: r.csv"},
        {"spectrum files/3.0A-Fast-CH1.csv s.h5", 2, "spectrum writes a .csv file: s.h5"},
        {"capture " + sim.resource() + " --csv X --h5 X", 2, "--csv writes a .csv file: X"},
        {"capture " + sim.resource() + " --csv A.csv --h5 link.h5", 2, "--csv and --h5 name the same file: link.h5"},
        {"capture " + sim.resource() + " --count 2 --out . --h5 x.h5", 2, "--h5 takes one capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(lineCount(r.err), 1) << r.err;
        }
    }
    EXPECT_EQ(readAll(path("A.csv")), "old");
    EXPECT_EQ(files(), (QStringList{"A.csv", "link.h5", "one.csv"}));
}

TEST_F(HostileCli, OutOfMemoryIsSaidInWords) {
#if defined(KORVANE_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limit on address space";
#endif
    writeLongCsv(path("files/3.0A-Fast-CH1CH2CH3CH4.csv"), path("files/long.csv"), 6000000);
    // Enough for the program, not for the samples of four channels: the
    // allocation that fails is said in words, whichever it is.
    const CliRun r = cli("render files/long.csv r.png", "ulimit -v 200000;");
    // Status 1 shows an orderly exit; a crash or a kill for lack of memory would give another
    // status.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_TRUE(r.err == "korvane-cli: out of memory\n" ||
                r.err == "korvane-cli: files/long.csv: Cannot allocate memory\n")
        << r.err;
}

}  // namespace
