// The record value: scaling of codes to values.
#include "record/record.h"

#include <cctype>
#include <stdexcept>

#include "driver/console.h"

// The value of one code, for example 0.5 V per division over 25 steps gives 0.02 V. A negative ch
// becomes a huge index in the cast, so at() throws for it as it does for a slot above 3.
double Record::step(int ch) const {
    if (!steps_per_vdiv || *steps_per_vdiv == 0) throw std::runtime_error("the record has no data width");
    return vdiv.at(static_cast<std::size_t>(ch)) / *steps_per_vdiv;
}

// Checks everything a conversion depends on before any sample is read; forEachValue calls it
// first, so out() is not called at all for a bad request. The result is a float because it
// multiplies each code in the loop.
float Record::valueScale(int ch, int factor) const {
    if (ch < 0 || ch >= static_cast<int>(iWave.size()))
        throw std::out_of_range(console::format("convertWaveform: no slot %d", ch));
    // A factor of 0 would leave the index in Samples::forEach standing still and divide by zero in
    // convertWaveform.
    if (factor < 1) throw std::invalid_argument(console::format("convertWaveform: factor %d", factor));
    if (!steps_per_vdiv || *steps_per_vdiv == 0)
        throw std::runtime_error("convertWaveform: the record has no data width");
    return static_cast<float>(vdiv[static_cast<std::size_t>(ch)] / *steps_per_vdiv);
}

std::vector<float> Record::convertWaveform(int ch, int factor) const {
    valueScale(ch, factor);  // checks before sizing
    const std::size_t n = iWave[static_cast<std::size_t>(ch)].size();
    // Rounds up, because sample 0 counts even when the last step is incomplete: 10 samples at
    // factor 3 give (10 + 2) / 3 = 4 values, from samples 0, 3, 6 and 9. forEachValue writes
    // exactly that many, so out[i] stays in range.
    std::vector<float> out((n + static_cast<std::size_t>(factor) - 1) / static_cast<std::size_t>(factor));
    forEachValue(ch, factor, [&](std::size_t i, float v) { out[i] = v; });
    return out;
}

// The name goes to the end of ch_list whatever `slot` is, so slots must be filled in order from 0
// for ch_list[s] to name slot s. at() refuses a slot above 3, which the unchecked indexing after
// it relies on.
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

namespace {

// The casts to unsigned char matter: toupper is undefined for the negative values that bytes above
// 127 have where char is signed.
bool sameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Our own naming: every slot is CH1..CH4.
bool ownNames(const Record& r) {
    // Without this the loop would accept a record of logic channels only, having found no name to
    // object to.
    if (r.channelCount() == 0) return false;
    for (std::size_t s = 0; s < r.channelCount(); ++s) {
        const std::string& n = r.ch_list[s];
        if (n.size() != 3 || n.compare(0, 2, "CH") != 0 || n[2] < '1' || n[2] > '4') return false;
    }
    return true;
}

// Digits only, so "-1" and "+1" are names, not positions. At most six digits keeps stoi within
// int, so it cannot throw.
std::optional<int> positionOf(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(text);
}

}  // namespace

std::optional<ChannelChoice> findChannel(const Record& r, const std::string& text) {
    const std::size_t k = r.channelCount();
    auto analog = [&](std::size_t s) { return ChannelChoice{false, static_cast<int>(s), r.ch_list[s]}; };
    // Exact names first, then names that differ only in case (ch1, scl) when one channel has it.
    for (std::size_t s = 0; s < k; ++s)
        if (r.ch_list[s] == text) return analog(s);
    if (const int l = r.logic.find(text); l >= 0) return ChannelChoice{true, l, text};
    // A number is settled in this block and never reaches the search without case. "CH" plus the
    // digits is tried before counting: with slots CH1 and CH3, "3" finds the second slot and "2"
    // finds nothing, while in a record of SDA and SCL "2" counts to SCL.
    if (const auto n = positionOf(text)) {
        const std::string own = "CH" + text;
        for (std::size_t s = 0; s < k; ++s)
            if (r.ch_list[s] == own) return analog(s);
        if (ownNames(r) || *n < 1 || static_cast<std::size_t>(*n) > k) return std::nullopt;
        return analog(static_cast<std::size_t>(*n - 1));
    }
    // Analog and logic matches are counted together, and two or more give nothing rather than a
    // guess: "Scl" is refused when both "SCL" and "scl" exist.
    std::optional<ChannelChoice> found;
    int matches = 0;
    for (std::size_t s = 0; s < k; ++s)
        if (sameNoCase(r.ch_list[s], text)) found = analog(s), ++matches;
    for (std::size_t l = 0; l < r.logic.count(); ++l)
        if (sameNoCase(r.logic.names[l], text)) found = ChannelChoice{true, static_cast<int>(l), r.logic.names[l]}, ++matches;
    return matches == 1 ? found : std::nullopt;
}

std::string heldChannels(const Record& r) {
    std::string text;
    for (std::size_t s = 0; s < r.channelCount(); ++s) text += (text.empty() ? "" : ", ") + r.ch_list[s];
    for (const auto& n : r.logic.names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "no channels" : text;
}

std::string channelAsked(const Record& r, const std::string& text) {
    if (!positionOf(text)) return text;
    // A number counts analog channels only: a file of logic channels has none to count.
    if (r.channelCount() == 0) return "analog channel " + text;
    if (ownNames(r) && text.size() == 1) return "CH" + text;
    return text;
}

ChannelChoice requireChannel(const Record& r, const std::string& text) {
    if (auto c = findChannel(r, text)) return *c;
    throw std::runtime_error("holds no " + channelAsked(r, text) + "; its channels are " + heldChannels(r));
}
