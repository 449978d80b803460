// The resources to offer and how they are opened, and the USB id table held
// to the udev rule that grants access to the same instruments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "driver/resources.h"
#include "driver/usb_ids.h"
#include "support/pattern.h"

namespace {

// The hexadecimal and decimal cases name the same pairs: 0x4B56 is 19286, 0x0101 is 257 and 0x0205
// is 517. A change to the accepted pairs has to hold in both notations.
TEST(Resources, OfferedNames) {
    struct Case {
        const char* name;
        bool offered;
    };
    const Case cases[] = {
        {"TCPIP0::192.168.1.5::3000::SOCKET", true},
        {"TCPIP0::192.168.1.5::inst0::INSTR", false},
        {"USB0::0x4B56::0x0101::SN0001::INSTR", true},
        {"USB0::0x4B56::0x0205::SN0001::INSTR", true},
        {"USB0::19286::257::SN0001::INSTR", true},
        {"USB0::19286::517::SN0001::INSTR", true},
        {"USB0::0x4b56::0x0101::SN0001::INSTR", false},   // hexadecimal form is upper case
        {"USB0::0x4B56::0x0106::SN0001::INSTR", false},
        {"USB0::0x4B56::0x0301::SN0001::INSTR", false},
        {"USB0::0x1234::0x0101::SN0001::INSTR", false},
        {"USB0::19286::0257::SN0001::INSTR", false},      // no leading zeros
        {"USB0::19286::262::SN0001::INSTR", false},     // 0x0106
        {"ASRL1::INSTR", true},
        {"ASRL/dev/ttyUSB0::INSTR", true},
        {"GPIB0::7::INSTR", true},
        {"asrl1::INSTR", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isOfferedResource(c.name), c.offered) << c.name;
    // Each helper accepts its own notation only. 0x0203 equals 515, yet the hexadecimal helper
    // refuses the decimal spelling of that same pair.
    EXPECT_TRUE(hasSupportedUsbPairHex("USB0::0x4B56::0x0203::X::INSTR"));
    EXPECT_FALSE(hasSupportedUsbPairHex("USB0::19286::515::X::INSTR"));
    EXPECT_TRUE(hasSupportedUsbPairDecimal("USB0::19286::515::X::INSTR"));
}

TEST(Resources, OfferedListAndEntriesComeFromOneChoice) {
    // Resources and typed entries are filtered separately, and both keep their order.
    // "scope.local:5025" has a single dot and the empty entry none, so neither is offered.
    const OfferedResources offered = offeredResources(
        {"ASRL1::INSTR", "USB0::0x1234::0x0001::X::INSTR", "GPIB0::7::INSTR"},
        {"192.168.1.5:3000", "scope.local:5025", "10.0.0.1", ""});
    EXPECT_EQ(offered.resources, (std::vector<std::string>{"ASRL1::INSTR", "GPIB0::7::INSTR"}));
    // Three dots make an entry; one without its port is still offered (opening it says why).
    EXPECT_EQ(offered.entries, (std::vector<std::string>{"192.168.1.5:3000", "10.0.0.1"}));
}

TEST(Resources, SettingsByKind) {
    struct Case {
        const char* name;
        // An empty optional means the setting must be left unset, which is a different result from
        // zero.
        std::optional<int> timeout, baud;
        std::optional<char> termination;
    };
    // The notation matters here too: the USB name in hexadecimal gets a 5000 ms timeout, while the
    // decimal one gets no settings at all.
    const Case cases[] = {
        {"ASRL/dev/ttyUSB0::INSTR", 10000, 19200, std::nullopt},
        {"TCPIP0::127.0.0.1::5025::SOCKET", 5000, std::nullopt, '\n'},
        {"USB0::0x4B56::0x0101::SN1::INSTR", 5000, std::nullopt, std::nullopt},
        {"USB0::19286::257::SN1::INSTR", std::nullopt, std::nullopt, std::nullopt},
        {"GPIB0::7::INSTR", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The same baud rate goes in for every name, so the empty baud columns show that it is
        // dropped for anything but a serial port.
        const SessionSettings s = settingsFor(c.name, 19200);
        EXPECT_EQ(s.timeoutMs, c.timeout) << c.name;
        EXPECT_EQ(s.baudRate, c.baud) << c.name;
        EXPECT_EQ(s.readTermination, c.termination) << c.name;
        // An expected baud rate doubles as the expected answer of isSerial, so a new serial case
        // must carry one.
        EXPECT_EQ(isSerial(c.name), c.baud.has_value()) << c.name;
    }
}

// Every (vendor, product) the udev rule names, for one subsystem.
std::set<std::pair<int, int>> rulePairs(const std::string& subsystem) {
    // Without the variable the path is relative to the working directory, so the test must then
    // run one level below the source root.
    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : "..") + "/packaging/udev/60-korvane-usbtmc.rules");
    // ASSERT_TRUE can't be used in a function that returns a value. With the file missing, the
    // loop reads nothing and the empty set fails the caller's comparison as well.
    EXPECT_TRUE(in) << "the udev rule file is missing";
    // The "re" delimiter is needed because the pattern itself contains )" and would end a plain
    // raw string. Only four lower-case digits match, vendor before product.
    const std::string pair = R"re(ATTRS?\{idVendor\}=="([0-9a-f]{4})", ATTRS?\{idProduct\}=="([0-9a-f]{4})")re";
    std::set<std::pair<int, int>> pairs;
    for (std::string line; std::getline(in, line);) {
        // A prefix test. The closing quote belongs to it: without it, "usb" would also take in the
        // "usbmisc" lines.
        if (line.rfind("SUBSYSTEM==\"" + subsystem + "\"", 0) != 0) continue;
        const auto m = pattern::find(line, pair);
        // A rule of this subsystem in another layout fails the test instead of being skipped
        // silently.
        EXPECT_TRUE(m) << line;
        // Base 16 turns "4b56" into 19286, so the pairs compare as numbers and letter case plays
        // no part.
        if (m) pairs.emplace(std::stoi((*m)[1], nullptr, 16), std::stoi((*m)[2], nullptr, 16));
    }
    return pairs;
}

TEST(UsbIds, UdevRuleGrantsExactlyTheSupportedInstruments) {
    std::set<std::pair<int, int>> table;
    for (const auto& [vendor, product] : kSupportedUsbPairs) table.emplace(vendor, product);
    // The set merges duplicates, so a smaller size than the table's reveals a repeated pair.
    EXPECT_EQ(table.size(), kSupportedUsbPairs.size()) << "a pair twice in the table";
    // Equality works both ways: a pair missing from the rule fails, and so does one the table
    // doesn't list. Each subsystem must name the full table by itself.
    for (const char* subsystem : {"usb", "usbmisc"}) EXPECT_EQ(rulePairs(subsystem), table) << subsystem;
}

}  // namespace
