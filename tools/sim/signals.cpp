/*
 * Synthesizes the test signals of the four simulated channels. A SampleSource either delegates to
 * a bus wave or precomputes a table of codes, then copies from it chunk by chunk, so a record is
 * never held whole. Phase, noise state and sample position carry over between calls, so chunks
 * must be requested in record order. Faults are applied last, over the finished chunk. valueDiv
 * computes the same shapes directly, without tables, for drawing.
 */
#include "signals.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

const ChannelSetup kSetups[4] = {
    {Shape::Sine, 1.0, 1.0, 2.0, 10, "Sine"},
    {Shape::Square, 2.0, -1.0, 1.5, 10, "Square"},
    {Shape::Triangle, 0.5, -2.0, 1.5, 5, "Ramp"},
    {Shape::Noise, 0.2, 3.0, 0.8, 1, "Noise"},
};

double periodic(Shape shape, double phase) {  // phase in [0, 1)
    switch (shape) {
    case Shape::Sine: return std::sin(2.0 * M_PI * phase);
    case Shape::Square: return phase < 0.5 ? 1.0 : -1.0;
    case Shape::Triangle: return phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    case Shape::Noise: break;
    }
    return 0.0;
}

// Sum of two uniform numbers: noise that clusters around zero, bounded to +-1.
double noiseUnit(uint64_t& s) {
    uint64_t r = xorshift(s);
    double a = double(r & 0xffffffffu) / 4294967296.0;
    double b = double(r >> 32) / 4294967296.0;
    return a + b - 1.0;
}

}  // namespace

// The mask wraps other numbers into the table: 5 gives channel 1.
const ChannelSetup& channelSetup(int ch) { return kSetups[(ch - 1) & 3]; }

// Channel 3 sits at -2 divisions: -50 codes at 8 bits, -800 at 12.
int positionSteps(int ch, int bits) {
    return int(std::lround(channelSetup(ch).posDiv * stepsPerDiv(bits)));
}

double positionVolts(int ch) { return channelSetup(ch).posDiv * channelSetup(ch).vdiv; }

double samplingPeriod(long long points) {
    return kSecondsPerDiv * kHorizontalDivs / double(points);
}

// A bus line swings over three divisions about the channel's position.
constexpr double kBusSwingDivs = 3.0;

SampleSource::SampleSource(int ch, int bits, long long points, const BusSignals* bus) {
    const ChannelSetup& s = channelSetup(ch);
    if (bus && bus->on(ch)) {
        bus_ = std::make_unique<BusWave>(*bus, ch, samplingPeriod(points), kBusSwingDivs * stepsPerDiv(bits));
        return;
    }
    shape_ = s.shape;
    const double scale = s.amplitudeDiv * stepsPerDiv(bits);
    if (shape_ == Shape::Noise) {
        // One long stretch of noise, read from a new random place for every
        // chunk: as cheap per sample as the periodic shapes.
        noise_ = 0x9e3779b97f4a7c15ULL * uint64_t(ch);
        // The size must stay a power of two, since generate wraps its index with size - 1.
        table_.resize(1 << 20);
        for (int16_t& code : table_) code = int16_t(std::lround(scale * noiseUnit(noise_)));
        return;
    }
    table_.resize(65536);
    for (int i = 0; i < 65536; ++i)
        table_[i] = int16_t(std::lround(scale * periodic(shape_, i / 65536.0)));
    // cycles / points of a full turn of the 64-bit phase per sample.
    unsigned __int128 turn = (unsigned __int128)1 << 64;
    // The product needs 128 bits because a full turn, 2^64, overflows 64. With 10 cycles in 10000
    // points the step is 2^64 / 1000, so a period takes 1000 samples. Zero points would divide by
    // zero.
    increment_ = uint64_t(turn * unsigned(s.cycles) / (unsigned long long)points);
}

template <typename T>
void SampleSource::generate(const std::vector<T>& table, T* out, std::size_t count) {
    if (shape_ == Shape::Noise) {
        const std::size_t mask = table.size() - 1;
        std::size_t at = std::size_t(xorshift(noise_)) & mask;
        for (std::size_t i = 0; i < count; ++i) out[i] = table[(at + i) & mask];
        return;
    }
    const T* t = table.data();
    uint64_t phase = phase_;
    for (std::size_t i = 0; i < count; ++i) {
        // The top 16 bits pick one of 65536 entries, and unsigned overflow of the phase starts the
        // next period.
        out[i] = t[phase >> 48];
        phase += increment_;
    }
    phase_ = phase;
}

void SampleSource::next(int16_t* out, std::size_t count) {
    if (bus_) bus_->next(out, count);
    else generate(table_, out, count);
    if (!faults_.empty()) applyFaults(faults_, at_, out, count);
    at_ += count;
}

void SampleSource::nextWire(uint16_t* out, std::size_t count) {
    if (bus_) {
        bus_->next(reinterpret_cast<int16_t*>(out), count);
        for (std::size_t i = 0; i < count; ++i) out[i] = uint16_t(out[i] >> 8 | out[i] << 8);
    } else {
        wireTable();
        generate(wire_, out, count);
    }
    // at_ must still be the index of the chunk's first sample here, so it advances only
    // afterwards.
    if (!faults_.empty()) applyFaultsWire(faults_, at_, out, count);
    at_ += count;
}

void SampleSource::wireTable() {
    if (wire_.empty()) {
        wire_.reserve(table_.size());
        for (int16_t code : table_) {
            // Copying bytes fixes the order in memory whatever the host's: -2 is stored as ff fe.
            const uint8_t be[2] = {uint8_t(uint16_t(code) >> 8), uint8_t(code & 0xff)};
            uint16_t w;
            std::memcpy(&w, be, 2);
            wire_.push_back(w);
        }
    }
}

double valueDiv(int ch, double fraction, uint64_t& noiseState) {
    const ChannelSetup& s = channelSetup(ch);
    if (s.shape == Shape::Noise) return s.amplitudeDiv * noiseUnit(noiseState);
    double phase = fraction * s.cycles;
    // Dropping whole cycles keeps the phase in [0, 1): fraction 0.25 of 10 cycles is 2.5, hence
    // phase 0.5.
    return s.amplitudeDiv * periodic(s.shape, phase - std::floor(phase));
}

}  // namespace sim
