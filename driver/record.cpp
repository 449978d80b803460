// The record value: scaling of codes to values.
#include "driver/record.h"

#include <stdexcept>

#include "driver/console.h"

// The value of one code step: a vdiv of 0.5 with 25 steps per division gives 0.02. A channel
// outside vdiv throws from at().
double Record::step(int ch) const {
    if (!steps_per_vdiv || *steps_per_vdiv == 0) throw std::runtime_error("the record has no data width");
    return vdiv.at(static_cast<std::size_t>(ch)) / *steps_per_vdiv;
}

// Thins by keeping one sample in every `factor`, without averaging, so a short peak between two
// kept samples does not show in the result.
std::vector<float> Record::convertWaveform(int ch, int factor) const {
    if (ch < 0 || ch >= static_cast<int>(iWave.size()))
        throw std::out_of_range(console::format("convertWaveform: no slot %d", ch));
    if (factor < 1) throw std::invalid_argument(console::format("convertWaveform: factor %d", factor));
    if (!steps_per_vdiv || *steps_per_vdiv == 0)
        throw std::runtime_error("convertWaveform: the record has no data width");

    const Samples& wave = iWave[static_cast<std::size_t>(ch)];
    const std::size_t step = static_cast<std::size_t>(factor);
    const float scale = static_cast<float>(vdiv[static_cast<std::size_t>(ch)] / *steps_per_vdiv);
    std::vector<float> out;
    // Rounded up, because sample 0 is kept even when the last group is incomplete: 10 samples at
    // factor 4 give (10 + 3) / 4 = 3, namely samples 0, 4 and 8.
    out.reserve((wave.size() + step - 1) / step);
    if (wave.isWide()) {
        const std::vector<std::int32_t>& v = wave.wide();
        for (std::size_t i = 0; i < v.size(); i += step) out.push_back(static_cast<float>(v[i]) * scale);
    } else {
        const std::vector<std::int16_t>& v = wave.narrow();
        if (step == 1) {
            out.resize(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]) * scale;
        } else {
            for (std::size_t i = 0; i < v.size(); i += step) out.push_back(static_cast<float>(v[i]) * scale);
        }
    }
    return out;
}
