/*
 * Turns USB instrument resource names into addresses and back, and words the error for a refused
 * open. parseUsbResource splits the name at each "::", checks the field count and both ends, then
 * converts the fields one by one, and each failed check throws an Error that quotes the whole
 * name. Numeric fields have their length capped before conversion, so the standard conversion
 * functions cannot overflow.
 */
#include "driver/visa/usbtmc_resource.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "driver/visa/session.h"

namespace visa::usbtmc {
namespace {

// Adjacent separators give an empty field, and the result has at least one element even for an
// empty string. "USB0::1::2::::INSTR" gives five fields, the fourth empty.
std::vector<std::string> splitFields(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find("::", start);
        if (at == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 2;
    }
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so the byte goes through unsigned
    // char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A 16-bit identifier: "0x" and hex digits, or plain decimal digits.
std::optional<std::uint16_t> parseId(const std::string& s) {
    std::string digits = s;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        digits = s.substr(2);
        base = 16;
    }
    // Six digits at most (999999 or 0xFFFFFF) keep stoul in range; a longer string could make it
    // throw its own exception instead of giving nullopt.
    if (!allDigits(digits, base) || digits.size() > 6) return std::nullopt;
    unsigned long v = std::stoul(digits, nullptr, base);
    if (v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

bool isUsbResource(const std::string& name) {
    return upper(name.substr(0, 3)) == "USB";
}

UsbAddress parseUsbResource(const std::string& name) {
    auto bad = [&](const std::string& why) {
        return Error("not a USB instrument name: " + name + " (" + why + ")");
    };
    std::vector<std::string> f = splitFields(name);
    if (f.size() < 4 || !isUsbResource(f[0])) throw bad("expected USB<board>::<vendor>::<product>[::<serial>][::<interface>]::INSTR");
    if (upper(f.back()) != "INSTR") throw bad("only INSTR resources are supported");
    if (f.size() > 6) throw bad("too many fields");

    UsbAddress a;
    std::string board = f[0].substr(3);
    if (!board.empty()) {
        if (!allDigits(board, 10) || board.size() > 4) throw bad("board number '" + board + "'");
        a.board = std::stoi(board);
    }
    auto vendor = parseId(f[1]);
    if (!vendor) throw bad("vendor id '" + f[1] + "'");
    auto product = parseId(f[2]);
    if (!product) throw bad("product id '" + f[2] + "'");
    a.vendor = *vendor;
    a.product = *product;
    // With five fields the fourth is the serial number, even when it looks like an interface
    // number. To give an interface and no serial, leave the field empty:
    // "USB0::0x4B56::0x0101::::1::INSTR".
    if (f.size() >= 5 && !f[3].empty() && f[3] != kUnknownSerial) a.serial = f[3];
    if (f.size() == 6) {
        if (!allDigits(f[4], 10) || f[4].size() > 3 || std::stoi(f[4]) > 255)
            throw bad("interface number '" + f[4] + "'");
        a.interfaceNumber = std::stoi(f[4]);
    }
    return a;
}

std::string formatUsbResource(std::uint16_t vendor, std::uint16_t product, const std::string& serial) {
    char ids[32];
    // The text is 22 characters and a terminator, since 16-bit ids never need more than four hex
    // digits; it fits the buffer.
    std::snprintf(ids, sizeof ids, "USB0::0x%04X::0x%04X::", vendor, product);
    return ids + serial + "::INSTR";
}

std::string permissionDeniedText(const std::string& resource) {
    return "Permission denied opening " + resource +
           ": add your user to the plugdev group and install " + kUdevRuleFile +
           " (the korvane package puts it in /usr/lib/udev/rules.d/; from a source tree copy it to"
           " /etc/udev/rules.d/ and run 'udevadm control --reload'), then log in again and replug the instrument";
}

}  // namespace visa::usbtmc
