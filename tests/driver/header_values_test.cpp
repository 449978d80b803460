// Header values no record can be drawn, measured or saved from: refused by
// every reader and by the capture with one line naming the entry and its
// value; values that are merely extreme load as they stand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/test_fixtures.h"
#include "files/hdf5file.h"
#include "support/header_builder.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace {

struct Crafted {
    std::size_t position;  // of the entry in the instrument's header
    const char* text;      // its value as the header holds it
    double value;          // the same, for an HDF5 attribute
    const char* message;
};

const double kInf = HUGE_VAL;
const double kNan = std::nan("");

const Crafted kRefused[] = {
    {19, "inf", kInf, "Sampling Period is inf: not a positive finite number"},
    {19, "-inf", -kInf, "Sampling Period is -inf: not a positive finite number"},
    {19, "nan", kNan, "Sampling Period is nan: not a positive finite number"},
    {19, "0", 0, "Sampling Period is 0: not a positive finite number"},
    {19, "-1.0E-06", -1e-6, "Sampling Period is -1e-06: not a positive finite number"},
    {12, "0.0", 0, "Vertical Scale is 0: not a finite non-zero number"},
    {12, "nan", kNan, "Vertical Scale is nan: not a finite non-zero number"},
    {12, "inf", kInf, "Vertical Scale is inf: not a finite non-zero number"},
    {13, "-inf", -kInf, "Vertical Position is -inf: not a finite number"},
    {16, "nan", kNan, "Horizontal Position is nan: not a finite number"},
    {16, "inf", kInf, "Horizontal Position is inf: not a finite number"},
};

// Finite values far from any instrument's: each loads as it stands.
const Crafted kExtreme[] = {
    {19, "1e-300", 1e-300, nullptr},
    {19, "4.9e-324", 4.9e-324, nullptr},
    {19, "1e308", 1e308, nullptr},
    {12, "-1.0", -1.0, nullptr},
    {12, "1e-300", 1e-300, nullptr},
    {16, "-1e300", -1e300, nullptr},
};

HeaderSpec spec(const std::string& format, const std::string& source) {
    HeaderSpec s;
    s.format = format;
    s.source = source;
    s.dataBits = 8;
    return s;
}

std::vector<std::string> withEntry(std::vector<std::string> entries, const Crafted& c) {
    const std::string& old = entries.at(c.position);
    entries[c.position] = old.substr(0, old.find(',') + 1) + c.text;
    return entries;
}

// The files a reader is given, each with the crafted value in its channel's
// header, and where the reader's message says it stood.
struct File {
    const char* name;
    std::string bytes;
    std::string where;
};

std::vector<File> filesWith(const Crafted& c) {
    HeaderSpec fast = spec("3.0A", "CH1"), detail = fast;
    fast.mode = "Fast";
    detail.mode = "Detail";
    const auto line = "line " + std::to_string(c.position + 1) + ": ";
    auto lsf = headerEntries(spec("3.0A", "CH1"));
    return {
        {"fast.csv", csvText(withEntry(headerEntries(fast), c), {"1,", "2,"}), line},
        {"detail.csv", csvText(withEntry(headerEntries(detail), c), {"1,0.1", "2,0.2"}), line},
        // The second channel's value is read from its own field of the line.
        {"two.csv",
         csvText(csvHeaderLines({headerEntries(fast), withEntry(headerEntries([&] {
                                                         HeaderSpec s = spec("3.0A", "CH2");
                                                         s.mode = "Fast";
                                                         return s;
                                                     }()),
                                                     c)}),
                 {"1, ,2, ,"}),
         line},
        {"one.lsf", lsfBytes(withEntry(lsf, c), std::string("\x01\x00\x02\x00", 4)),
         "header entry " + std::to_string(c.position) + ": "},
    };
}

Dso offlineDso() { return Dso(nullptr, fixtures::unixHost()); }

}  // namespace

TEST(HeaderValues, EveryFileReaderRefusesValuesNoRecordCanUse) {
    TempDir dir;
    for (const Crafted& c : kRefused) {
        for (const File& f : filesWith(c)) {
            SCOPED_TRACE(std::string(f.name) + " with " + c.text);
            const std::string path = dir.file(f.name);
            writeAll(path, f.bytes);
            Dso dso = offlineDso();
            console::Capture quiet;
            EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { dso.record.readRawDataFile(path); },
                                                          path + ": " + f.where + c.message));
        }
    }
}

TEST(HeaderValues, HdfFilesHoldingThemAreRefusedToo) {
    // The writer stores what the record holds; the reader is the door.
    TempDir dir;
    const std::string csv = dir.file("good.csv"), h5 = dir.file("bad.h5");
    HeaderSpec fast = spec("3.0A", "CH1");
    fast.mode = "Fast";
    writeAll(csv, csvText(headerEntries(fast), {"1,", "2,"}));
    for (const Crafted& c : kRefused) {
        SCOPED_TRACE(c.text);
        Dso good = offlineDso();
        {
            console::Capture quiet;
            ASSERT_EQ(good.record.readRawDataFile(csv), 1);
        }
        double* field = c.position == 19 ? &good.record.dt[0] : c.position == 12 ? &good.record.vdiv[0]
                                       : c.position == 13 ? &good.record.vpos[0] : &good.record.hpos[0];
        *field = c.value;
        hdf5file::write(h5, good.record);
        Dso dso = offlineDso();
        console::Capture quiet;
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { dso.record.readRawDataFile(h5); },
                                                      h5 + ": dataset CH1: " + c.message));
    }
}

TEST(HeaderValues, ExtremeButFiniteValuesLoadAsTheyStand) {
    TempDir dir;
    for (const Crafted& c : kExtreme) {
        for (const File& f : filesWith(c)) {
            SCOPED_TRACE(std::string(f.name) + " with " + c.text);
            const std::string path = dir.file(f.name);
            writeAll(path, f.bytes);
            Dso dso = offlineDso();
            console::Capture quiet;
            // Over so fine a scale, values in volts (Detail) and the position
            // (LSF) become codes beyond 32 bits: refused as such.
            const std::string name = f.name;
            const char* beyond = c.position != 12 || std::fabs(c.value) >= 1 ? nullptr
                                 : name == "detail.csv"                  ? "gives no sample code"
                                 : name == "one.lsf"                     ? "the position code is out of range"
                                                                         : nullptr;
            if (beyond) {
                EXPECT_TRUE(throwsContaining<std::runtime_error>([&] { dso.record.readRawDataFile(path); }, beyond));
                continue;
            }
            ASSERT_GT(dso.record.readRawDataFile(path), 0);
            const std::size_t slot = dso.record.ch_list.size() - 1;
            const double got = c.position == 19 ? dso.record.dt[slot] : c.position == 12 ? dso.record.vdiv[slot] : dso.record.hpos[slot];
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(HeaderValues, ACaptureRefusesThemAndStaysInStepWithTheInstrument) {
    for (const Crafted& c : kRefused) {
        SCOPED_TRACE(c.text);
        fixtures::Connected k;
        HeaderSpec s = spec("3.0A", "CH1");
        s.closing = "Closing";
        k.s->replies.push_back("1\n");
        k.s->replies.push_back(headerReply(withEntry(headerEntries(s), c)));
        k.s->serveBytes(fixtures::block(be16({1, 2, 3})));
        console::Capture quiet;
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { k.dso->getRawData(1); }, c.message));
        EXPECT_TRUE(k.dso->record.ch_list.empty());
        EXPECT_TRUE(k.dso->record.iWave[0].empty());
        // Its block was read past: the next status poll gets the next reply.
        EXPECT_TRUE(k.s->chunks.empty());
    }
}
