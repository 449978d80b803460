// Logic channels beside the analog slots, and channels chosen by position or
// by their own name: a record with both survives sigrok session and HDF5
// files, a CSV save says it leaves them out, and the names the user gives
// find the channel they mean or are refused naming those there are.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/hdf5file.h"
#include "record/record.h"
#include "files/formats.h"
#include "files/sr_file.h"
#include "record_fixtures.h"
#include "support/temp_dir.h"
#include "support/throws.h"
#include "support/tone_records.h"

namespace {

// Logic channels of `samples` samples of `unitsize` bytes, channel k at bits[k],
// every byte a function of its place so that any shift or swap shows.
LogicChannels logicOf(std::vector<std::string> names, std::vector<int> bits, std::size_t unitsize, std::size_t samples,
                      double dt, double t0 = 0) {
    LogicChannels l;
    l.names = std::move(names);
    l.bits = std::move(bits);
    l.unitsize = unitsize;
    l.samples = samples;
    l.dt = dt;
    l.t0 = t0;
    auto data = std::make_shared<LogicBytes>(samples * unitsize);
    for (std::size_t i = 0; i < data->size; ++i) data->bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xFF);
    l.data = std::move(data);
    return l;
}

// Another program's analog channel names on a tone record.
Record named(Record r, const std::vector<std::string>& names) {
    for (std::size_t s = 0; s < names.size(); ++s) r.ch_list[s] = names[s];
    return r;
}

}  // namespace

TEST(ChannelNames, PositionsAndNamesFindTheirChannel) {
    Record own = toneRecord(10, 1e-6, {{}, {}});
    own.ch_list = {"CH1", "CH3"};
    Record foreign = named(toneRecord(10, 1e-6, {{}, {}}), {"SDA", "SCL"});
    foreign.logic = logicOf({"D0", "data line"}, {0, 1}, 1, 10, 1e-6);
    const struct {
        const Record* record;
        const char* text;
        std::optional<ChannelChoice> found;
    } cases[] = {
        // Our own records: a number is the channel's digit, wherever its slot.
        {&own, "1", ChannelChoice{false, 0, "CH1"}},
        {&own, "3", ChannelChoice{false, 1, "CH3"}},
        {&own, "2", std::nullopt},
        {&own, "ch3", ChannelChoice{false, 1, "CH3"}},
        {&own, "CH4", std::nullopt},
        // Another program's: a number is the position among the analog channels.
        {&foreign, "2", ChannelChoice{false, 1, "SCL"}},
        {&foreign, "3", std::nullopt},
        {&foreign, "0", std::nullopt},
        {&foreign, "SCL", ChannelChoice{false, 1, "SCL"}},
        {&foreign, "scl", ChannelChoice{false, 1, "SCL"}},
        {&foreign, "data line", ChannelChoice{true, 1, "data line"}},
        {&foreign, "d0", ChannelChoice{true, 0, "D0"}},
        {&foreign, "data", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = findChannel(*c.record, c.text);
        ASSERT_EQ(got.has_value(), c.found.has_value());
        if (!got) continue;
        EXPECT_EQ(got->logic, c.found->logic);
        EXPECT_EQ(got->index, c.found->index);
        EXPECT_EQ(got->name, c.found->name);
    }
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { requireChannel(own, "2"); }, "holds no CH2; its channels are CH1, CH3"));
    EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { requireChannel(foreign, "SCK"); },
                                                  "holds no SCK; its channels are SDA, SCL, D0, data line"));
}

TEST(LogicChannels, MixedAndLogicOnlyRecordsSurviveSessionAndHdf5Files) {
    TempDir dir;
    // Analog beside logic channels of two bytes a sample, a gap in the bits, names with blanks.
    Record mixed = named(toneRecord(3000, 1e-6, {{1, 1e3}}), {"SCL analog"});
    mixed.logic = logicOf({"SCL", "SDA", "data line 9"}, {0, 1, 9}, 2, 3000, 1e-6, mixed.hpos[0] - 3000 * 1e-6 / 2);
    LogicChannels only = logicOf({"TX", "D1"}, {0, 1}, 1, 5000, 5e-6);
    Record logicOnly;
    logicOnly.setDataWidth(7);
    logicOnly.dataMode = "Fast";
    logicOnly.points_num = 5000;
    logicOnly.logic = only;
    for (const char* ext : {".sr", ".h5"}) {
        SCOPED_TRACE(ext);
        console::Capture quiet;
        const std::string file = dir.file(std::string("mixed") + ext);
        files::write(file, mixed);
        Record back;
        ASSERT_EQ(back.readRawDataFile(file), 1);
        EXPECT_EQ(back.ch_list, mixed.ch_list);
        EXPECT_EQ(back.iWave[0].narrow(), mixed.iWave[0].narrow());
        expectSameLogic(back.logic, mixed.logic);

        const std::string lone = dir.file(std::string("logic") + ext);
        files::write(lone, logicOnly);
        Record loneBack;
        ASSERT_EQ(loneBack.readRawDataFile(lone), 0);
        EXPECT_TRUE(loneBack.ch_list.empty());
        expectSameLogic(loneBack.logic, only);
    }
}

TEST(LogicChannels, CsvSavesSayTheyLeaveLogicChannelsOut) {
    TempDir dir;
    Record mixed = named(toneRecord(100, 1e-6, {{}}), {"CH1"});
    mixed.info[0] = std::vector<std::string>(27, "x,1");
    mixed.info[0][5] = "Source,CH1";  // a file that reads back as the record's channel
    mixed.logic = logicOf({"SCL", "SDA"}, {0, 1}, 1, 100, 1e-6);
    console::Capture out;
    mixed.writeCsvFile(dir.file("m.csv"));
    EXPECT_NE(out.out().find("Logic channels SCL, SDA left out of " + dir.file("m.csv") +
                              ": a CSV file holds analog channels only.\n"),
              std::string::npos)
        << out.out();
    Record logicOnly;
    logicOnly.setDataWidth(7);
    logicOnly.logic = mixed.logic;
    EXPECT_TRUE(throwsExactly<std::runtime_error>(
        [&] { logicOnly.writeCsvFile(dir.file("l.csv")); },
        "Failed to save " + dir.file("l.csv") + ": a CSV file holds analog channels only, and the record holds logic channels only"));
    // Formats of values keep the analog channels only: a WAV file of a logic-only record is refused.
    EXPECT_TRUE(throwsContaining<std::runtime_error>([&] { files::write(dir.file("l.wav"), logicOnly); },
                                                     {"Failed to save", "no waveform data"}));
}
