// The kernel-driver session (/dev/usbtmcN) against a fake device node, and the
// sysfs lookup that finds the node of an instrument.
#include <gtest/gtest.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "driver/visa/usbtmc_kernel.h"
#include "support/throws.h"

using namespace visa::usbtmc;
namespace fs = std::filesystem;

namespace {

// Plays the kernel driver: each read() hands out one queued transfer (or its first n
// bytes), and MSG_IN_ATTR reports whether the last one ended the message.
class FakeNode : public KernelIo {
public:
    // A non-zero err makes the read fail with that errno, and data is then not used. With eom
    // false the message goes on in the next transfer.
    struct Transfer {
        std::string data;
        bool eom = true;
        int err = 0;
    };
    std::deque<Transfer> transfers;
    // When false, the matching ioctl fails with ENOTTY, as on a driver that does not know the
    // request.
    bool attrSupported = true;
    bool autoAbortSupported = true;
    int writeErr = 0;

    std::vector<std::string> writes;
    std::vector<unsigned long> ioctls;
    unsigned timeout = 0;

    // An empty queue fails at once with ETIMEDOUT instead of blocking, so the time-out tests take
    // no real time.
    long read(void* buf, std::size_t n) override {
        if (transfers.empty()) {
            errno = ETIMEDOUT;
            return -1;
        }
        Transfer t = transfers.front();
        // Removed before err is looked at, so a scripted error is reported once and the next read
        // gets the transfer after it.
        transfers.pop_front();
        if (t.err) {
            errno = t.err;
            return -1;
        }
        std::size_t k = std::min(n, t.data.size());
        std::memcpy(buf, t.data.data(), k);
        // What does not fit goes back to the front of the queue with its end flag. Reading 11
        // bytes of a 16-byte transfer leaves 5 for the next call.
        if (k < t.data.size()) transfers.push_front({t.data.substr(k), t.eom, 0});
        // The message has ended when this transfer is used up and was marked as the last one. A
        // partly read transfer reports no end yet.
        lastEom_ = k == t.data.size() && t.eom;
        return static_cast<long>(k);
    }
    long write(const void* buf, std::size_t n) override {
        // Stays in force until a test changes it, unlike the one-time error of a queued transfer.
        if (writeErr) {
            errno = writeErr;
            return -1;
        }
        writes.emplace_back(static_cast<const char*>(buf), n);
        return static_cast<long>(n);
    }
    int ioctl(unsigned long request, void* arg) override {
        // Recorded before the refusal below, so called() also reports requests the node rejected.
        ioctls.push_back(request);
        if (request == USBTMC_IOCTL_SET_TIMEOUT) timeout = *static_cast<unsigned*>(arg);
        if ((request == USBTMC_IOCTL_MSG_IN_ATTR && !attrSupported) ||
            (request == USBTMC_IOCTL_AUTO_ABORT && !autoAbortSupported)) {
            errno = ENOTTY;
            return -1;
        }
        // The answer for this request is a single byte, so the caller's argument must point to
        // one.
        if (request == USBTMC_IOCTL_MSG_IN_ATTR) *static_cast<unsigned char*>(arg) = lastEom_ ? 1 : 0;
        return 0;
    }
    bool called(unsigned long request) const {
        return std::find(ioctls.begin(), ioctls.end(), request) != ioctls.end();
    }

private:
    bool lastEom_ = false;
};

struct KernelRig {
    // Not owned. The session owns the node, so this pointer must not be used once the session has
    // destroyed it.
    FakeNode* node;
    std::unique_ptr<KernelSession> session;
    // The setup runs before the session exists, because the session's constructor already issues
    // ioctls: the time-out of 5000 is in place as soon as the rig is built.
    explicit KernelRig(std::function<void(FakeNode&)> setup = {}) {
        auto n = std::make_unique<FakeNode>();
        node = n.get();
        if (setup) setup(*n);
        session = std::make_unique<KernelSession>("USB0::0x4B56::0x0101::SN1::INSTR", std::move(n), 5000);
    }
};

}  // namespace

TEST(UsbtmcKernel, ReadFollowsTransfersUntilEndOfMessage) {
    KernelRig rig;
    // The first transfer does not end its message, so read() has to fetch the second and join
    // them. It must then stop, or "NEXT" would be swallowed too.
    rig.node->transfers = {{"VENDOR,VX1104E,", false}, {"SN1,1.0\n", true}, {"NEXT\n", true}};
    EXPECT_EQ(rig.session->read(), "VENDOR,VX1104E,SN1,1.0\n");
    EXPECT_EQ(rig.session->read(), "NEXT\n");
}

TEST(UsbtmcKernel, WithoutTheAttributeIoctlAShortReadEndsTheMessage) {
    KernelRig rig([](FakeNode& n) { n.attrSupported = false; });
    // Several full reads, yet within the longest reply a read assembles.
    std::string big(visa::kMaxReplyBytes / 2 + 5, 'b');
    // Both transfers end their message, but the node cannot say so here. The session has to take a
    // read that returned less than it asked for as the end.
    rig.node->transfers = {{big, true}, {"abc\n", true}};
    EXPECT_EQ(rig.session->read(), big);  // a full read asks for more
    EXPECT_EQ(rig.session->read(), "abc\n");
}

TEST(UsbtmcKernel, ReadBytesIsOneReadOfAtMostN) {
    KernelRig rig;
    rig.node->transfers = {{"#9000000004abcd\n", true}};
    // The 11 characters are exactly the block header. The read leaves the data in the node, and
    // the second call returns the 5 remaining bytes although it asks for up to 100.
    EXPECT_EQ(rig.session->readBytes(11), "#9000000004");
    EXPECT_EQ(rig.session->readBytes(100), "abcd\n");
}

TEST(UsbtmcKernel, TimedOutReadIsATimeoutAndAbortsWhenTheDriverDoesNot) {
    // Covers a driver that cleans up after a time-out itself and one that refuses to. The session
    // must send the abort in the second case and leave it out in the first.
    for (bool autoAbort : {true, false}) {
        SCOPED_TRACE(autoAbort);
        KernelRig rig([&](FakeNode& n) { n.autoAbortSupported = autoAbort; });
        rig.node->transfers = {{"", true, ETIMEDOUT}, {"1\n", true}};
        EXPECT_THROW(rig.session->read(), visa::TimeoutError);
        EXPECT_EQ(rig.node->called(USBTMC_IOCTL_ABORT_BULK_IN), !autoAbort);
        // The reply queued behind the error arrives whole, so the time-out leaves the session
        // usable.
        EXPECT_EQ(rig.session->read(), "1\n");
    }
}

TEST(UsbtmcKernel, WriteEndsTheCommandWithLineFeedAndMapsErrors) {
    KernelRig rig;
    rig.session->write("*IDN?");
    EXPECT_EQ(rig.node->writes, std::vector<std::string>{"*IDN?\n"});

    // Repeats the same write while the errno changes, showing that the error type depends on the
    // errno alone.
    auto write = [&] { rig.session->write("*IDN?"); };
    rig.node->writeErr = ETIMEDOUT;
    EXPECT_TRUE(throwsContaining<visa::TimeoutError>(write, ""));
    // After a write that timed out the session aborts the outgoing transfer as well.
    EXPECT_TRUE(rig.node->called(USBTMC_IOCTL_ABORT_BULK_OUT));
    rig.node->writeErr = ENODEV;
    EXPECT_TRUE(throwsContaining<visa::ConnectionClosedError>(write, ""));
    rig.node->writeErr = EIO;
    // The further template arguments are types the error must not be: EIO is neither a time-out
    // nor a lost connection, and the text has to name the resource.
    EXPECT_TRUE((throwsContaining<visa::Error, visa::TimeoutError, visa::ConnectionClosedError>(
        write, "USB0::0x4B56::0x0101::SN1::INSTR")));
}

TEST(UsbtmcKernel, TimeoutClearAndClose) {
    KernelRig rig;
    EXPECT_EQ(rig.node->timeout, 5000u);
    rig.session->setTimeout(20);  // below what the driver accepts
    EXPECT_EQ(rig.node->timeout, 100u);
    // The session reports the value the caller asked for, not the 100 ms given to the driver.
    EXPECT_EQ(rig.session->timeout(), 20);
    rig.session->clear();
    EXPECT_TRUE(rig.node->called(USBTMC_IOCTL_CLEAR));
    rig.session->closeIO();
    EXPECT_THROW(rig.session->read(), visa::ConnectionClosedError);
}

namespace {

// A sysfs tree: class/usbmisc/usbtmcN/device -> the interface folder of a device.
class SysfsTree : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        // The process id and the test's name keep the folders apart when several tests run at
        // once; removing the folder first drops what an interrupted run may have left.
        root = fs::temp_directory_path() / ("usbtmc-sysfs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "class/usbmisc");
    }
    void TearDown() override { fs::remove_all(root); }

    // Builds one instrument. Port 1-2 with interface 00 gives devices/usb1/1-2/1-2:1.00, and the
    // node's device link points at that inner folder. Ids and serial number lie one level above
    // the link's target, so the lookup has to go up to its parent.
    void addNode(const std::string& node, const std::string& port, const char* vid, const char* pid,
                 const char* serial, const char* ifaceNumber) {
        fs::path dev = root / "devices/usb1" / port;
        fs::path iface = dev / (port + ":1." + ifaceNumber);
        fs::create_directories(iface);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the lookup reads it.
        std::ofstream(dev / "idVendor") << vid << "\n";
        std::ofstream(dev / "idProduct") << pid << "\n";
        // A null serial leaves the file out, as for a device that reports no serial number.
        if (serial) std::ofstream(dev / "serial") << serial << "\n";
        std::ofstream(iface / "bInterfaceNumber") << ifaceNumber << "\n";
        fs::create_directories(root / "class/usbmisc" / node);
        fs::create_directory_symlink(iface, root / "class/usbmisc" / node / "device");
    }
    // Searches the test's tree, but composes the result with /dev. That path is text to compare;
    // no such node has to exist on the machine.
    std::optional<std::string> find(const char* name) {
        return findKernelDevice(parseUsbResource(name), root.string(), "/dev");
    }
};

}  // namespace

TEST_F(SysfsTree, FindsTheNodeOfTheInstrumentByIdsSerialAndInterface) {
    // Has the product id the names below ask for, but another vendor, so matching by product alone
    // would return this node.
    addNode("usbtmc0", "1-1", "1234", "0101", "OTHER", "00");
    addNode("usbtmc1", "1-2", "4b56", "0101", "SN1", "00");
    addNode("usbtmc2", "1-3", "4b56", "0101", "SN2", "01");
    addNode("usbtmc3", "1-4", "4b56", "0205", nullptr, "00");

    // Decimal 19286 and 257 equal 0x4B56 and 0x0101. A name without a serial number accepts either
    // SN1 or SN2, and usbtmc1 is expected. An interface number in the name must match: SN2 has
    // interface 01, so asking for 0 finds nothing. NOSERIAL matches the device without a serial
    // file, while a real serial number does not.
    struct Case {
        const char* name;
        std::optional<std::string> node;
    } cases[] = {
        {"USB0::0x4B56::0x0101::SN1::INSTR", "/dev/usbtmc1"},
        {"USB0::19286::257::SN2::INSTR", "/dev/usbtmc2"},
        {"USB0::0x4B56::0x0101::INSTR", "/dev/usbtmc1"},
        {"USB0::0x4B56::0x0101::SN2::1::INSTR", "/dev/usbtmc2"},
        {"USB0::0x4B56::0x0101::SN2::0::INSTR", std::nullopt},
        {"USB0::0x4B56::0x0101::SN3::INSTR", std::nullopt},
        {"USB0::0x4B56::0x0205::NOSERIAL::INSTR", "/dev/usbtmc3"},
        {"USB0::0x4B56::0x0205::SN1::INSTR", std::nullopt},
        {"USB0::0x4B56::0x0102::INSTR", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find(c.name), c.node) << c.name;
}

TEST_F(SysfsTree, NoUsbtmcClassMeansNoNode) {
    // Without the class folder the lookup returns nullopt and does not throw.
    fs::remove_all(root / "class");
    EXPECT_EQ(find("USB0::0x4B56::0x0101::INSTR"), std::nullopt);
}
