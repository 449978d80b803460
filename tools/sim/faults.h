#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A rare fault put into the records a channel serves: `rate` of them per
// record on average, each in a place drawn from the seed, so a run can be
// repeated.
struct Fault {
    enum class Kind { Glitch, Runt, Dropout };
    Kind kind = Kind::Glitch;
    int channel = 1;
    double rate = 0;   // faults per record
    double width = 0;  // seconds: the glitch's, the dropout's; the runt's (0: a fifth of a half cycle)
    double level = 0;  // runt: the level it reaches, in volts
};

// "[CH=]RATE:WIDTH" (--glitch), "[CH=]RATE:LEVEL[:WIDTH]" (--runt),
// "[CH=]RATE:TIME" (--dropout); times take s, ms, us, ns. Gives the error text,
// or "" when `out` was filled.
std::string parseFault(const std::string& option, const std::string& text, Fault& out);
std::string faultHelp();

// The stretch of one record a fault replaces, in samples.
struct FaultSpan {
    Fault::Kind kind = Fault::Kind::Glitch;
    uint64_t first = 0, count = 0;
    int16_t code = 0;  // the code held (runt, dropout); a glitch jumps to +-code, opposite the signal
};

// The faults of record `record` (0, 1, ... of that channel since start).
std::vector<FaultSpan> faultSpans(const std::vector<Fault>& faults, uint64_t seed, int ch, int bits, long long points,
                                  uint64_t record);
const char* faultName(Fault::Kind kind);

// Puts the spans into codes[0..n), which stand at sample `at` of the record.
void applyFaults(const std::vector<FaultSpan>& spans, uint64_t at, int16_t* codes, std::size_t n);
// The same on big-endian byte pairs.
void applyFaultsWire(const std::vector<FaultSpan>& spans, uint64_t at, uint16_t* words, std::size_t n);

}  // namespace sim
