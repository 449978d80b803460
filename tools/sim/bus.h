#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The simulator's noise: a xorshift step, fast and the same on every run.
inline uint64_t xorshift(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Serial buses put on channels instead of their usual shapes ("--signal
// CH=SPEC"): the lines of one bus are generated together, drawn with slow
// edges (a slew-limited swing) and noise, so that decoding meets what a probe
// on a real board shows.
struct BusSignals {
    std::array<std::string, 4> given;  // per channel, the --signal text after "="; empty: the usual shape
    double edge = 0.15;               // a full swing takes this fraction of a bit
    double noise = 0.1;               // peak-to-peak noise, fraction of the swing
    bool on(int ch) const { return !given[static_cast<std::size_t>(ch - 1)].empty(); }
};

// Checks the specs of all channels together; the error's text, or "" when sound.
std::string checkBusSignals(const BusSignals& wanted);
std::string busHelp();

// One channel's bus line as signed codes of the channel, chunk by chunk.
class BusWave {
public:
    // Sample i lies at i * dt from the record's start; the line swings
    // between -swing/2 and +swing/2 codes.
    BusWave(const BusSignals& wanted, int ch, double dt, double swing);
    void next(int16_t* out, std::size_t count);

private:
    struct Edge {
        double t;
        bool level;
    };
    std::vector<Edge> edges_;  // in time order, over one repeat of the pattern
    double period_ = 0;        // the pattern repeats after this long
    bool initial_ = true;      // the level before the first edge
    double dt_, swing_, slew_, noise_;
    double y_ = 0;             // 0..1, where the line stands now
    std::size_t next_ = 0;     // next edge of the current repeat
    double base_ = 0;          // start of the current repeat
    bool level_ = true;
    long long sample_ = 0;
    uint64_t random_;
};

}  // namespace sim
