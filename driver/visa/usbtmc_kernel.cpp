/*
 * Talks to a USB instrument through the Linux usbtmc character device. One function matches an
 * address to a device node by reading sysfs, another opens the node, and KernelSession turns
 * session operations into reads, writes and ioctls on it. The session reaches the descriptor only
 * through a KernelIo object that it owns; closing destroys that object, and later transfers then
 * throw. The kernel driver applies the timeout itself, so the deadline given to receiveSome is not
 * used.
 */
#include "driver/visa/usbtmc_kernel.h"
#include "driver/visa/usbtmc_protocol.h"

#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace visa::usbtmc {
namespace fs = std::filesystem;
namespace {

// The kernel refuses time-outs below 100 ms.
constexpr unsigned kMinKernelTimeoutMs = 100;

// Sole owner of the descriptor. Its calls pass results through unchanged, so a failure is a
// negative value with the reason in errno.
class FdIo : public KernelIo {
public:
    explicit FdIo(int fd) : fd_(fd) {}
    ~FdIo() override { ::close(fd_); }
    long read(void* buf, std::size_t n) override { return ::read(fd_, buf, n); }
    long write(const void* buf, std::size_t n) override { return ::write(fd_, buf, n); }
    int ioctl(unsigned long request, void* arg) override { return ::ioctl(fd_, request, arg); }

private:
    int fd_;
};

// A missing or unreadable file gives an empty string, not an error; callers treat that as a value
// that does not match.
std::string readAttr(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::optional<unsigned long> hexAttr(const fs::path& p) {
    std::string s = readAttr(p);
    // sysfs writes these numbers in hex without a prefix, so "1a2b" becomes 6699. Checking the
    // characters first keeps std::stoul from throwing on text that is not a number.
    if (s.empty() || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return std::stoul(s, nullptr, 16);
}

bool isGone(int err) { return err == ENODEV || err == ESHUTDOWN || err == ENXIO || err == EPROTO; }

}  // namespace

std::unique_ptr<KernelIo> openKernelDevice(const std::string& path, const std::string& resource) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message strings may change errno.
        int err = errno;
        if (err == EACCES || err == EPERM) throw Error(permissionDeniedText(resource) + " [" + path + "]");
        if (err == EBUSY) throw Error(resource + ": " + path + " is in use by another program");
        throw Error(resource + ": cannot open " + path + ": " + std::strerror(err));
    }
    return std::make_unique<FdIo>(fd);
}

std::optional<std::string> findKernelDevice(const UsbAddress& a, const std::string& sysRoot,
                                            const std::string& devRoot) {
    std::vector<fs::path> nodes;
    std::error_code ec;
    // usbmisc on current kernels; "usb" on old ones.
    for (const char* cls : {"class/usbmisc", "class/usb"}) {
        // With the error code argument, a missing class directory gives an empty loop instead of
        // an exception.
        for (const auto& e : fs::directory_iterator(fs::path(sysRoot) / cls, ec)) {
            if (e.path().filename().string().rfind("usbtmc", 0) == 0) nodes.push_back(e.path());
        }
    }
    // Directory order is unspecified; sorting makes the choice repeatable when several instruments
    // match. The order is by text, so usbtmc10 comes before usbtmc2.
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        // The "device" link leads to the USB interface's directory. Its parent is the device
        // itself, which holds the vendor, product and serial files, while the interface number is
        // read one level lower.
        fs::path iface = fs::canonical(node / "device", ec);
        // A node can vanish while the scan runs, so one that no longer resolves is skipped.
        if (ec) continue;
        fs::path dev = iface.parent_path();
        auto vendor = hexAttr(dev / "idVendor");
        auto product = hexAttr(dev / "idProduct");
        if (!vendor || !product || *vendor != a.vendor || *product != a.product) continue;
        // Serial and interface number narrow the match only when the address names them; otherwise
        // the first device with the right vendor and product wins.
        if (a.serial && readAttr(dev / "serial") != *a.serial) continue;
        if (a.interfaceNumber) {
            auto number = hexAttr(iface / "bInterfaceNumber");
            if (!number || static_cast<int>(*number) != *a.interfaceNumber) continue;
        }
        return (fs::path(devRoot) / node.filename()).string();
    }
    return std::nullopt;
}

KernelSession::KernelSession(std::string resourceName, std::unique_ptr<KernelIo> io, int timeoutMs)
    : Session(std::move(resourceName)), io_(std::move(io)) {
    // io_ is already set by the initializer list, so this reaches the driver and can throw.
    setTimeout(timeoutMs);
    unsigned char on = 1;
    // Remembers whether the driver cleans up after a timeout by itself. Where it refuses this
    // ioctl, readOnce sends the abort instead.
    autoAbort_ = io_->ioctl(USBTMC_IOCTL_AUTO_ABORT, &on) == 0;
    io_->ioctl(USBTMC_IOCTL_EOM_ENABLE, &on);  // end every write with EOM (the default; older kernels lack it)
}

KernelIo& KernelSession::io() {
    if (!io_) throw ConnectionClosedError(resource_name + ": session closed");
    return *io_;
}

// Takes the error as an argument because callers may issue an abort ioctl first, which can
// overwrite errno.
void KernelSession::fail(const char* what, int err) {
    std::string text = resource_name + ": " + what + ": ";
    if (err == ETIMEDOUT) throw TimeoutError(text + "no answer within " + std::to_string(timeout_ms_) + " ms");
    if (isGone(err)) throw ConnectionClosedError(text + "the instrument went away (" + std::strerror(err) + ")");
    throw Error(text + std::strerror(err));
}

void KernelSession::setTimeout(int ms) {
    Session::setTimeout(ms);
    // Requests of 20 ms and -5 ms both become 100, while 2500 passes unchanged.
    unsigned v = std::max<unsigned>(kMinKernelTimeoutMs, static_cast<unsigned>(std::max(ms, 0)));
    // After a close there is no driver to tell, so only the stored value changes.
    if (io_ && io_->ioctl(USBTMC_IOCTL_SET_TIMEOUT, &v) != 0) fail("set timeout", errno);
}

void KernelSession::send(std::string_view bytes) {
    KernelIo& d = io();
    std::size_t done = 0;
    while (done < bytes.size()) {
        long r = d.write(bytes.data() + done, bytes.size() - done);
        if (r < 0) {
            int err = errno;
            if (err == EINTR) continue;
            // Ends the unfinished transfer so the next command does not run into its remains. The
            // result is ignored, since the timeout is the error to report.
            if (err == ETIMEDOUT) d.ioctl(USBTMC_IOCTL_ABORT_BULK_OUT, nullptr);
            fail("write", err);
        }
        done += static_cast<std::size_t>(r);
    }
}

long KernelSession::readOnce(char* dst, std::size_t n) {
    KernelIo& d = io();
    for (;;) {
        long r = d.read(dst, n);
        // Zero is a valid result here, unlike on a socket; receiveSome decides what an empty read
        // means.
        if (r >= 0) return r;
        int err = errno;
        if (err == EINTR) continue;
        // Leave the pipe clean for the next command when the driver does not.
        if (!autoAbort_ && err == ETIMEDOUT) d.ioctl(USBTMC_IOCTL_ABORT_BULK_IN, nullptr);
        fail("read", err);
    }
}

bool KernelSession::endedMessage(long got, std::size_t asked) {
    // The end of message as the last transfer's header said; kernels without
    // that ioctl end a read short at the end of a message.
    unsigned char attr = 0;
    if (io().ioctl(USBTMC_IOCTL_MSG_IN_ATTR, &attr) == 0) return (attr & 0x01) != 0;
    // If 4096 bytes were asked for, 100 received means the end and 4096 means there may be more. A
    // message of exactly 4096 bytes then ends with an empty read, which also counts as short.
    return static_cast<std::size_t>(got) < asked;
}

Session::Received KernelSession::receiveSome(char* dst, std::size_t n, Clock::time_point) {
    n = std::min(n, kReadChunk);
    // A read may legally deliver nothing; only an empty message ends here.
    for (int i = 0; i < kMaxEmptyReads; ++i) {
        const long r = readOnce(dst, n);
        const bool eom = endedMessage(r, n);
        // Only a read that is empty and does not end the message goes round again, and the loop
        // limit keeps a device that sends nothing else from holding the caller forever.
        if (r > 0 || eom) return {static_cast<std::size_t>(r), eom};
    }
    throw Error(resource_name + ": read: the device keeps sending empty replies");
}

void KernelSession::clearTransport() {
    if (io().ioctl(USBTMC_IOCTL_CLEAR, nullptr) != 0) fail("clear", errno);
}

// Destroying the object closes the descriptor; a second close finds it empty and does nothing.
void KernelSession::closeTransport() { io_.reset(); }

}  // namespace visa::usbtmc
