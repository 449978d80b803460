// Records as captures leave them, and the check that a file gave one back
// exactly: shared by the tests of every record file format.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/console.h"
#include "record/record.h"
#include "test_fixtures.h"

#include "support/throws.h"

namespace {

// The call throws a runtime_error of one line that begins with `start` and contains `part`.
template <class F>
::testing::AssertionResult throwsOneLine(F&& call, const std::string& start, const std::string& part = "") {
    return throwsWhere<std::runtime_error>(call, [&](const std::string& text) {
        if (text.rfind(start, 0) != 0 || text.find(part) == std::string::npos)
            return "expected \"" + start + "...\" with \"" + part + "\"";
        return std::string(text.find('\n') == std::string::npos ? "" : "on more than one line");
    });
}

// A slot's header list as a capture leaves it: the instrument's entries with
// "Mode,Fast" before the data-bit entry (when there is one) and the closing label.
std::vector<std::string> captureHeader(const std::string& format, const std::string& source,
                                       std::optional<int> bits) {
    std::vector<std::string> list;
    std::stringstream text(fixtures::header(format, source, bits, ""));
    for (std::string entry; std::getline(text, entry, ';');) list.push_back(entry);
    list.insert(list.begin() + 24, "Mode,Fast");
    return list;
}

// A captured record: 16-bit codes covering the extremes, distinct scales per slot.
Record capturedRecord(const std::string& format, int bits, int channels, std::size_t n) {
    Record r;
    const bool hasBits = format == "3.0A" || format == "2.0EP";
    for (int s = 0; s < channels; ++s) {
        const std::string name = "CH" + std::to_string(s + 1);
        r.ch_list.push_back(name);
        r.info[s] = captureHeader(format, name, hasBits ? std::optional<int>(bits) : std::nullopt);
        r.vdiv[s] = 0.2 * (s + 1);
        r.vpos[s] = -0.4 + s;
        r.hpos[s] = 1e-3 / 3;  // not a short decimal: must come back to the last bit
        r.dt[s] = 1e-6 / 7;
        r.vunit[s] = s == 1 ? "A" : "V";
        std::vector<int16_t> codes(n);
        for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int16_t>((i * 2897 + s * 101) % 65536 - 32768);
        if (n >= 3) codes[0] = -32768, codes[1] = 32767, codes[2] = 0;
        r.iWave[s].assign(std::move(codes));
    }
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = iStepPerDiv[bits - 8];
    r.adc_center = iAdcCenter[bits - 8];
    return r;
}

void expectSameRecord(const Record& in, const Record& out) {
    ASSERT_EQ(in.ch_list, out.ch_list);
    EXPECT_EQ(in.points_num, static_cast<long long>(out.iWave[0].size()));
    EXPECT_EQ(in.steps_per_vdiv, out.steps_per_vdiv);
    EXPECT_EQ(in.adc_center, out.adc_center);
    EXPECT_EQ(in.dataMode, out.dataMode.value_or("Fast"));
    for (std::size_t s = 0; s < out.ch_list.size(); ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        EXPECT_EQ(in.info[s], out.info[s]);
        EXPECT_EQ(in.vunit[s], out.vunit[s]);
        EXPECT_EQ(in.vdiv[s], out.vdiv[s]);
        EXPECT_EQ(in.vpos[s], out.vpos[s]);
        EXPECT_EQ(in.hpos[s], out.hpos[s]);
        EXPECT_EQ(in.dt[s], out.dt[s]);
        ASSERT_EQ(in.iWave[s].size(), out.iWave[s].size());
        for (std::size_t i = 0; i < out.iWave[s].size(); ++i) ASSERT_EQ(in.iWave[s][i], out.iWave[s][i]) << i;
    }
}

void expectSameLogic(const LogicChannels& a, const LogicChannels& b) {
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.bits, b.bits);
    EXPECT_EQ(a.unitsize, b.unitsize);
    ASSERT_EQ(a.samples, b.samples);
    EXPECT_DOUBLE_EQ(a.dt, b.dt);
    EXPECT_NEAR(a.t0, b.t0, 1e-12);
    ASSERT_TRUE(a.data && b.data);
    EXPECT_EQ(std::memcmp(a.bytes(), b.bytes(), a.samples * a.unitsize), 0);
}

Record load(const std::string& path) {
    Record r;
    console::Capture quiet;
    EXPECT_GT(r.readRawDataFile(path), 0);
    return r;
}

}  // namespace
