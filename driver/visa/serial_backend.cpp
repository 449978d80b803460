/*
 * Turns serial resource names into open terminal devices and lists the ports that can be opened
 * this way. Opening resolves the name to a device path, opens it non-blocking, hands the
 * descriptor to a session and only then configures the line. From there the stream session base
 * moves the bytes through the small read and write overrides. Listing scans one directory and
 * builds names that the same path resolution accepts again.
 */
#include "driver/visa/serial_backend.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "driver/visa/stream_session.h"

namespace visa {
namespace {

struct BaudEntry {
    int rate;
    speed_t code;
};

// The rates the system knows by name; anything else is refused.
constexpr BaudEntry kBaudRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

class SerialSession : public StreamSession {
public:
    SerialSession(std::string resource, int fd, std::string path)
        : StreamSession(std::move(resource), fd), path_(std::move(path)) {}

    void setBaudRate(int baud) override {
        ensureOpen();
        // The rate is looked up before the port is touched, so a refused rate leaves the line
        // settings as they were.
        const BaudEntry* e = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                                          [&](const BaudEntry& b) { return b.rate == baud; });
        if (e == std::end(kBaudRates))
            throw Error("baud rate " + std::to_string(baud) + " is not supported by this system (" + resource_name + ")");
        // Starting from the current settings changes the speed alone and keeps the raw mode set at
        // opening.
        termios t{};
        if (::tcgetattr(fd(), &t) < 0 || ::cfsetispeed(&t, e->code) < 0 || ::cfsetospeed(&t, e->code) < 0 ||
            ::tcsetattr(fd(), TCSANOW, &t) < 0)
            throw Error("cannot set baud rate " + std::to_string(baud) + " on " + path_ + ": " + std::strerror(errno));
    }

protected:
    // Session::clear() runs this before dropping the bytes it holds itself. The flush discards
    // what the kernel has queued in both directions, unsent output included.
    void clearTransport() override {
        ensureOpen();
        ::tcflush(fd(), TCIOFLUSH);
        discardInput();
    }

    // The descriptor is non-blocking, so either call may move fewer than n bytes or fail with
    // EAGAIN instead of waiting.
    ssize_t sendSome(const char* data, std::size_t n) override { return ::write(fd(), data, n); }
    ssize_t recvSome(char* data, std::size_t n) override { return ::read(fd(), data, n); }
    std::string closedText() const override { return "serial device closed or gone: " + resource_name; }

private:
    std::string path_;
};

// Raw bytes, 8N1, no flow control, no modem control. VMIN 1 makes an empty
// non-blocking read report EAGAIN, so a read of 0 bytes means a hang-up.
void makeRaw(termios& t) {
    ::cfmakeraw(&t);
    // cfmakeraw leaves CSTOPB and CRTSCTS alone, and IXOFF and IXANY below, so two stop bits or
    // flow control set by an earlier user of the port would otherwise survive.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the carrier line, which many instruments' cables leave unconnected; CREAD
    // enables the receiver.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
}

// A built-in UART entry answers when the driver knows a port type for it;
// most /dev/ttyS* are placeholders without hardware.
bool builtinPortAnswers(const std::string& path) {
    // Without O_NONBLOCK the open could wait for a carrier, and without O_NOCTTY the port could
    // become the controlling terminal of the process.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool answers;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0) {
        answers = info.type != PORT_UNKNOWN;
    } else {
        // A driver that does not answer TIOCGSERIAL still counts as a port if it behaves as a
        // terminal.
        termios t{};
        answers = ::tcgetattr(fd, &t) == 0;
    }
    ::close(fd);
    return answers;
}

// "ttyUSB10" sorts after "ttyUSB2".
bool naturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
        // "ttyUSB10" splits into ("ttyUSB", 10). No digits, or ten and more, give -1, so stol
        // never sees a number too large for a 32-bit long.
        long n = i < s.size() && s.size() - i < 10 ? std::stol(s.substr(i)) : -1;
        return std::make_pair(s.substr(0, i), n);
    };
    return split(a) < split(b);
}

class SerialBackend : public Backend {
public:
    explicit SerialBackend(std::string dir) : dir_(std::move(dir)) {}

    // A loose test that only picks the backend; serialDevicePath() does the strict parsing and
    // throws when the name has "ASRL" elsewhere than at its start.
    bool handles(const std::string& resource) const override {
        return resource.find("ASRL") != std::string::npos;
    }

    std::vector<std::string> list() override {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.c_str());
        if (!d) throw Error("cannot read " + dir_ + ": " + std::strerror(errno));
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            auto has = [&](const char* prefix) {
                const std::size_t len = std::strlen(prefix);
                // At least one digit must follow the prefix, so a bare "ttyS" is left out.
                return n.size() > len && n.compare(0, len, prefix) == 0 && allDigits(n.substr(len));
            };
            // The probe comes last, so only numbered ttyS entries are opened during a listing; USB
            // ports are listed by name alone.
            if (has("ttyUSB") || has("ttyACM") || (has("ttyS") && builtinPortAnswers(dir_ + "/" + n)))
                names.push_back(n);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end(), naturalLess);
        // With "/dev", ttyUSB0 becomes "ASRL/dev/ttyUSB0::INSTR". The directory must be absolute
        // for the name to open again, as serialDevicePath() refuses relative paths.
        for (auto& n : names) n = "ASRL" + dir_ + "/" + n + "::INSTR";
        return names;
    }

    std::unique_ptr<Session> open(const std::string& resource) override { return openSerialSession(resource); }

private:
    std::string dir_;
};

}  // namespace

std::string serialDevicePath(const std::string& resource) {
    const auto bad = [&](const char* why) {
        return Error("not a serial resource (" + std::string(why) + "): " + resource);
    };
    if (strncasecmp(resource.c_str(), "ASRL", 4) != 0) throw bad("expected ASRL<device>::INSTR");
    std::string device = resource.substr(4);
    const std::string suffix = "::INSTR";
    // The suffix is optional and matches in any case.
    if (device.size() >= suffix.size() &&
        strcasecmp(device.c_str() + device.size() - suffix.size(), suffix.c_str()) == 0)
        device.resize(device.size() - suffix.size());
    if (device.empty() || device.find("::") != std::string::npos) throw bad("expected ASRL<device>::INSTR");
    if (allDigits(device)) {
        // VISA numbers serial ports from 1.
        const long n = device.size() < 6 ? std::stol(device) : 0;
        // Zero and numbers of six or more digits both arrive here as 0 and are refused;
        // "ASRL3::INSTR" gives /dev/ttyS2.
        if (n < 1) throw bad("ports are numbered from 1");
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (device.front() == '/') return device;
    if (device.find('/') != std::string::npos) throw bad("a device is a name in /dev or an absolute path");
    return "/dev/" + device;
}

std::unique_ptr<Session> openSerialSession(const std::string& resource) {
    const std::string path = serialDevicePath(resource);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + path + " for " + resource + ": " + std::strerror(errno));
    // A throw below destroys the session, so the descriptor must not be closed here as well.
    auto session = std::make_unique<SerialSession>(resource, fd, path);  // owns fd from here
    termios t{};
    if (::tcgetattr(fd, &t) < 0) throw Error(path + " is not a serial port (" + resource + ")");
    makeRaw(t);
    // Waiting input is flushed only once the new settings hold, so bytes received under the
    // earlier ones do not end up in the first reply.
    if (::tcsetattr(fd, TCSANOW, &t) < 0)
        throw Error("cannot configure " + path + " for " + resource + ": " + std::strerror(errno));
    ::tcflush(fd, TCIFLUSH);
    return session;
}

std::unique_ptr<Backend> makeSerialBackend(std::string deviceDir) {
    return std::make_unique<SerialBackend>(std::move(deviceDir));
}

}  // namespace visa
