/*
 * Keeps the table of supported USB vendor and product pairs and searches resource names for them.
 * Each search writes the pairs out one by one in its own notation and stops at the first that
 * occurs anywhere in the name.
 */
#include "driver/usb_ids.h"

#include <cstdio>

const std::array<std::pair<std::uint16_t, std::uint16_t>, 10> kSupportedUsbPairs{{
    {0x4B56, 0x0101}, {0x4B56, 0x0102}, {0x4B56, 0x0103}, {0x4B56, 0x0104}, {0x4B56, 0x0105},
    {0x4B56, 0x0201}, {0x4B56, 0x0202}, {0x4B56, 0x0203}, {0x4B56, 0x0204}, {0x4B56, 0x0205},
}};

std::string usbPairHex(std::uint16_t vendor, std::uint16_t product) {
    // Two halves of six characters, the "::" and the terminating zero take 15 bytes, since a
    // 16-bit value never needs more than four hexadecimal digits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%04X::0x%04X", vendor, product);
    return buf;
}

std::string usbPairDecimal(std::uint16_t vendor, std::uint16_t product) {
    return std::to_string(vendor) + "::" + std::to_string(product);
}

namespace {
bool contains(const std::string& name, const std::string& part) {
    return name.find(part) != std::string::npos;
}
}  // namespace

bool hasSupportedUsbPairHex(const std::string& name) {
    for (const auto& [vendor, product] : kSupportedUsbPairs)
        if (contains(name, usbPairHex(vendor, product))) return true;
    return false;
}

bool hasSupportedUsbPairDecimal(const std::string& name) {
    for (const auto& [vendor, product] : kSupportedUsbPairs)
        if (contains(name, usbPairDecimal(vendor, product))) return true;
    return false;
}
