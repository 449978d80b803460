// USB instrument resource names, hexadecimal and decimal, with and without serial
// number and interface number.
#include <gtest/gtest.h>

#include "driver/visa/session.h"
#include "driver/visa/usbtmc_resource.h"

using visa::usbtmc::formatUsbResource;
using visa::usbtmc::parseUsbResource;

// Checks USB name parsing and formatting through two free functions, with no session opened and no
// instrument needed. Tables of names drive the accepting and the refusing test, so covering a new
// form takes one more row. The last test closes the loop: what formatUsbResource writes must come
// back from parseUsbResource with the same values.
TEST(UsbResourceName, ParsesEveryAcceptedForm) {
    // Hexadecimal and decimal rows pair up: 0x4B56 is 4*4096 + 11*256 + 5*16 + 6 = 19286.
    struct Case {
        const char* name;
        int board;
        std::uint16_t vendor, product;
        // Unset for three spellings of no serial number: the field left out, left empty, or given
        // as NOSERIAL.
        std::optional<std::string> serial;
        // Optional because interface 0 must stay distinct from a name without an interface.
        std::optional<int> iface;
    } cases[] = {
        {"USB0::0x4B56::0x0101::SN123::INSTR", 0, 0x4B56, 0x0101, "SN123", {}},
        {"USB0::19286::257::SN123::INSTR", 0, 0x4B56, 0x0101, "SN123", {}},
        {"USB0::0x4B56::0x0205::INSTR", 0, 0x4B56, 0x0205, {}, {}},
        {"USB0::19286::517::INSTR", 0, 0x4B56, 0x0205, {}, {}},
        {"USB0::0x4B56::0x0101::SN123::1::INSTR", 0, 0x4B56, 0x0101, "SN123", 1},
        {"USB0::19286::257::SN123::0::INSTR", 0, 0x4B56, 0x0101, "SN123", 0},
        {"USB0::0x4B56::0x0101::::2::INSTR", 0, 0x4B56, 0x0101, {}, 2},
        {"USB0::0x4B56::0x0101::NOSERIAL::INSTR", 0, 0x4B56, 0x0101, {}, {}},
        {"USB1::0x4b56::0x010a::ab-12.C::instr", 1, 0x4B56, 0x010A, "ab-12.C", {}},
        {"USB::0xFFFF::0::X::INSTR", 0, 0xFFFF, 0, "X", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = parseUsbResource(c.name);
        EXPECT_EQ(a.board, c.board);
        EXPECT_EQ(a.vendor, c.vendor);
        EXPECT_EQ(a.product, c.product);
        EXPECT_EQ(a.serial, c.serial);
        EXPECT_EQ(a.interfaceNumber, c.iface);
    }
}

TEST(UsbResourceName, RejectsMalformedNamesWithAnError) {
    // Limits are probed just past the edge: 65536 is the first value over 16 bits, 256 the first
    // over 8.
    const char* bad[] = {
        "USB0::0x4B56::INSTR",                       // no product
        "USB0::0x4B56::0x0101::SN::RAW",             // not INSTR
        "USB0::0x4B56::0x0101::SN",                  // no INSTR at all
        "USB0::0x1FFFF::0x0101::SN::INSTR",          // vendor above 16 bits
        "USB0::65536::257::SN::INSTR",
        "USB0::0xGG::0x0101::SN::INSTR",
        "USB0::-5::0x0101::SN::INSTR",
        "USB0::0x::0x0101::SN::INSTR",
        "USB0::0x4B56::0x0101::SN::x1::INSTR",       // interface not a number
        "USB0::0x4B56::0x0101::SN::256::INSTR",
        "USB0::0x4B56::0x0101::SN::1::2::INSTR",     // too many fields
        "USBx::0x4B56::0x0101::SN::INSTR",
        "ASRL1::INSTR",
    };
    // An exception of an unrelated type fails the test too.
    for (const char* name : bad) EXPECT_THROW(parseUsbResource(name), visa::Error) << name;
}

TEST(UsbResourceName, ListedNamesUseFourUpperCaseHexDigitsAndParseBack) {
    std::string name = formatUsbResource(0x4b56, 0x010a, "SN9");
    EXPECT_EQ(name, "USB0::0x4B56::0x010A::SN9::INSTR");
    auto a = parseUsbResource(name);
    EXPECT_EQ(a.vendor, 0x4B56);
    EXPECT_EQ(a.product, 0x010A);
    EXPECT_EQ(a.serial, "SN9");
}
