// What the files that store values (sigrok sessions, WAV) share: the record's
// own description kept beside the values so that Korvane reads its files back
// exactly, the codes recovered from the values, and the defaults a record
// takes from another program's file, which has values and a sample rate only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"

namespace recordmeta {

using Source = hdf5file::Source;
using Attribute = hdf5file::Attribute;

// The checks every save makes before it writes: one to four channels of the
// same length, header entries and a data width (none when `logicToo` and the
// record holds logic channels). Returns the analog channel count.
// Throws std::runtime_error("Failed to save <path>: <reason>").
std::size_t checkSavable(const std::string& path, const Record& record, bool logicToo = false);

// The float a code becomes in a file of values: the plot's own conversion.
inline float valueScale(const Record& record, std::size_t slot) {
    return static_cast<float>(record.vdiv[slot] / *record.steps_per_vdiv);
}

// The record's description as a JSON text: the root attributes and per-channel
// attributes of the HDF5 layout (docs/hdf5-layout.md), without the samples.
std::string describe(const Record& record, const Source& source, const std::vector<Attribute>& extra = {});

// A record's shape read back from describe(): everything but the samples, and
// the source it names. Nothing, with the reason in `why`, for another text.
struct Shape {
    Record record;
    Source source;
};
std::optional<Shape> parse(std::string_view text, std::string& why);

// The codes of n values at `scale`, into out (room for n): false when a value
// is not exactly a whole code times the scale (the values were changed since
// Korvane wrote them) or the code leaves the 16-bit range.
inline bool exactCodes(const float* values, std::size_t n, float scale, std::int16_t* out) {
    // A value near a whole code is all that matters, so the inverse and a
    // truncating conversion (inline, unlike lround) do; NaN and far values
    // land outside the range and fail the check.
    const double inverse = 1.0 / static_cast<double>(scale);
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        double q = static_cast<double>(values[i]) * inverse;
        if (!(q > -1e6 && q < 1e6)) q = 1e6;
        const int c = static_cast<int>(q + (q >= 0 ? 0.5 : -0.5));
        ok &= c >= -32768 && c <= 32767 && static_cast<float>(c) * scale == values[i];
        out[i] = static_cast<std::int16_t>(c);
    }
    return ok;
}
// The same into 32-bit codes, for records whose codes leave the 16-bit range.
inline bool exactCodes(const float* values, std::size_t n, float scale, std::int32_t* out) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = static_cast<double>(values[i]) / static_cast<double>(scale);
        const long long c = std::llround(std::isfinite(q) && std::fabs(q) < 2147483647.0 ? q : 0.0);
        ok &= static_cast<float>(c) * scale == values[i];
        out[i] = static_cast<std::int32_t>(c);
    }
    return ok;
}

// Another program's channel: values in volts, nothing else known. The record
// is 15-bit (3200 codes per division), vertical position 0, the vertical
// scale the smallest of four significant digits that shows the largest value
// within 4 divisions, t0 = 0. foreignScale gives the scale for the largest
// magnitude; foreignChannel then fills slot `slot` with that scale and the
// default header entries (docs/sr-layout.md lists them).
constexpr int kForeignWidth = 7;  // data bits - 8
double foreignVdiv(float largest);
void foreignChannel(Record& record, std::size_t slot, const std::string& name, double vdiv, double dt, std::size_t n);
// The sampling period of n samples at `rate` per second, by the rule every
// header value follows: throws headers::ImpossibleValue when the period, or
// the record's span from t0 = 0, is not finite and positive (a rate of 0, inf,
// nan, or one so large or small that its period rounds to 0 or inf).
double foreignPeriod(double rate, std::size_t n);
// The codes of values at the foreign scale vdiv / 3200 (they always fit 16 bits).
inline void foreignCodes(const float* values, std::size_t n, double vdiv, std::int16_t* out) {
    const double perCode = 3200.0 / vdiv;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::lround(values[i] * perCode));
}
// Record-wide fields of a foreign record of n samples per channel.
void foreignRecord(Record& record, std::size_t n);

// "12.5 MHz" style rate text sigrok writes and reads, from a sample period.
std::string rateText(std::uint64_t hertz);
// Whole hertz nearest 1/dt; nothing when dt is not positive or the rate is beyond 64 bits.
std::optional<std::uint64_t> roundedRate(double dt);
// One line on the console when `rate` is not exactly 1/dt: the file states a rounded rate.
void noteRounding(double dt, std::uint64_t rate, const std::string& path);

// The time now in UTC, "2026-12-15T10:15:30Z", as files note when they were saved.
std::string utcNow();
// A UTC calendar time as milliseconds since the epoch (fields as written:
// month 1-12); the caller checks that it reads back as written, which a day
// the month does not have (February 31) does not.
std::int64_t utcMillis(int year, int month, int day, int hour, int minute, int second, int ms);

}  // namespace recordmeta
