/*
 * Recognises the format version in a header's text, tells which versions carry a data-bit entry,
 * and stops numbers no record can use before they reach a ChannelHeader.
 */
#include "record/channel_header.h"

#include <cmath>
#include <cstring>

#include "driver/console.h"

namespace headers {

std::optional<Version> findVersion(std::string_view text) {
    if (text.find("3.0A") != std::string_view::npos) return Version::V30A;
    if (text.find("2.0EP") != std::string_view::npos) return Version::V20EP;
    if (text.find("2.0E") != std::string_view::npos) return Version::V20E;
    if (text.find("2.0MA") != std::string_view::npos) return Version::V20MA;
    return std::nullopt;
}

double soundValue(const HeaderEntry& e, double value) {
    const char* need = nullptr;
    if (std::strcmp(e.name, kSamplingPeriod.name) == 0) {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused too.
        if (!(value > 0) || !std::isfinite(value)) need = "a positive finite number";
    } else if (std::strcmp(e.name, kVerticalScale.name) == 0) {
        // A negative scale passes; only zero and non-finite values are refused.
        if (value == 0 || !std::isfinite(value)) need = "a finite non-zero number";
    } else if (!std::isfinite(value)) {
        need = "a finite number";
    }
    if (need) throw ImpossibleValue(e, console::format("%s is %g: not %s", e.name, value, need));
    return value;
}

bool hasDataBitEntry(Version v) { return v == Version::V30A || v == Version::V20EP; }

}  // namespace headers
