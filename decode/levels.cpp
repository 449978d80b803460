/*
 * Turns a record's analog samples and logic bits into one byte per sample. Thresholds are parsed
 * from text or derived from the signal's state levels, and adding a channel converts them once
 * into integer sample codes, so the packing loop compares raw codes without scaling. Packing then
 * ORs one channel after another into the output bytes. An analog channel's level is carried
 * between chunks, so chunks must be packed in order.
 */
#include "decode/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "decode/catalogue.h"

namespace decode {
namespace {

// The level is a running state: a code over `above` sets it, one from `below` up to `above` keeps
// it, a lower one clears it. With above 4, below 2 and a low start, codes 3, 5, 3, 1 give 0, 1, 1,
// 0. The final level is returned for the next chunk.
template <class T>
bool compare(const T* x, std::size_t count, std::int64_t above, std::int64_t below, bool level, std::uint8_t bit,
             std::uint8_t* out) {
    const T hi = static_cast<T>(above), lo = static_cast<T>(below);
    unsigned s = level;
    for (std::size_t i = 0; i < count; ++i) {
        s = static_cast<unsigned>(x[i] > hi) | (s & static_cast<unsigned>(x[i] >= lo));
        out[i] = static_cast<std::uint8_t>(out[i] | (s << bit));
    }
    return s != 0;
}

// Codes that keep a value in a T: comparing against a clamped bound gives the
// same answer for every code a T holds.
template <class T>
std::int64_t clampTo(double v) {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min()) - 1;
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1;
    return static_cast<std::int64_t>(std::max(lo, std::min(hi, v)));
}

}  // namespace

Threshold parseThreshold(const std::string& text, const std::string& name) {
    auto number = [&](const std::string& part) {
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        // strtod stops at the first character it cannot use, so anything left over, such as a unit
        // or a second colon, is refused; "inf" and "nan" parse but are not finite.
        if (part.empty() || *end != '\0' || !std::isfinite(v))
            throw InvalidRequest(name + " takes V or LOW:HIGH in the channel's unit: " + text);
        return v;
    };
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        const double v = number(text);
        return {v, v};
    }
    const Threshold t{number(text.substr(0, colon)), number(text.substr(colon + 1))};
    if (t.high < t.low) throw InvalidRequest(name + " LOW:HIGH needs LOW <= HIGH: " + text);
    return t;
}

std::optional<Threshold> stateThreshold(const Record& record, int slot, analysis::SampleRange range) {
    const auto m = analysis::stateLevels(record, slot, range);
    if (!m) return std::nullopt;
    const double amplitude = m->top - m->base;
    const double middle = m->base + amplitude / 2;
    // fabs keeps low at or below high whichever state level is larger; base 0 and top 3 give 1.2
    // to 1.8.
    return Threshold{middle - 0.1 * std::fabs(amplitude), middle + 0.1 * std::fabs(amplitude)};
}

void LogicPacker::add(const Record& record, int slot, Threshold threshold) {
    if (channels_.size() == 8) throw std::length_error("at most 8 channels are packed");
    const double step = record.step(slot);
    // The thresholds are divided by this step, so a zero, infinite or NaN one is refused first.
    if (!(step != 0) || !std::isfinite(step)) throw std::invalid_argument("the channel has no scale");
    Channel c;
    c.samples = &record.iWave.at(static_cast<std::size_t>(slot));
    // In codes; a negative scale turns the comparison round.
    double low = threshold.low / step, high = threshold.high / step;
    if (step < 0) std::swap(low, high);
    const bool wide = c.samples->isWide();
    auto bound = [&](double v) { return wide ? clampTo<std::int32_t>(v) : clampTo<std::int16_t>(v); };
    // Codes are whole numbers, so rounding high down and low up changes no comparison: bounds of 2
    // and 4.5 codes become below 2 and above 4.
    c.above = bound(std::floor(high));
    // A plain threshold: low is everything not above it.
    c.below = low == high ? c.above + 1 : bound(std::ceil(low));
    c.middle = (low + high) / 2;
    channels_.push_back(c);
}

void LogicPacker::addLogic(const Record& record, int index) {
    if (channels_.size() == 8) throw std::length_error("at most 8 channels are packed");
    Channel c;
    c.logic = &record.logic;
    // A negative index throws here too, since the cast makes it huge.
    c.bit = record.logic.bits.at(static_cast<std::size_t>(index));
    channels_.push_back(c);
}

namespace {

// Bit `bit` of each of count samples of `unitsize` bytes into bit k of out.
void extract(const std::uint8_t* in, std::size_t unitsize, int bit, std::size_t count, unsigned k, std::uint8_t* out) {
    in += bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] | (((in[i * unitsize] >> shift) & 1u) << k));
}

}  // namespace

// Once packing has started, an analog channel reports the level carried out of the last chunk and
// ignores `first`, so ask for the starting levels before the first pack. A sample past the end
// reads low.
std::uint8_t LogicPacker::levelsAt(std::size_t first) const {
    std::uint8_t levels = 0;
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const Channel& c = channels_[k];
        bool level = false;
        if (c.logic) {
            if (first < c.logic->samples) {
                const std::uint8_t byte = c.logic->bytes()[first * c.logic->unitsize + static_cast<std::size_t>(c.bit / 8)];
                level = (byte >> (c.bit % 8)) & 1;
            }
        } else {
            level = c.started ? c.level : first < c.samples->size() && (*c.samples)[first] > c.middle;
        }
        levels = static_cast<std::uint8_t>(levels | (level << k));
    }
    return levels;
}

void LogicPacker::pack(std::size_t first, std::size_t count, std::uint8_t* out) {
    // The helpers only OR bits in, so leftovers from an earlier chunk would read as high levels.
    std::fill(out, out + count, std::uint8_t(0));
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        Channel& c = channels_[k];
        if (c.logic) {
            if (first + count > c.logic->samples) throw std::out_of_range("packing past the record's end");
            extract(c.logic->bytes() + first * c.logic->unitsize, c.logic->unitsize, c.bit, count, static_cast<unsigned>(k), out);
            continue;
        }
        if (first + count > c.samples->size()) throw std::out_of_range("packing past the record's end");
        // The first sample may lie between the bounds, where the comparator keeps its previous
        // level; the middle decides what that is. An empty call leaves the channel unstarted.
        if (!c.started && count) {
            c.level = (*c.samples)[first] > c.middle;
            c.started = true;
        }
        const auto bit = static_cast<std::uint8_t>(k);
        c.level = c.samples->isWide()
                      ? compare(c.samples->wide().data() + first, count, c.above, c.below, c.level, bit, out)
                      : compare(c.samples->narrow().data() + first, count, c.above, c.below, c.level, bit, out);
    }
}

}  // namespace decode
