// The instrument record: up to four channel slots of samples with their scales
// and header entries, and the record-wide values. A plain value apart from the
// instrument I/O: a capture or a file load builds one, and it is handed over
// whole (std::shared_ptr<const Record>) to whatever draws, measures or saves it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/channel_header.h"
#include "record/logic.h"
#include "record/samples.h"

// Sample steps per division and centre code, indexed by data bits minus 8.
extern const std::array<int, 8> iStepPerDiv;
extern const std::array<int, 8> iAdcCenter;

struct Record {
    // Channel slots, filled in capture or file order.
    std::array<Samples, 4> iWave;
    std::array<double, 4> vdiv{}, dt{}, vpos{}, hpos{};
    std::array<std::string, 4> vunit;
    std::array<std::vector<std::string>, 4> info;

    // Record-wide.
    std::vector<std::string> ch_list;
    std::optional<long long> points_num;
    std::optional<int> adc_center, steps_per_vdiv;
    std::optional<std::string> dataType, dataMode;

    // Logic channels beside the slots (sigrok sessions, HDF5 files); the
    // instrument's own paths never fill them.
    LogicChannels logic;

    // Number of filled slots (the length of ch_list, at most 4).
    std::size_t channelCount() const { return ch_list.size() < 4 ? ch_list.size() : 4; }
    // The value of one code of slot ch in the channel's unit: vdiv / steps_per_vdiv.
    double step(int ch) const;

    // Samples of slot ch as values in the channel's unit, every factor-th one.
    std::vector<float> convertWaveform(int ch, int factor) const;
    // The same conversion handed out one value at a time: out(i, value) for the
    // i-th of every factor-th sample of slot ch.
    template <class F>
    void forEachValue(int ch, int factor, F&& out) const {
        const float scale = valueScale(ch, factor);
        std::size_t i = 0;
        iWave[static_cast<std::size_t>(ch)].forEach(static_cast<std::size_t>(factor),
                                                    [&](std::int32_t code) { out(i++, static_cast<float>(code) * scale); });
    }

    // Appends a channel to ch_list and fills slot `slot` from its header.
    void setChannel(std::size_t slot, ChannelHeader h);
    // adc_center and steps_per_vdiv of a data width (data bits - 8, 0 to 7).
    void setDataWidth(int index);

    // Waveform files of every readable format (files/formats.h), by extension:
    // channel count read, or -1 when rejected.
    int readRawDataFile(const std::string& fileName);
    // The same reader on a file's bytes already in memory; the name chooses the
    // kind and appears in messages. Reads nothing outside `bytes`.
    int readRawDataBytes(const std::string& fileName, std::string_view bytes);
    // Writes the record as a Fast CSV file (checks first, then temp file + rename).
    void writeCsvFile(const std::string& fileName) const;

private:
    // The value of one code of slot ch; checks the slot, factor and data width.
    float valueScale(int ch, int factor) const;
};

// A channel the user asks for: by its position (1 = the record's first analog
// channel) or by its own name as the file gives it. Our own records name
// their slots CH1..CH4, and there a number is the channel's digit (CH3 is 3,
// in whichever slot it is).
struct ChannelChoice {
    bool logic = false;  // a logic channel (index into record.logic) or an analog slot
    int index = -1;
    std::string name;
};
// Nothing when the record has no such channel.
std::optional<ChannelChoice> findChannel(const Record& record, const std::string& text);
// The channel, or std::runtime_error("holds no X; its channels are A, B").
ChannelChoice requireChannel(const Record& record, const std::string& text);
// Every channel name, analog then logic: "SDA, SCL" (or "no channels").
std::string heldChannels(const Record& record);
// The name `text` stands for in a message: CH3 for "3" in our own records,
// "analog channel 3" in a record without analog channels.
std::string channelAsked(const Record& record, const std::string& text);
