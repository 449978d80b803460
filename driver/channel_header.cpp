/*
 * Tells header formats apart by the version text they contain.
 */
#include "driver/channel_header.h"

namespace headers {

std::optional<Version> findVersion(std::string_view text) {
    if (text.find("3.0A") != std::string_view::npos) return Version::V30A;
    // Tested before "2.0E", which is a substring of "2.0EP" and would otherwise claim these
    // headers.
    if (text.find("2.0EP") != std::string_view::npos) return Version::V20EP;
    if (text.find("2.0E") != std::string_view::npos) return Version::V20E;
    if (text.find("2.0MA") != std::string_view::npos) return Version::V20MA;
    return std::nullopt;
}

bool hasDataBitEntry(Version v) { return v == Version::V30A || v == Version::V20EP; }

}  // namespace headers
