// The USB backend as the resource manager sees it, on a machine without USB
// instruments, and the permission advice it gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/visa/usb_backend.h"
#include "driver/visa/usbtmc_resource.h"
#include "support/temp_dir.h"
#include "support/throws.h"

TEST(UsbBackend, HandlesUsbNamesOnly) {
    auto b = visa::makeUsbBackend();
    // The prefix is matched in either letter case, and the ids may be hexadecimal or decimal.
    EXPECT_TRUE(b->handles("USB0::0x4B56::0x0101::SN::INSTR"));
    EXPECT_TRUE(b->handles("usb0::19286::257::INSTR"));
    EXPECT_FALSE(b->handles("ASRL/dev/ttyUSB0::INSTR"));
    EXPECT_FALSE(b->handles("TCPIP0::10.0.0.2::3000::SOCKET"));
}

TEST(UsbBackend, ListingWithoutInstrumentsIsEmptyNotAnError) {
    auto b = visa::makeUsbBackend();
    std::vector<std::string> names;
    ASSERT_NO_THROW(names = b->list());
    // An instrument may be plugged in where the test runs, so the list need not be empty; what it
    // holds must look like a USB name. rfind with position 0 tests the prefix without searching
    // the rest of the string.
    for (const auto& n : names) EXPECT_EQ(n.rfind("USB0::0x", 0), 0u) << n;
}

TEST(UsbBackend, WithoutAUsbBusListingIsEmptyAndOpeningSaysWhy) {
    // Counts how often the backend asks for a USB context. Creating the backend does not ask;
    // list() and open() ask once each, which gives the 2 expected below.
    int starts = 0;
    auto b = visa::makeUsbBackend([&]() -> std::shared_ptr<visa::usbtmc::LibusbContext> {
        ++starts;
        throw visa::Error("USB is not available (LIBUSB_ERROR_OTHER: Other error)");
    });
    // The same failure has two outcomes: list() swallows it and returns nothing, while open()
    // passes the reason on to the caller.
    EXPECT_TRUE(b->list().empty());
    EXPECT_TRUE(throwsContaining<visa::Error>([&] { b->open("USB0::0x4B56::0x0101::SN::INSTR"); }, "USB is not available"));
    EXPECT_EQ(starts, 2);  // a failed start is tried again, the bus may appear later
}

TEST(UsbBackend, OpeningAnAbsentOrMalformedNameIsAnErrorNamingIt) {
    auto b = visa::makeUsbBackend();
    // The first name is well formed but its serial number should match no device; the second has
    // no product id. In both cases the error has to repeat the name as it was given.
    for (const char* name : {"USB0::0x4B56::0x0101::NO-SUCH-SERIAL-7::INSTR", "USB0::0x4B56::INSTR"}) {
        EXPECT_TRUE(throwsContaining<visa::Error>([&] { b->open(name); }, name));
    }
}

TEST(UsbBackend, PermissionAdviceNamesTheGroupAndAnExistingRuleFile) {
    std::string text = visa::usbtmc::permissionDeniedText("USB0::0x4B56::0x0101::SN::INSTR");
    EXPECT_NE(text.find("Permission denied"), std::string::npos);
    EXPECT_NE(text.find("plugdev"), std::string::npos);
    EXPECT_NE(text.find(visa::usbtmc::kUdevRuleFile), std::string::npos);

    // The rule file is looked up relative to the source tree, so the test needs this variable and
    // fails, rather than skips, when it is not set.
    const char* src = std::getenv("KORVANE_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(src) / visa::usbtmc::kUdevRuleFile)) << "rule file missing";
    const std::string rules = readAll((std::filesystem::path(src) / visa::usbtmc::kUdevRuleFile).string());
    // Every supported instrument, for libusb (usb) and for the kernel driver (usbmisc).
    for (const char* pid : {"0101", "0102", "0103", "0104", "0105", "0201", "0202", "0203", "0204", "0205"}) {
        // Ids are written as sysfs shows them, four lower-case hex digits without 0x.
        std::string usb = "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4b56\", ATTR{idProduct}==\"" + std::string(pid) + "\"";
        // ATTRS, unlike ATTR, also searches the parent devices. The ids belong to the USB device
        // above the usbtmc node, not to the node itself.
        std::string tmc = "SUBSYSTEM==\"usbmisc\", KERNEL==\"usbtmc*\", ATTRS{idVendor}==\"4b56\", ATTRS{idProduct}==\"" + std::string(pid) + "\"";
        EXPECT_NE(rules.find(usb), std::string::npos) << pid;
        EXPECT_NE(rules.find(tmc), std::string::npos) << pid;
    }
}
