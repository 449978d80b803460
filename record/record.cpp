// The record value: scaling of codes to values.
#include "record/record.h"

#include <stdexcept>

#include "driver/console.h"

double Record::step(int ch) const {
    if (!steps_per_vdiv || *steps_per_vdiv == 0) throw std::runtime_error("the record has no data width");
    return vdiv.at(static_cast<std::size_t>(ch)) / *steps_per_vdiv;
}

float Record::valueScale(int ch, int factor) const {
    if (ch < 0 || ch >= static_cast<int>(iWave.size()))
        throw std::out_of_range(console::format("convertWaveform: no slot %d", ch));
    if (factor < 1) throw std::invalid_argument(console::format("convertWaveform: factor %d", factor));
    if (!steps_per_vdiv || *steps_per_vdiv == 0)
        throw std::runtime_error("convertWaveform: the record has no data width");
    return static_cast<float>(vdiv[static_cast<std::size_t>(ch)] / *steps_per_vdiv);
}

std::vector<float> Record::convertWaveform(int ch, int factor) const {
    valueScale(ch, factor);  // checks before sizing
    const std::size_t n = iWave[static_cast<std::size_t>(ch)].size();
    std::vector<float> out((n + static_cast<std::size_t>(factor) - 1) / static_cast<std::size_t>(factor));
    forEachValue(ch, factor, [&](std::size_t i, float v) { out[i] = v; });
    return out;
}

void Record::setChannel(std::size_t slot, ChannelHeader h) {
    ch_list.push_back(std::move(h.name));
    vunit.at(slot) = std::move(h.unit);
    vdiv[slot] = h.vdiv;
    vpos[slot] = h.vpos;
    hpos[slot] = h.hpos;
    dt[slot] = h.dt;
    info[slot] = std::move(h.entries);
}

void Record::setDataWidth(int index) {
    adc_center = iAdcCenter.at(static_cast<std::size_t>(index));
    steps_per_vdiv = iStepPerDiv.at(static_cast<std::size_t>(index));
}
