// Which VISA resource names the selection window offers, and the table of
// supported USB instruments that the main window's time-out rule shares.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

// (vendor, product) pairs of the supported USB instruments.
extern const std::array<std::pair<std::uint16_t, std::uint16_t>, 10> kSupportedUsbPairs;

// "0x4B56::0x0101": "0x" and four upper-case hexadecimal digits each.
std::string usbPairHex(std::uint16_t vendor, std::uint16_t product);
// "19286::257": decimal, no leading zeros.
std::string usbPairDecimal(std::uint16_t vendor, std::uint16_t product);

// True when the name carries a supported pair in hexadecimal form.
bool hasSupportedUsbPairHex(const std::string& name);
// True when the name carries a supported pair in decimal form.
bool hasSupportedUsbPairDecimal(const std::string& name);

// Sockets, supported USB instruments (either form), serial ports and GPIB.
bool isOfferedResource(const std::string& name);
