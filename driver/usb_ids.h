// The supported USB instruments: their (vendor, product) pairs and the two
// forms in which resource names carry them. The udev rule in packaging/udev
// grants access to exactly these pairs (a test holds the two together).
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
