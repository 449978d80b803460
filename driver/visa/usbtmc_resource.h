// USB instrument resource names: "USB<board>::<vid>::<pid>[::<serial>][::<interface>]::INSTR".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace visa::usbtmc {

// Listed in place of a serial number that could not be read; opening a name that
// carries it picks the first instrument with the same vendor and product.
inline constexpr const char* kUnknownSerial = "NOSERIAL";

struct UsbAddress {
    int board = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::string> serial;  // none: any instrument of that vendor and product
    std::optional<int> interfaceNumber; // none: the first USBTMC interface
};

// True when `name` names a USB resource at all (prefix "USB", any case).
bool isUsbResource(const std::string& name);
// Parses a USB INSTR name; vendor and product in hexadecimal ("0x4B56") or decimal
// ("19286"). Throws visa::Error naming what is wrong.
UsbAddress parseUsbResource(const std::string& name);
// "USB0::0x4B56::0x0101::<serial>::INSTR", four upper-case hex digits each.
std::string formatUsbResource(std::uint16_t vendor, std::uint16_t product, const std::string& serial);

// The rule file that lets members of the plugdev group reach the instruments.
inline constexpr const char* kUdevRuleFile = "packaging/udev/60-korvane-usbtmc.rules";
// Text of the error raised when the operating system refuses access to `resource`.
std::string permissionDeniedText(const std::string& resource);

}  // namespace visa::usbtmc
