/*
 * Turns fault options such as a glitch at a given rate into runs of overwritten samples in a
 * simulated record. parseFault reads one option's text into a Fault, faultSpans draws where the
 * faults fall in one channel of one record, and applyFaults or applyFaultsWire writes them over
 * samples already generated. Places come from hashing the seed, channel, fault index and record
 * number, with no state kept between calls, so equal arguments give equal spans. That lets a
 * record be overlaid chunk by chunk, in any order, from one list of spans.
 */
#include "faults.h"

#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// A well-mixed number from a few others: the same on every run and machine.
uint64_t mix(uint64_t x) {
    // Each step can be undone (an addition, xor-shifts, odd multipliers), so different inputs
    // never give the same result.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so the result never
// rounds up to 1.
double unit(uint64_t x) { return double(mix(x) >> 11) / 9007199254740992.0; }  // [0, 1)

// The number must fill the whole text, so "5x" and "" fail, as do infinities and NaN; v is
// overwritten even on failure.
bool number(const std::string& text, double& v) {
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(v);
}

// "5ns", "2.5us", "1e-3", "3 ms" -> seconds.
bool seconds(const std::string& text, double& v) {
    // Zero and negative times are refused, which leaves a width of 0 free to mean "not given" in
    // faultSpans.
    char* end = nullptr;
    v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v <= 0) return false;
    std::string rest = end;
    rest.erase(0, rest.find_first_not_of(' '));
    static const std::pair<const char*, double> kUnits[] = {{"", 1}, {"s", 1}, {"ms", 1e-3}, {"us", 1e-6},
                                                            {"\u00b5s", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}};
    for (const auto& [name, scale] : kUnits)
        if (rest == name) {
            v *= scale;
            return true;
        }
    return false;
}

// Empty parts are kept and there is at least one part: "0.02:" gives "0.02" and "", and the empty
// one is then refused as a number or time.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(by, from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// Limits to the signed range of the given bits before rounding, e.g. -128..127 for 8; bits may be
// at most 16 to fit the result.
int16_t clampCode(double code, int bits) {
    const double top = double((1 << (bits - 1)) - 1);
    return int16_t(std::lround(std::clamp(code, -top - 1, top)));
}

}  // namespace

const char* faultName(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::Glitch: return "glitch";
    case Fault::Kind::Runt: return "runt";
    case Fault::Kind::Dropout: return "dropout";
    }
    return "";
}

std::string faultHelp() {
    return "  --glitch [CH=]RATE:WIDTH    a glitch: the signal jumps to its opposite peak for WIDTH\n"
           "                      (e.g. 5ns), RATE per record on average (0.02: one in 50)\n"
           "  --runt [CH=]RATE:LEVEL[:WIDTH]  a runt: the signal goes to LEVEL volts for WIDTH\n"
           "                      (default a fifth of a half cycle) and back\n"
           "  --dropout [CH=]RATE:TIME    the signal drops to 0 V for TIME\n"
           "                      (faults go on CH, default 1, in the middle of a half cycle,\n"
           "                      at least one sample wide: a record spans 10 ms, so a sample\n"
           "                      is 1 us at 10000 points and a 5ns glitch needs --points\n"
           "                      2000000; repeatable: --seed N, default 1; --log names each)\n"
           "  --seed N            the seed of the faults' places\n";
}

// Returns "" on success, otherwise the error's text, with out possibly half filled.
std::string parseFault(const std::string& option, const std::string& text, Fault& out) {
    out = Fault();
    out.kind = option == "--glitch" ? Fault::Kind::Glitch : option == "--runt" ? Fault::Kind::Runt : Fault::Kind::Dropout;
    std::string rest = text;
    const auto eq = rest.find('=');
    if (eq != std::string::npos) {
        // Just one digit may stand before "=": "2=0.02:5ns" gives channel 2 and leaves "0.02:5ns".
        if (eq != 1 || rest[0] < '1' || rest[0] > '4') return option + ": CH= takes a channel 1..4: " + text;
        out.channel = rest[0] - '0';
        rest = rest.substr(2);
    }
    const auto parts = split(rest, ':');
    const char* form = out.kind == Fault::Kind::Glitch ? "[CH=]RATE:WIDTH"
                       : out.kind == Fault::Kind::Runt ? "[CH=]RATE:LEVEL[:WIDTH]"
                                                       : "[CH=]RATE:TIME";
    const bool sizeOk = out.kind == Fault::Kind::Runt ? (parts.size() == 2 || parts.size() == 3) : parts.size() == 2;
    // The count of parts is checked first, since the code below indexes parts[1] without looking
    // again.
    if (!sizeOk || !number(parts[0], out.rate) || out.rate < 0 || out.rate > 1000)
        return option + " takes " + form + " (RATE 0..1000 per record): " + text;
    if (out.kind == Fault::Kind::Runt) {
        if (!number(parts[1], out.level)) return option + ": LEVEL in volts: " + text;
        if (parts.size() == 3 && !seconds(parts[2], out.width)) return option + ": WIDTH is a time such as 20us: " + text;
    } else if (!seconds(parts[1], out.width)) {
        return option + ": " + (out.kind == Fault::Kind::Glitch ? "WIDTH" : "TIME") + " is a time such as 5ns: " + text;
    }
    return "";
}

std::vector<FaultSpan> faultSpans(const std::vector<Fault>& faults, uint64_t seed, int ch, int bits, long long points,
                                  uint64_t record) {
    std::vector<FaultSpan> spans;
    const ChannelSetup& setup = channelSetup(ch);
    const double dt = samplingPeriod(points);
    const uint64_t n = uint64_t(points);
    const double half = double(points) / (2.0 * setup.cycles);  // samples per half cycle
    for (std::size_t f = 0; f < faults.size(); ++f) {
        const Fault& fault = faults[f];
        if (fault.channel != ch) continue;
        // f counts through the whole list, other channels' faults included, so reordering the
        // options moves the faults.
        const uint64_t key = mix(mix(seed) ^ mix(uint64_t(ch) << 40 ^ uint64_t(f) << 48) ^ record);
        const double whole = std::floor(fault.rate);
        // The fraction of the rate is a chance of one more: 2.3 gives two faults, and a third in
        // about 30% of records.
        const int count = int(whole) + (unit(key) < fault.rate - whole ? 1 : 0);
        for (int k = 0; k < count; ++k) {
            FaultSpan s;
            s.kind = fault.kind;
            const double width = fault.width > 0 ? fault.width / dt : half / 5;
            // At least one sample, so 5 ns at a 1 us period (0.005 samples) still shows; at most
            // n, which keeps n - s.count below from wrapping. Needs points of at least 1.
            s.count = std::clamp<uint64_t>(uint64_t(std::llround(width)), 1, n);
            const uint64_t place = mix(key + uint64_t(k) + 1);
            // A span as wide as a half cycle has no middle to sit in: the offset below would turn
            // negative.
            if (fault.kind == Fault::Kind::Dropout || double(s.count) >= half) {
                s.first = uint64_t(unit(place) * double(n - s.count + 1));
            } else {
                // In the middle of a half cycle, clear of the edges.
                const uint64_t halves = uint64_t(2 * setup.cycles);
                const uint64_t h = uint64_t(unit(place) * double(halves));
                // With half = 1000, h = 3 and a count of 200, the span starts at 3000 + 400 and
                // ends 400 samples before the next half cycle.
                s.first = uint64_t(double(h) * half + (half - double(s.count)) / 2);
            }
            s.first = std::min(s.first, n - s.count);
            const double perVolt = stepsPerDiv(bits) / setup.vdiv;
            switch (fault.kind) {
            // Only the size of the jump is stored; overlay picks the sign from the sample it
            // replaces.
            case Fault::Kind::Glitch: s.code = clampCode(setup.amplitudeDiv * stepsPerDiv(bits), bits); break;
            case Fault::Kind::Runt: s.code = clampCode(fault.level * perVolt, bits); break;
            case Fault::Kind::Dropout: s.code = 0; break;
            }
            spans.push_back(s);
        }
    }
    // Spans may overlap; overlay applies them in this order, so a later start wins, and a glitch
    // there flips what the earlier span wrote.
    std::sort(spans.begin(), spans.end(), [](const FaultSpan& a, const FaultSpan& b) { return a.first < b.first; });
    return spans;
}

namespace {

template <class Read, class Write>
void overlay(const std::vector<FaultSpan>& spans, uint64_t at, std::size_t n, Read read, Write write) {
    // Clips each span to the chunk, whose first sample is number at of the record: span 3400..3599
    // in a chunk from 3500 changes k = 0..99. A span outside leaves a >= b and writes nothing.
    for (const FaultSpan& s : spans) {
        const uint64_t a = std::max(s.first, at), b = std::min(s.first + s.count, at + n);
        for (uint64_t i = a; i < b; ++i) {
            const std::size_t k = std::size_t(i - at);
            if (s.kind == Fault::Kind::Glitch) write(k, int16_t(read(k) >= 0 ? -s.code : s.code));
            else write(k, s.code);
        }
    }
}

}  // namespace

void applyFaults(const std::vector<FaultSpan>& spans, uint64_t at, int16_t* codes, std::size_t n) {
    overlay(spans, at, n, [&](std::size_t k) { return codes[k]; }, [&](std::size_t k, int16_t v) { codes[k] = v; });
}

// Same overlay for samples stored high byte first. Going through bytes gives the same result on
// any host byte order: FF 38 reads as -200 and is written back as FF 38.
void applyFaultsWire(const std::vector<FaultSpan>& spans, uint64_t at, uint16_t* words, std::size_t n) {
    auto read = [&](std::size_t k) {
        uint8_t be[2];
        std::memcpy(be, &words[k], 2);
        return int16_t(uint16_t(be[0] << 8 | be[1]));
    };
    auto write = [&](std::size_t k, int16_t v) {
        const uint8_t be[2] = {uint8_t(uint16_t(v) >> 8), uint8_t(v & 0xff)};
        std::memcpy(&words[k], be, 2);
    };
    overlay(spans, at, n, read, write);
}

}  // namespace sim
