// Serial sessions on a pseudo-terminal: the test plays the instrument on the
// master side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "driver/visa/serial_backend.h"
#include "support/throws.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own terminal pair. The session opens the slave by path, while slave_ stays
// open so a test can inspect the same terminal's settings.
class SerialSession : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256] = {};
        // openpty writes the slave's path into name, and that path becomes the device part of the
        // resource name.
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
    }
    void TearDown() override {
        // A test may close the master itself and set it to -1; closing the old number again could
        // hit an unrelated descriptor.
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
    }
    // The path already starts with a slash, so /dev/pts/3 becomes ASRL/dev/pts/3::INSTR.
    std::string resource() const { return "ASRL" + path_ + "::INSTR"; }

    // What the instrument received, waiting up to a second for it.
    std::string received() {
        std::string got;
        pollfd p{master_, POLLIN, 0};
        // Waits up to 1000 ms for the first bytes, then stops after 50 ms of silence, so a command
        // arriving in pieces is still collected whole.
        while (::poll(&p, 1, got.empty() ? 1000 : 50) == 1) {
            char buf[256];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The assertion leaves only this helper, not the calling test, although the test is still
    // marked as failed.
    void reply(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

TEST_F(SerialSession, QueryAndReplyKeepTheInstrumentsLineFeed) {
    auto s = visa::openSerialSession(resource());
    s->write("*IDN?");
    EXPECT_EQ(received(), "*IDN?\n");
    // Both replies go out in one write, so the first read has to stop at its line feed and keep
    // "ON\n" for the next.
    reply("MAKER,VX1052E,SN1,1.0\nON\n");
    EXPECT_EQ(s->read(), "MAKER,VX1052E,SN1,1.0\n");
    EXPECT_EQ(s->read(), "ON\n");  // held from the same arrival
}

TEST_F(SerialSession, PortIsRawEightNOneAndTakesTheBaudRate) {
    auto s = visa::openSerialSession(resource());
    s->setBaudRate(115200);
    termios t{};
    // Settings belong to the terminal, not to a descriptor, so slave_ shows what the session set
    // through its own.
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(::cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);  // a line feed goes out as it is

    EXPECT_TRUE(throwsContaining<visa::Error>([&] { s->setBaudRate(12345); }, "12345"));
    // Read afresh, because t still holds the settings from before the refused call.
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));  // the refused rate changed nothing
}

TEST_F(SerialSession, SilentInstrumentTimesOutAndAVanishedOneIsClosed) {
    auto s = visa::openSerialSession(resource());
    // Keeps the wait short; the same figure must then appear in the error text.
    s->setTimeout(100);
    EXPECT_TRUE(throwsContaining<visa::TimeoutError>([&] { s->read(); }, {"100 ms", resource()}));
    // Without a line feed this is no complete reply, so the read cannot succeed on it and has to
    // report the closed connection.
    reply("PART");
    ::close(master_);
    master_ = -1;
    EXPECT_THROW(s->read(), visa::ConnectionClosedError);
}

TEST_F(SerialSession, ClearDropsWhatTheInstrumentSentBefore) {
    auto s = visa::openSerialSession(resource());
    reply("stale\n");
    ::usleep(20000);
    // The pause before this gives the stale bytes time to arrive; otherwise they could come in
    // after the clear and be read as the answer.
    s->clear();
    s->write("*IDN?");
    EXPECT_EQ(received(), "*IDN?\n");
    reply("fresh\n");
    EXPECT_EQ(s->read(), "fresh\n");
}

TEST(SerialResourceName, MapsToADevicePath) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"ASRL/dev/ttyUSB0::INSTR", "/dev/ttyUSB0"},
        {"ASRL/dev/ttyS0::INSTR", "/dev/ttyS0"},
        {"ASRL1::INSTR", "/dev/ttyS0"},
        {"ASRL12::INSTR", "/dev/ttyS11"},
        {"ASRLttyACM0::INSTR", "/dev/ttyACM0"},
        {"asrl/dev/ttyUSB3::instr", "/dev/ttyUSB3"},
        {"ASRL/dev/ttyUSB1", "/dev/ttyUSB1"},
    };
    // Numbered ports count from one, so ASRL12 is ttyS11. Letter case in ASRL and INSTR does not
    // matter, and the ::INSTR ending may be left out.
    for (const auto& c : cases) EXPECT_EQ(visa::serialDevicePath(c.name), c.path) << c.name;
    // ASRL0 is refused because counting from one leaves it no port. The others have an empty
    // device, a path climbing out with "..", a different interface and an extra field.
    for (const char* bad : {"ASRL::INSTR", "ASRL0::INSTR", "ASRL../etc/passwd::INSTR", "GPIB0::1::INSTR",
                            "ASRL/dev/ttyS0::1::INSTR"})
        EXPECT_THROW(visa::serialDevicePath(bad), visa::Error) << bad;
}

TEST(SerialResourceName, OpeningSomethingThatIsNoPortFails) {
    // The process id keeps test runs going on at the same time from sharing a file.
    const fs::path file = fs::temp_directory_path() / ("korvane_not_a_port_" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    // The file exists and can be opened, but it is not a terminal.
    EXPECT_THROW(visa::openSerialSession("ASRL" + file.string() + "::INSTR"), visa::Error);
    fs::remove(file);
    EXPECT_THROW(visa::openSerialSession("ASRL" + file.string() + "::INSTR"), visa::Error);  // absent
}

TEST(SerialListing, OffersUsbAndAcmPortsAndOnlyBuiltinPortsThatAnswer) {
    int master, slave;
    char pts[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, pts, nullptr, nullptr), 0);
    const fs::path dir = fs::temp_directory_path() / ("korvane_dev_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // These are plain files, not terminals. The ttyUSB and ttyACM names with a number are listed
    // all the same, ttyS0 is dropped because it does not answer, and ttyUSBx, console and ttyS do
    // not fit the naming.
    for (const char* n : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyUSBx", "console", "ttyS"})
        std::ofstream(dir / n) << "";
    fs::create_symlink(pts, dir / "ttyS4");  // a terminal that answers

    // The backend scans the directory it is given, so the result does not depend on the machine's
    // real ports.
    const auto names = visa::makeSerialBackend(dir.string())->list();
    const std::string d = dir.string();
    // Numbers sort by value: ttyUSB2 comes before ttyUSB10, which plain text order would reverse.
    EXPECT_EQ(names, (std::vector<std::string>{"ASRL" + d + "/ttyACM0::INSTR", "ASRL" + d + "/ttyS4::INSTR",
                                               "ASRL" + d + "/ttyUSB2::INSTR", "ASRL" + d + "/ttyUSB10::INSTR"}));
    fs::remove_all(dir);
    ::close(master);
    ::close(slave);
}

}  // namespace
