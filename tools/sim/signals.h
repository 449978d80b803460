#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bus.h"
#include "faults.h"

namespace sim {

enum class Shape { Sine, Square, Triangle, Noise };

// What one channel of the simulated bench is connected to and how it is set up.
struct ChannelSetup {
    Shape shape;
    double vdiv;          // volts per division
    double posDiv;        // vertical position, divisions (a whole number of codes at every width)
    double amplitudeDiv;  // peak of the signal, divisions
    int cycles;           // periods over the whole record
    const char* label;
};

const ChannelSetup& channelSetup(int ch);  // ch 1..4

// The record spans ten divisions of this timebase whatever its length.
constexpr double kSecondsPerDiv = 1e-3;
constexpr int kHorizontalDivs = 10;

inline int stepsPerDiv(int bits) { return 25 << (bits - 8); }
inline int adcCenter(int bits) { return 1 << (bits - 1); }

// Position of a channel as a code offset, and its vertical position in volts.
int positionSteps(int ch, int bits);
double positionVolts(int ch);
double samplingPeriod(long long points);

// Produces a channel's signed sample codes in order, chunk by chunk, so that a
// record of any length is generated once while it is sent and never held whole.
class SampleSource {
public:
    // With `bus` naming a bus line for the channel, that line instead of its shape.
    SampleSource(int ch, int bits, long long points, const BusSignals* bus = nullptr);
    void next(int16_t* out, std::size_t count);
    // The same codes as big-endian byte pairs, as the block carries them.
    void nextWire(uint16_t* out, std::size_t count);
    // Rare faults to put into the record (see faults.h).
    void setFaults(std::vector<FaultSpan> spans) { faults_ = std::move(spans); }

private:
    Shape shape_;
    void wireTable();  // wire_ from table_, once
    template <typename T>
    void generate(const std::vector<T>& table, T* out, std::size_t count);

    std::vector<int16_t> table_;  // one period, indexed by the top 16 phase bits; or noise
    std::vector<uint16_t> wire_;  // table_ byte-swapped, so a wire chunk is one lookup per sample
    uint64_t phase_ = 0;
    uint64_t increment_ = 0;
    uint64_t noise_ = 0;
    std::unique_ptr<BusWave> bus_;
    std::vector<FaultSpan> faults_;
    uint64_t at_ = 0;  // samples produced so far
};

// The channel's value at a fraction of the record (0..1), in divisions; for drawing.
double valueDiv(int ch, double fraction, uint64_t& noiseState);

}  // namespace sim
