// The pieces under the waveform file reader and writer: the mapped input
// file, line counting, UTF-8 checking, the field conversions, and outputs
// that replace their targets alone or together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/wavefile_io.h"
#include "support/temp_dir.h"
#include "support/throws.h"

using namespace wavefile;

namespace {

// Lines split at CR LF, LF or CR, the plain way.
size_t referenceLines(const std::string& text) {
    size_t lines = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            ++lines;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
    return lines;
}

}  // namespace

TEST(MappedFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the reader open the FIFO after all, a writer comes and goes so that
    // the test fails instead of hanging.
    std::atomic<bool> done{false}, readerCame{false};
    std::thread rescuer([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                readerCame = true;
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    for (const std::string& path : {fifo, std::string("/dev/null"), dir.path.string()}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(throwsStartingWith<std::runtime_error>([&] { MappedFile file(path); }, path + ": "));
    }
    done = true;
    rescuer.join();
    EXPECT_FALSE(readerCame);
}

TEST(MappedFile, AFileThatShrinksWhileMappedReadsAsZerosAndSaysItChanged) {
    TempDir dir;
    const std::string path = dir.file("w.lsf");
    const std::size_t size = 3 * 1024 * 1024 + 100;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    MappedFile file(path);
    ASSERT_EQ(file.size(), size);
    EXPECT_FALSE(file.changed());
    ::truncate(path.c_str(), 10000);
    // Every byte past the new end would have ended the program with SIGBUS.
    std::size_t xs = 0, zeros = 0;
    for (std::size_t i = 0; i < file.size(); ++i) (file.data()[i] == 'x' ? xs : zeros) += 1;
    EXPECT_GE(xs, 10000u);
    EXPECT_EQ(xs + zeros, size);
    EXPECT_TRUE(file.changed());

    // Cut inside its last page: no fault, but the size tells.
    std::ofstream(path, std::ios::binary) << std::string(100, 'y');
    MappedFile small(path);
    ::truncate(path.c_str(), 50);
    EXPECT_TRUE(small.changed());
}

TEST(CountLines, AgreesWithPlainSplittingAcrossWordBoundaries) {
    struct Case {
        const char* text;
        size_t lines;
    } cases[] = {
        {"", 0},         {"a", 1},          {"a\r\n", 1},       {"a\n\n", 2},
        {"\r\r\n", 2},   {"1234567\r\n", 1}, {"123456\r\n\r", 2}, {"1,\r\n2,\r3,\n4,", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(countLines(c.text), c.lines) << c.text;

    // Every placement of CR, LF and other bytes, CR LF pairs straddling the 8-byte words included.
    std::mt19937 rng(7);
    const char alphabet[] = {'\r', '\n', 'x', ','};
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 100, ' ');
        for (char& ch : text) ch = alphabet[rng() % 4];
        ASSERT_EQ(countLines(text), referenceLines(text)) << round;
    }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"Source,CH1", true},
        {"\xC2\xB5s \xE2\x84\xA6 \xF0\x9F\x98\x80", true},  // µs Ω and an emoji
        {"\xC3(", false},                                 // broken continuation
        {"\xC0\xAF", false},                              // overlong
        {"\xE0\x80\xAF", false},                          // overlong, three bytes
        {"\xED\xA0\x80", false},                          // surrogate
        {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
        {"\xE2\x84", false},                              // cut short
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(Fields, WholeNumbersAndRealNumbers) {
    struct IntCase {
        const char* text;
        Parse result;
        int32_t value;
    } ints[] = {
        {"42", Parse::Ok, 42},       {" -7\t", Parse::Ok, -7},          {"+5", Parse::Ok, 5},
        {"1.0", Parse::NotANumber, 0}, {"", Parse::NotANumber, 0},      {"+-1", Parse::NotANumber, 0},
        {"1e3", Parse::NotANumber, 0}, {"2147483648", Parse::OutOfRange, 0},
    };
    for (const auto& c : ints) {
        int32_t v = 0;
        EXPECT_EQ(parseField(c.text, v), c.result) << c.text;
        if (c.result == Parse::Ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct RealCase {
        const char* text;
        Parse result;
        double value;
    } reals[] = {
        {"2.000E-01", Parse::Ok, 0.2}, {" +1e3 ", Parse::Ok, 1000}, {"-.5", Parse::Ok, -0.5},
        {"5", Parse::Ok, 5},           {"1,0", Parse::NotANumber, 0}, {"V", Parse::NotANumber, 0},
        {"", Parse::NotANumber, 0},
    };
    for (const auto& c : reals) {
        double v = 0;
        EXPECT_EQ(parseField(c.text, v), c.result) << c.text;
        if (c.result == Parse::Ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

namespace {

void writeReplacing(const std::string& target, const std::string& text) {
    ReplacingFile f(target);
    f.write(text.data(), text.size());
    f.commit();
}

// A process id that names no running process: a child that has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

TEST(CommitGroup, OutputsReplaceTheirTargetsTogetherOrNotAtAll) {
    TempDir dir;
    const std::string a = dir.file("a.csv"), b = dir.file("b.h5");
    struct Case {
        const char* name;
        bool publish;
        const char* expected;
    } cases[] = {
        {"ended before publishing (an error or a stop)", false, "old"},
        {"published", true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(a, "old");
        writeAll(b, "old");
        {
            CommitGroup group;
            std::vector<std::size_t> completed;
            group.onComplete = [&](std::size_t n) { completed.push_back(n); };
            writeReplacing(a, "new");
            writeReplacing(b, "new");
            EXPECT_EQ(completed, (std::vector<std::size_t>{1, 2}));
            // Complete, but nothing replaced yet.
            EXPECT_EQ(readAll(a), "old");
            EXPECT_EQ(readAll(b), "old");
            if (c.publish) group.publish();
        }
        EXPECT_EQ(readAll(a), c.expected);
        EXPECT_EQ(readAll(b), c.expected);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.csv", "b.h5"}));  // no temporary file left
    }
    // Without a group a commit replaces its target at once.
    writeReplacing(a, "alone");
    EXPECT_EQ(readAll(a), "alone");
}

TEST(ReplacingFile, RemovesStaleTemporaryFilesOfItsTargetOnly) {
    TempDir dir;
    const std::string dead = std::to_string(endedProcess());
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> stale = {".out.csv." + dead + "-0.tmp", ".out.csv." + dead + "-17.tmp"};
    const std::vector<std::string> kept = {
        ".out.csv." + live + "-0.tmp",   // a running program may still be writing it
        ".other.csv." + dead + "-0.tmp",  // another target's
        ".out.csv.notes.tmp",             // not a name of ours
        ".out.csv." + dead + "-0.tmp.bak",
        "out.csv." + dead + "-0.tmp",
    };
    for (const auto& n : stale) writeAll(dir.file(n), "left by a killed save");
    for (const auto& n : kept) writeAll(dir.file(n), "someone else's");
    writeReplacing(dir.file("out.csv"), "new");
    for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
    for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(n))) << n;
    EXPECT_EQ(readAll(dir.file("out.csv")), "new");
}
