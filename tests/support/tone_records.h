// Records of analytic signals (sums of a sine and an offset per channel) in
// 15-bit codes, for the math channel and reference trace tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "record/record.h"

struct Tone {
    double amplitude = 1;  // volts, peak
    double frequency = 1e3;
    double phase = 0;      // radians at time 0
    double offset = 0;     // volts
    double noise = 0;      // volts, peak of a deterministic pseudo-random term
    double at(double t, std::size_t i) const {
        double v = offset + amplitude * std::sin(2 * M_PI * frequency * t + phase);
        if (noise > 0) {
            std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            v += noise * (static_cast<double>(h % 20001) / 10000.0 - 1);
        }
        return v;
    }
};

// The volts of one code: 1 V per division over 3200 steps (15-bit data).
constexpr double kToneStep = 1.0 / 3200;

// One channel per tone, named CH1, CH2, ... with `n` samples `dt` apart, the
// record centred on `hpos` (sample i stands at hpos - n*dt/2 + i*dt).
inline Record toneRecord(std::size_t n, double dt, const std::vector<Tone>& tones, double hpos = 0,
                         const std::vector<std::string>& units = {}) {
    Record r;
    r.setDataWidth(7);
    r.points_num = static_cast<long long>(n);
    r.dataMode = "Fast";
    const double t0 = hpos - static_cast<double>(n) * dt / 2;
    for (std::size_t c = 0; c < tones.size(); ++c) {
        r.ch_list.push_back("CH" + std::to_string(c + 1));
        r.vdiv[c] = 1.0;
        r.dt[c] = dt;
        r.hpos[c] = hpos;
        r.vunit[c] = c < units.size() ? units[c] : "V";
        r.info[c] = {"Vertical Scale,1.000E+00"};
        std::vector<std::int16_t> codes(n);
        for (std::size_t i = 0; i < n; ++i)
            codes[i] = static_cast<std::int16_t>(std::lround(tones[c].at(t0 + static_cast<double>(i) * dt, i) / kToneStep));
        r.iWave[c].assign(std::move(codes));
    }
    return r;
}

// The time of sample i of a slot, as the record places it.
inline double toneTime(const Record& r, int slot, std::size_t i) {
    const auto s = static_cast<std::size_t>(slot);
    return r.hpos[s] - static_cast<double>(r.iWave[s].size()) * r.dt[s] / 2 + static_cast<double>(i) * r.dt[s];
}
