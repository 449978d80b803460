// One channel's header: its entries as the instrument or a file gives them, and
// the values a record slot takes from them. Captured headers are searched by
// name, file headers read by position; both go through the one table below.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// An entry the record relies on: its name, and its position in a file's header.
struct HeaderEntry {
    const char* name;
    std::size_t position;
};

namespace headers {
inline constexpr HeaderEntry kMemoryLength{"Memory Length", 1};
inline constexpr HeaderEntry kSource{"Source", 5};
inline constexpr HeaderEntry kUnits{"Vertical Units", 6};
inline constexpr HeaderEntry kVerticalScale{"Vertical Scale", 12};
inline constexpr HeaderEntry kVerticalPosition{"Vertical Position", 13};
inline constexpr HeaderEntry kHorizontalPosition{"Horizontal Position", 16};
inline constexpr HeaderEntry kSamplingPeriod{"Sampling Period", 19};
// Mode and data-bit entries of a complete list (data bits: formats 3.0A and 2.0EP).
inline constexpr std::size_t kModePosition = 24;
inline constexpr std::size_t kDataBitPosition = 25;

// A value no record can be drawn, measured or saved from: a sampling period
// that is not finite and positive, a vertical scale that is not finite and
// non-zero, a position that is not finite. The text names the entry and the
// value ("Sampling Period is inf: not a positive finite number"); each reader
// adds where it stood.
struct ImpossibleValue : std::runtime_error {
    ImpossibleValue(const HeaderEntry& e, const std::string& why) : std::runtime_error(why), entry(e) {}
    HeaderEntry entry;
};
// `value` when entry e may hold it, else throws ImpossibleValue.
double soundValue(const HeaderEntry& e, double value);

// The format versions, tested as substrings in this order ("2.0EP" before "2.0E").
enum class Version { V30A, V20EP, V20E, V20MA };
std::optional<Version> findVersion(std::string_view formatEntry);
// Whether a complete list of this version holds a data-bit entry.
bool hasDataBitEntry(Version v);
}  // namespace headers

struct ChannelHeader {
    std::string name, unit;
    double vdiv = 0, vpos = 0, hpos = 0, dt = 0;
    long long points = 0;
    std::optional<int> width;  // data bits - 8, 0 to 7; nothing when the header's is unusable
    std::string mode = "Fast";
    std::vector<std::string> entries;

    // Takes the name, unit and scales: text(e) is the value text of entry e and
    // number(e) its value as a number; each throws what its source calls for.
    template <class Text, class Number>
    void readScales(Text&& text, Number&& number) {
        name = text(headers::kSource);
        unit = text(headers::kUnits);
        vdiv = headers::soundValue(headers::kVerticalScale, number(headers::kVerticalScale));
        vpos = headers::soundValue(headers::kVerticalPosition, number(headers::kVerticalPosition));
        hpos = headers::soundValue(headers::kHorizontalPosition, number(headers::kHorizontalPosition));
        dt = headers::soundValue(headers::kSamplingPeriod, number(headers::kSamplingPeriod));
    }
};
