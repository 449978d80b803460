// The simulated instrument, seen from a client that speaks the protocol with
// plain sockets and files, independently of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::string;

// The path comes from the build tree, so these tests run the simulator that was built alongside
// them.
std::string simPath() { return buildPath("tools/sim/korvane-sim"); }

// Reads what an fd delivers within `ms`, up to `max` bytes or the first `stop` byte.
Bytes readFd(int fd, std::size_t max, int ms, int stop = -1) {
    // Timeout, end of file and a read error all just end the loop, so the caller gets whatever
    // arrived so far. An empty result means that nothing came; the reason is not reported.
    Bytes out;
    // One deadline covers the whole call. Each poll below gets only the time still left, so a peer
    // that trickles bytes cannot stretch the wait beyond `ms`.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < max) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        char c[65536];
        // When looking for a stop byte, it reads one byte at a time, so nothing behind the stop
        // byte is taken from the descriptor. A header line is followed directly by a binary block,
        // and a larger read would swallow the start of that block. Without a stop byte, the
        // request is capped so that it never takes more than `max` in total.
        std::size_t want = stop >= 0 ? 1 : std::min(sizeof c, max - out.size());
        ssize_t n = ::read(fd, c, want);
        if (n <= 0) break;
        out.append(c, std::size_t(n));
        // The stop byte is already appended at this point, so callers that ask for a line get it
        // with its '\n'.
        if (stop >= 0 && c[0] == char(stop)) break;
    }
    return out;
}

// korvane-sim as a child process; its first stdout line says where it listens.
class Sim {
public:
    // Starts the child with its stdout on a pipe and returns once the first line has arrived or
    // five seconds have passed. Waiting for that line keeps a client from connecting before the
    // simulator has said where it listens. The parent closes its own write end, so a child that
    // exits early shows up as end of file instead of a full timeout.
    explicit Sim(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // execv wants a null-terminated array of mutable pointers. They point into `path` and
            // `args`, both of which stay alive until the process image is replaced. If execv
            // returns at all it has failed, and the child leaves through _exit so that it does not
            // run the test program's exit handlers.
            std::vector<char*> argv;
            std::string path = simPath();
            argv.push_back(path.data());
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        first_ = line();
    }
    ~Sim() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    // Returns the next stdout line without its '\n', unlike Client::line, which keeps it. At most
    // 4096 bytes are taken as one line.
    std::string line(int ms = 5000) {
        Bytes l = readFd(out_, 4096, ms, '\n');
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }
    // Skips the five characters of "port ", so "port 40123" gives 40123. It is meant for a
    // simulator on TCP; in serial mode the first line starts with "pty " instead.
    int port() const { return std::atoi(first_.c_str() + 5); }
    const std::string& first() const { return first_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string first_;
};

// One TCP connection to the simulator on the loopback address, open from construction to
// destruction. Replies come in the order of the commands, so a test must read a whole reply before
// it can interpret the next one.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    // ASSERT_EQ needs a function that returns void, and it leaves only this function. After a
    // failed write the calling test goes on, already marked as failed.
    void send(const std::string& command) {
        std::string l = command + "\n";
        ASSERT_EQ(::write(fd_, l.data(), l.size()), ssize_t(l.size()));
    }
    Bytes line(int ms = 5000) { return readFd(fd_, 1 << 20, ms, '\n'); }
    // Returns fewer than `n` bytes when time runs out or the peer closes. The fault tests ask for
    // more than will come and count what they got.
    Bytes bytes(std::size_t n, int ms = 5000) { return readFd(fd_, n, ms); }
    // The reply keeps its '\n', and an unanswered query gives an empty string after the full
    // timeout.
    Bytes query(const std::string& command) {
        send(command);
        return line();
    }
    // recv returning 0 is the peer's orderly close. A byte still waiting would make it return 1
    // and the answer false, so read everything that was sent before calling this.
    bool closedByPeer() {
        pollfd p{fd_, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 2000) > 0 && ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
};

// Unlike plain getline, this keeps the empty piece after a trailing separator: "a;b;" gives "a",
// "b" and "". An empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!text.empty() && text.back() == sep) parts.push_back("");
    return parts;
}

// "Source,CH1" gives "CH1". Without a comma, find returns npos, adding 1 wraps to 0, and the whole
// entry comes back.
std::string valueOf(const std::string& entry) { return entry.substr(entry.find(',') + 1); }

// A block as it arrived: the number of length digits, the data, and the byte after it. `payload`
// and `closing` are shorter or empty when the data stopped early, so tests compare their sizes.
struct Block {
    std::size_t digits = 0;
    Bytes payload;
    Bytes closing;
};

// Reads "#", N, N length digits, the payload and the closing byte.
Block readBlock(Client& c) {
    // For 2000 bytes the block starts "#42000": `digits` is 4 and `length` is 2000. A wrong start
    // returns the empty block, with `digits` 0. Length digits that are not a number make stoul
    // throw, which fails the test.
    Block b;
    Bytes head = c.bytes(2);
    EXPECT_EQ(head.size(), 2u);
    if (head.size() != 2 || head[0] != '#') return b;
    b.digits = std::size_t(head[1] - '0');
    std::size_t length = std::stoul(c.bytes(b.digits));
    b.payload = c.bytes(length);
    b.closing = c.bytes(1);
    return b;
}

// High byte first, then reinterpreted as signed: the bytes FF 38 become 0xFF38, which is -200. A
// single byte left over at the end is dropped.
std::vector<int16_t> bigEndianCodes(const Bytes& payload) {
    std::vector<int16_t> codes;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
        codes.push_back(int16_t(uint16_t(uint8_t(payload[i]) << 8 | uint8_t(payload[i + 1]))));
    return codes;
}

// Expands the run-length screen stream into RGB565 pixels.
std::vector<uint16_t> expandScreen(const Bytes& payload) {
    // Four bytes make one run: a 16-bit count, then a 16-bit colour, both low byte first, the
    // opposite of the record's codes. 03 00 E0 FF expands to three pixels of 0xffe0.
    std::vector<uint16_t> px;
    auto word = [&](std::size_t i) { return uint16_t(uint8_t(payload[i]) | uint8_t(payload[i + 1]) << 8); };
    for (std::size_t i = 0; i + 3 < payload.size(); i += 4) px.insert(px.end(), word(i), word(i + 2));
    return px;
}

TEST(SimTransport, PrintsItsPortAndAnswersIdentificationAndDisplayQueries) {
    Sim sim({"--points", "1000"});
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(sim.first().rfind("port ", 0), 0u) << sim.first();
    Client c(sim.port());
    std::vector<std::string> idn = split(c.query("*IDN?"), ',');
    ASSERT_EQ(idn.size(), 4u);
    EXPECT_EQ(idn[1], "VX2204A");
    // The reply's line end stays on the last field, because split cuts only at commas.
    EXPECT_EQ(idn[3].back(), '\n');

    EXPECT_EQ(c.query(":CHAN1:DISP?"), "ON\n");
    EXPECT_EQ(c.query(":CHAN3:DISP?"), "OFF\n");
    // Setting the display sends no reply. If it did, the query below would read that reply instead
    // of its own.
    c.send(":CHAN3:DISP ON");
    EXPECT_EQ(c.query(":CHAN3:DISP?"), "ON\n");

    // Commands it does not know are ignored; unknown queries get no reply at all.
    c.send(":HEAD ON");
    c.send(":USBDelay ON");
    c.send(":MEAS:FREQ?");
    // Nothing may arrive for any of the three commands above. The identification that follows then
    // shows that the connection is still in step and that no late reply was queued.
    EXPECT_EQ(c.line(300), "");
    EXPECT_EQ(split(c.query("*IDN?"), ',').size(), 4u);
}

TEST(SimTransport, TwoChannelModelHasNoThirdChannel) {
    Sim sim({"--model", "VX1052E", "--points", "1000"});
    Client c(sim.port());
    EXPECT_EQ(split(c.query("*IDN?"), ',')[1], "VX1052E");
    EXPECT_EQ(c.query(":CHAN2:DISP?"), "ON\n");
    // Both queries go out before the one timed wait, so a reply to either would be caught by it.
    c.send(":CHAN3:DISP?");
    c.send(":ACQ3:STAT?");
    EXPECT_EQ(c.line(300), "");
}

TEST(SimTransport, ServesOneClientAfterAnother) {
    Sim sim({"--points", "1000"});
    // Each client is destroyed, and its socket closed, at the end of its pass, so the connections
    // follow one another and never overlap.
    for (int i = 0; i < 3; ++i) {
        Client c(sim.port());
        EXPECT_EQ(split(c.query("*IDN?"), ',').size(), 4u) << "client " << i;
    }
}

TEST(SimAcquisition, StatusBecomesReadyAfterTheChosenNumberOfQueriesOrNever) {
    Sim sim({"--points", "1000", "--ready-after", "2", "--never-ready", "2"});
    Client c(sim.port());
    // With --ready-after 2 the first two queries answer 0, and the third and later ones answer 1.
    for (const char* expected : {"0\n", "0\n", "1\n", "1\n"}) EXPECT_EQ(c.query(":ACQ1:STAT?"), expected);
    // Six queries are well past the two after which channel 1 became ready, so the zeros come from
    // --never-ready and not from the count.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.query(":ACQ2:STAT?"), "0\n");
    // Fetching the record starts a new acquisition.
    c.send(":ACQ1:MEM?");
    // The header line and the block have to be read off the socket first, or the status query
    // below would read record data as its reply.
    c.line();
    readBlock(c);
    EXPECT_EQ(c.query(":ACQ1:STAT?"), "0\n");
}

// One record format as the socket serves it. The width, channel and peak are set separately,
// because the size of the codes depends on all three.
struct MemCase {
    const char* format;
    int bits;
    int channel;
    int entries;        // instrument's entries, without the empty piece after the last ";"
    double peakDivs;    // largest code = peak * steps per division
};

class SimMemory : public ::testing::TestWithParam<MemCase> {};

TEST_P(SimMemory, HeaderLayoutAndBlockMatchTheFormat) {
    const MemCase k = GetParam();
    // The format and the data width are fixed when the simulator starts, so each case runs a
    // process of its own.
    Sim sim({"--points", "1000", "--format", k.format, "--bits", std::to_string(k.bits)});
    Client c(sim.port());
    c.send(":HEAD ON");
    c.send(":ACQ" + std::to_string(k.channel) + ":MEM?");
    Bytes header = c.line();
    ASSERT_EQ(header.back(), '\n');
    // Without the '\n' the header ends in ';', which makes the last piece from split empty. That
    // piece is the extra one counted below.
    header.pop_back();
    std::vector<std::string> e = split(header, ';');
    ASSERT_EQ(int(e.size()), k.entries + 1);
    EXPECT_EQ(e.back(), "") << "the closing entry ends with ';'";
    EXPECT_NE(e[0].find(k.format), std::string::npos);
    // Entries are checked at fixed positions counted from 0, the same ones that the CSV and LSF
    // tests below use.
    EXPECT_EQ(e[5], "Source,CH" + std::to_string(k.channel));
    const std::pair<int, const char*> named[] = {{6, "Vertical Units,"}, {12, "Vertical Scale,"},
                                                 {13, "Vertical Position,"}, {16, "Horizontal Position,"},
                                                 {19, "Sampling Period,"}};
    for (const auto& [pos, name] : named) EXPECT_EQ(e[pos].rfind(name, 0), 0u) << e[pos];
    // With no '#' in the header, the first '#' of the reply is the start of the block.
    for (const std::string& entry : e) EXPECT_EQ(entry.find('#'), std::string::npos) << entry;
    // The formats with 26 entries carry "Data Bit" at position 24, which moves the closing label
    // from 24 to 25. The 25-entry formats have no such entry.
    const bool dataBit = k.entries == 26;
    if (dataBit) {
        EXPECT_EQ(e[24], "Data Bit," + std::to_string(k.bits));
    }
    EXPECT_EQ(e[k.entries - 1].find(','), std::string::npos) << "closing entry is a label";
    // The record spans 10 ms, so 1000 points are 1e-5 s apart.
    EXPECT_DOUBLE_EQ(std::stod(valueOf(e[19])), 1e-2 / 1000);

    Block b = readBlock(c);
    // 1000 samples of two bytes are 2000 bytes, a length of four digits.
    EXPECT_EQ(b.digits, 4u);
    ASSERT_EQ(b.payload.size(), 2000u);
    EXPECT_EQ(b.closing, "\n");
    std::vector<int16_t> codes = bigEndianCodes(b.payload);
    // A division is 25 steps at 8 bits and doubles with each further bit: 12 bits give 25 << 4 =
    // 400. CH2 with its peak of 1.5 divisions should then reach 600, give or take 24.
    const int steps = 25 << (k.bits - 8);
    auto [lo, hi] = std::minmax_element(codes.begin(), codes.end());
    // The codes are signed and have to fit the data width: 12 bits allow -2048 to 2047, although
    // each sample takes 16 bits on the wire.
    EXPECT_GE(*lo, -(1 << (k.bits - 1)));
    EXPECT_LT(*hi, 1 << (k.bits - 1));
    EXPECT_NEAR(*hi, k.peakDivs * steps, 0.06 * steps) << "codes follow the data width";
    // Scale and position put the trace on screen (within four divisions of the centre).
    const double vdiv = std::stod(valueOf(e[12])), vpos = std::stod(valueOf(e[13]));
    // The offset and the largest excursion are both in divisions, so they can be added: a peak of
    // 2 divisions leaves room for an offset of 2. `-*lo` is already an int by promotion, and `*hi`
    // is cast so that std::max sees one type.
    EXPECT_LE(std::abs(vpos / vdiv) + double(std::max(-*lo, int(*hi))) / steps, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, SimMemory,
                         ::testing::Values(MemCase{"3.0A", 8, 1, 26, 2.0}, MemCase{"3.0A", 12, 2, 26, 1.5},
                                           MemCase{"3.0A", 15, 3, 26, 1.5}, MemCase{"2.0EP", 10, 1, 26, 2.0},
                                           MemCase{"2.0E", 8, 3, 25, 1.5}, MemCase{"2.0MA", 8, 4, 25, 0.8}),
                         [](const auto& info) {
                             std::string n = std::string(info.param.format) + "_" +
                                             std::to_string(info.param.bits) + "bit_CH" +
                                             std::to_string(info.param.channel);
                             // Test names may not contain dots, so the first case becomes
                             // "3_0A_8bit_CH1".
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// The parameterised tests run as Formats/SimMemory, so this plain test with the same suite name
// stays apart from them.
TEST(SimMemory, ChannelsCarryDifferentSignals) {
    Sim sim({"--points", "1000"});
    Client c(sim.port());
    std::vector<std::vector<int16_t>> records;
    for (int ch = 1; ch <= 4; ++ch) {
        c.send(":ACQ" + std::to_string(ch) + ":MEM?");
        c.line();
        records.push_back(bigEndianCodes(readBlock(c).payload));
    }
    // Takes its argument by value because sorting would destroy the sample order that the
    // comparison of the records below relies on.
    auto distinct = [](std::vector<int16_t> v) {
        std::sort(v.begin(), v.end());
        return std::unique(v.begin(), v.end()) - v.begin();
    };
    EXPECT_EQ(distinct(records[1]), 2) << "CH2 is a square wave";
    EXPECT_GT(distinct(records[0]), 20) << "CH1 is a sine";
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) EXPECT_NE(records[a], records[b]);
}

TEST(SimScreen, ExpandsToExactlyOneScreenAndShowsTheDisplayedTraces) {
    Sim sim({"--points", "1000"});
    Client c(sim.port());
    constexpr uint16_t kCh1 = 0xffe0, kCh3 = 0xf81f;  // the traces' RGB565 colours
    // The screen reply is a bare block with no header line in front, unlike a record. A payload
    // divisible by four holds whole runs only.
    auto screen = [&] {
        c.send(":DISP:OUTP?");
        Block b = readBlock(c);
        EXPECT_EQ(b.closing, "\n");
        EXPECT_EQ(b.payload.size() % 4, 0u);
        return expandScreen(b.payload);
    };
    std::vector<uint16_t> px = screen();
    ASSERT_EQ(px.size(), 800u * 480u);
    // Only the bottom bar's channel box shows CH3 before its trace is switched on.
    auto inGraticule = [&](uint16_t colour) {
        // Looks at rows 30 to 429 and columns 0 to 699 of an 800-pixel-wide screen, which leaves
        // out the bottom bar. The size has to be asserted before this is called, since the indexes
        // are not checked here.
        for (std::size_t i = 30 * 800; i < 430 * 800; ++i)
            if (px[i] == colour && i % 800 < 700) return true;
        return false;
    };
    EXPECT_TRUE(inGraticule(kCh1));
    EXPECT_FALSE(inGraticule(kCh3));
    c.send(":CHAN3:DISP ON");
    // `inGraticule` holds `px` by reference, so it sees the new screen once this assignment is
    // done.
    px = screen();
    ASSERT_EQ(px.size(), 800u * 480u);
    EXPECT_TRUE(inGraticule(kCh3));
}

TEST(SimFaults, ShortScreenDoesNotFillTheScreen) {
    Sim sim({"--short-screen"});
    Client c(sim.port());
    c.send(":DISP:OUTP?");
    // One row of 800 pixels is missing: 383200 pixels instead of 384000.
    EXPECT_EQ(expandScreen(readBlock(c).payload).size(), 800u * 479u);
}

TEST(SimFaults, CloseAfterEndsTheConnectionInsideTheBlockAndServesTheNextClient) {
    Sim sim({"--points", "1000", "--close-after", "100"});
    {
        Client c(sim.port());
        c.send(":ACQ1:MEM?");
        // The header line arrives whole, 26 entries and the empty piece after the last ';', so the
        // limit of 100 does not count it.
        EXPECT_EQ(split(c.line(), ';').size(), 27u);
        // These 100 bytes begin with the block's '#' and length. Asking for 5000 makes the read
        // run into the close, which also leaves nothing unread for closedByPeer.
        EXPECT_EQ(c.bytes(5000, 2000).size(), 100u);
        EXPECT_TRUE(c.closedByPeer());
    }
    Client next(sim.port());
    EXPECT_EQ(split(next.query("*IDN?"), ',').size(), 4u);
}

TEST(SimFaults, StallAfterStopsTheBlockButKeepsTheConnection) {
    Sim sim({"--stall-after", "50"});
    Client c(sim.port());
    c.send(":DISP:OUTP?");
    // The connection stays open, so this read ends by its timeout of one second and not by end of
    // file.
    EXPECT_EQ(c.bytes(5000, 1000).size(), 50u);
    // A proper identification here shows that the rest of the block was dropped, not just delayed:
    // leftover bytes would have come first.
    EXPECT_EQ(split(c.query("*IDN?"), ',').size(), 4u);
}

TEST(SimFaults, BadBlockHeaderAndNoIdentification) {
    Sim sim({"--points", "1000", "--bad-block-header", "--no-idn"});
    Client c(sim.port());
    c.send("*IDN?");
    EXPECT_EQ(c.line(500), "");
    c.send(":ACQ1:MEM?");
    c.line();
    // Eleven bytes are the longest possible start of a block: '#', the digit count and up to nine
    // length digits.
    Bytes head = c.bytes(11);
    ASSERT_EQ(head.size(), 11u);
    EXPECT_EQ(head[0], '#');
    const std::string length = head.substr(2, std::size_t(head[1] - '0'));
    // At least one character of the length must not be a digit. An empty length would fail here
    // too, because all_of is true for an empty range.
    EXPECT_FALSE(std::all_of(length.begin(), length.end(), ::isdigit)) << head;
}

TEST(SimSerial, AnswersOnlyAtItsBaudRate) {
    Sim sim({"--serial", "--baud", "19200", "--points", "1000"});
    ASSERT_EQ(sim.first().rfind("pty /", 0), 0u) << sim.first();
    // Cuts off "pty " and keeps the device path.
    const std::string path = sim.first().substr(4);
    // Opens the terminal afresh for each speed. A pseudo-terminal carries bytes whatever speed is
    // set on it, so silence at the wrong rate has to come from the simulator. Raw mode keeps the
    // terminal layer from echoing or translating the bytes, and O_NOCTTY keeps it from becoming
    // the test's controlling terminal.
    auto idnAt = [&](speed_t speed) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(fd, TCSANOW, &t);
        EXPECT_EQ(::write(fd, "*IDN?\n", 6), 6);
        Bytes reply = readFd(fd, 200, 500, '\n');
        ::close(fd);
        return reply;
    };
    // The wrong speed goes first, so the second call also shows that the simulator still answers
    // after a client it ignored has closed the device.
    EXPECT_EQ(idnAt(B9600), "") << "silent at another speed";
    EXPECT_EQ(split(idnAt(B19200), ',').size(), 4u);
}

// ---- the files the instrument saves to its own storage ----

std::vector<std::string> csvLines(const std::string& path) {
    const std::string all = readAll(path);
    std::vector<std::string> lines;
    // `at` moves past each CR LF in the body. Text without that ending is reported and left out,
    // and the loop must stop there because npos + 2 would wrap to the start of the file.
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        if (end == std::string::npos) break;
        lines.push_back(all.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The saved files are written once per suite and shared by its tests, which only read them. SimCsv
// derives from this class but is a suite of its own, so the files are written again for it and
// removed again afterwards.
class SimFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("korvane-sim-files-" + std::to_string(::getpid()));
        status_ = makeInstrumentFiles(dir_.string(), "--points 1000 --bits 10");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // The codes the instrument serves for the same record over the socket.
    static std::vector<int16_t> served(const char* format, int ch) {
        // Runs a second simulator with the same points and bits as the saved files. Comparing
        // sample by sample works only as long as every run produces the same record for a channel.
        Sim sim({"--points", "1000", "--bits", "10", "--format", format});
        Client c(sim.port());
        c.send(":ACQ" + std::to_string(ch) + ":MEM?");
        c.line();
        return bigEndianCodes(readBlock(c).payload);
    }
    static std::string file(const std::string& name) { return (dir_ / name).string(); }

    static std::filesystem::path dir_;
    static int status_;
};
std::filesystem::path SimFiles::dir_;
// Stays -1 until the suite's setup has run, so it cannot pass for success.
int SimFiles::status_ = -1;

TEST_F(SimFiles, WritesEveryFormModeAndChannelSet) {
    ASSERT_EQ(status_, 0);
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        (void)entry;
        ++count;
    }
    // Four formats, each with two modes for three channel sets as CSV, plus one LSF file for each
    // of four channels: 4 * (6 + 4) = 40 files.
    EXPECT_EQ(count, 4u * (2 * 3 + 4));
    EXPECT_TRUE(std::filesystem::exists(file("2.0EP-Detail-CH1CH2.csv")));
    EXPECT_TRUE(std::filesystem::exists(file("2.0MA-CH4.lsf")));
}

// One saved CSV file and the layout expected of it. `headerLines` is 27 for the formats with a
// data-width line and 26 for the others; the samples start right after them.
struct CsvCase {
    const char* name;
    const char* format;
    int channels;
    bool detail;
    std::size_t headerLines;
};

// SimFiles already derives from testing::Test, so only the parameter interface is added here.
class SimCsv : public SimFiles, public ::testing::WithParamInterface<CsvCase> {};

TEST_P(SimCsv, LayoutAndCodesMatchTheServedRecord) {
    const CsvCase k = GetParam();
    std::vector<std::string> lines = csvLines(file(k.name));
    ASSERT_EQ(lines.size(), k.headerLines + 1000);
    for (std::size_t l = 0; l < lines.size(); ++l) ASSERT_EQ(lines[l].back(), ',') << "line " << l;
    // Removes the trailing comma first, as split would otherwise report an empty field after it.
    auto fields = [&](std::size_t l) { return split(lines[l].substr(0, lines[l].size() - 1), ','); };

    // Each channel takes two columns, name and value, so two channels give
    // "Source,CH1,Source,CH2". Channel c has its value at 2 * c + 1 in every such header line.
    std::vector<std::string> source = fields(5);
    ASSERT_EQ(source.size(), std::size_t(2 * k.channels));
    for (int c = 0; c < k.channels; ++c) {
        EXPECT_EQ(source[2 * c], "Source");
        EXPECT_EQ(source[2 * c + 1], "CH" + std::to_string(c + 1));
        EXPECT_EQ(fields(24)[2 * c + 1], k.detail ? "Detail" : "Fast");
    }
    EXPECT_NE(lines[0].find(k.format), std::string::npos);
    if (k.headerLines == 27) {
        EXPECT_EQ(fields(25)[1], "10");
    }
    std::vector<std::string> closing = fields(k.headerLines - 1);
    EXPECT_EQ(closing[0].find(','), std::string::npos);
    if (k.channels > 1) {
        EXPECT_EQ(closing.size(), std::size_t(2 * k.channels));
    }

    // The 3.0A and 2.0EP files hold 10-bit codes, 25 << 2 = 100 steps per division. The other two
    // formats stay at 8 bits and 25 steps, although all were written with --bits 10.
    const bool wide = std::string(k.format) == "3.0A" || std::string(k.format) == "2.0EP";
    const int steps = wide ? 100 : 25;  // the files were written with 10 data bits
    for (int c = 0; c < k.channels; ++c) {
        std::vector<int16_t> expected = served(k.format, c + 1);
        // The value of one code step: a scale of 0.5 per division over 100 steps is 0.005.
        const double step = std::stod(fields(12)[2 * c + 1]) / steps;
        for (std::size_t x = 0; x < 1000; ++x) {
            std::vector<std::string> f = fields(k.headerLines + x);
            // A single channel in Fast mode has its code alone on the line. The other forms use
            // two columns per channel.
            ASSERT_EQ(f.size(), std::size_t(k.channels == 1 && !k.detail ? 1 : 2 * k.channels));
            // Detail files hold the converted value, which is divided by the step to get back to
            // the code. Fast files hold the code itself, in the channel's first column.
            const double code = k.detail ? std::stod(f[2 * c + 1]) / step : std::stod(f[2 * c]);
            ASSERT_NEAR(code, expected[x], 1e-6) << "CH" << c + 1 << " sample " << x;
            if (k.detail) {
                // The time and the value as the instrument writes them: printf's "%.6E".
                for (const std::string& number : {f[2 * c], f[2 * c + 1]}) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.6E", std::stod(number));
                    ASSERT_EQ(number, text) << "CH" << c + 1 << " sample " << x;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SimCsv,
    ::testing::Values(CsvCase{"3.0A-Fast-CH1.csv", "3.0A", 1, false, 27},
                      CsvCase{"3.0A-Detail-CH1CH2.csv", "3.0A", 2, true, 27},
                      CsvCase{"2.0EP-Fast-CH1CH2CH3CH4.csv", "2.0EP", 4, false, 27},
                      CsvCase{"2.0E-Detail-CH1.csv", "2.0E", 1, true, 26},
                      CsvCase{"2.0MA-Fast-CH1CH2.csv", "2.0MA", 2, false, 26}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(SimFiles, LsfHoldsHeaderLineBlockMarkerAndPositionedLittleEndianCodes) {
    // `bits` is the width the format really uses, so 2.0E and 2.0MA have 8 here even though the
    // files were written with --bits 10.
    const struct {
        const char* format;
        int ch;
        std::size_t entries;
        int bits;
    } cases[] = {{"3.0A", 1, 26, 10}, {"2.0EP", 2, 26, 10}, {"2.0E", 3, 25, 8}, {"2.0MA", 4, 25, 8}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.format);
        const std::string all = readAll(file(std::string(k.format) + "-CH" + std::to_string(k.ch) + ".lsf"));
        // Only the first '\n' ends the header. Later bytes are binary and may have the same value.
        const std::size_t lf = all.find('\n');
        std::vector<std::string> e = split(all.substr(0, lf), ';');
        ASSERT_EQ(e.size(), k.entries + 1);
        EXPECT_EQ(e[5], "Source,CH" + std::to_string(k.ch));
        ASSERT_EQ(all[lf + 1], '#');
        const std::size_t digits = std::size_t(all[lf + 2] - '0');
        // Skips the line feed, '#', the digit count and the digits: with "#42000" the samples
        // start at lf + 7.
        const std::size_t start = lf + 3 + digits;
        ASSERT_EQ(std::stoul(all.substr(lf + 3, digits)), 2000u);
        ASSERT_EQ(all.size() - start, 2000u) << "no closing byte";

        // Position code as a reader works it out from the header.
        const int steps = 25 << (k.bits - 8), center = 1 << (k.bits - 1);
        const double step = std::stod(valueOf(e[12])) / steps;
        // With 8 bits and a scale of 1, a step is 0.04; a position of 2 is then 50 steps, and
        // adding the centre of 128 gives 178. The fraction is cut towards zero, so a negative
        // position rounds up.
        const int position = int(std::trunc(std::stod(valueOf(e[13])) / step)) + center;
        std::vector<int16_t> expected = served(k.format, k.ch);
        for (std::size_t x = 0; x < 1000; ++x) {
            const int16_t raw = int16_t(uint8_t(all[start + 2 * x]) | uint8_t(all[start + 2 * x + 1]) << 8);
            // The file stores each code with the position code added, low byte first, while the
            // socket serves it without. Taking the position off must give the served code exactly.
            ASSERT_EQ(raw - position, expected[x]) << "sample " << x;
        }
    }
}

TEST(SimCommandLine, HelpAndInvalidOptions) {
    auto run = [](const std::string& args) {
        // std::system returns a wait status, from which WEXITSTATUS takes the exit code.
        return WEXITSTATUS(std::system((simPath() + " " + args + " >/dev/null 2>&1").c_str()));
    };
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(run("--version"), 0);
    // 999 points and 16 bits lie just outside values the tests above use, 1000 points and 15 bits.
    // Invalid options exit with 2.
    EXPECT_EQ(run("--points 999"), 2);
    EXPECT_EQ(run("--format 4.0"), 2);
    EXPECT_EQ(run("--bits 16"), 2);
    EXPECT_EQ(run("--frobnicate"), 2);
}

}  // namespace
