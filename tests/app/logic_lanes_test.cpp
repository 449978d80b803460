// Logic channels drawn as lanes under the traces, on their time axis: edges
// where the samples change at every zoom, a summary that agrees with the
// samples, and the window's decode panel offering them by name.
#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/logic_summary.h"
#include "analysis/summary.h"
#include "app/panels/decode_panel.h"
#include "app/panels/overview_strip.h"
#include "driver/console.h"
#include "render/logic_lanes.h"
#include "render/waveform_plot.h"
#include "support/event_wait.h"
#include "support/qt_app.h"
#include "support/tone_records.h"

namespace {

// Logic channels of n samples `dt` apart from t0 on two-byte samples: "clock"
// (bit 0) toggles every `period` samples, "steady" (bit 9) stays high,
// "burst" (bit 12) toggles every sample from n/2 on.
LogicChannels crafted(std::size_t n, double dt, double t0, std::size_t period) {
    LogicChannels l;
    l.names = {"clock", "steady", "burst"};
    l.bits = {0, 9, 12};
    l.unitsize = 2;
    l.samples = n;
    l.dt = dt;
    l.t0 = t0;
    auto data = std::make_shared<LogicBytes>(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned word = ((i / period) % 2) | (1u << 9) | ((i >= n / 2 && i % 2) ? 1u << 12 : 0u);
        data->bytes[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
        data->bytes[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    l.data = std::move(data);
    return l;
}

plot::LogicLanes* lanesOf(QCustomPlot& plot) {
    for (int i = 0; i < plot.plottableCount(); ++i)
        if (auto* l = dynamic_cast<plot::LogicLanes*>(plot.plottable(i))) return l;
    return nullptr;
}

std::vector<double> strokes(const QVector<QLineF>& lines) {
    std::vector<double> x;
    for (const QLineF& l : lines)
        if (l.x1() == l.x2()) x.push_back(l.x1());
    return x;
}

class Lanes : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        plot.resize(1000, 500);
    }
    void draw(std::shared_ptr<const Record> r) {
        console::Capture quiet;
        ASSERT_EQ(plot::drawWaveform(plot, r, nullptr), 0);
        plot.toPixmap(1000, 500);  // lays the figure out as a paint does
    }
    QCustomPlot plot;
};

}  // namespace

TEST(LogicSummaryRanges, AgreeWithTheSamples) {
    const LogicChannels l = crafted(100000, 1e-6, 0, 37);
    const analysis::LogicSummary s(l, 3);
    std::mt19937 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        std::size_t a = random() % l.samples, b = random() % l.samples;
        if (trial % 3 == 0) b = std::min(l.samples - 1, a + random() % 200);
        if (a > b) std::swap(a, b);
        std::uint8_t ors[2], ands[2];
        s.range(l, a, b, ors, ands);
        std::uint8_t wantOr[2] = {0, 0}, wantAnd[2] = {0xFF, 0xFF};
        for (std::size_t i = a; i <= b; ++i)
            for (int k = 0; k < 2; ++k) {
                wantOr[k] |= l.bytes()[2 * i + k];
                wantAnd[k] &= l.bytes()[2 * i + k];
            }
        ASSERT_EQ(ors[0], wantOr[0]) << a << ".." << b;
        ASSERT_EQ(ors[1], wantOr[1]) << a << ".." << b;
        ASSERT_EQ(ands[0], wantAnd[0]) << a << ".." << b;
        ASSERT_EQ(ands[1], wantAnd[1]) << a << ".." << b;
    }
    EXPECT_LT(s.bytes(), l.samples * 2 / 16);
}

TEST_F(Lanes, EdgesWhereTheSamplesChangeUnderTheTraces) {
    auto r = std::make_shared<Record>(toneRecord(2000, 1e-6, {{1, 1e3}}));
    r->logic = crafted(2000, 1e-6, r->hpos[0] - 2000 * 1e-6 / 2, 100);
    draw(r);
    plot::LogicLanes* lanes = lanesOf(plot);
    ASSERT_NE(lanes, nullptr);
    QCPAxis* key = lanes->keyAxis();
    // In an axis rect of their own under the traces', on the same times.
    EXPECT_NE(key->axisRect(), plot.axisRect());
    EXPECT_GT(key->axisRect()->top(), plot.axisRect()->bottom() - 1);
    EXPECT_EQ(key->range(), plot.xAxis->range());

    // Zoomed in: the clock's edges stand at the times its samples change.
    plot::showTimes(plot, r->logic.t0 + 250e-6, r->logic.t0 + 750e-6);
    EXPECT_EQ(key->range(), plot.xAxis->range());
    plot.toPixmap(1000, 500);
    const auto lines = lanes->lines();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<double> want;
    for (int i = 300; i <= 700; i += 100) want.push_back(key->coordToPixel(r->logic.t0 + i * 1e-6));
    const std::vector<double> got = strokes(lines[0]);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1.0) << i;
    // The steady channel: one line at its lane's high level, no edge.
    ASSERT_EQ(lines[1].size(), 1);
    EXPECT_EQ(lines[1][0].y1(), lines[1][0].y2());
    EXPECT_NEAR(lines[1][0].y1(), lanes->valueAxis()->coordToPixel(1 + 0.8), 1.0);

    // The whole record: the burst's columns each change, a stroke per column, none of it lost.
    plot::showTimes(plot, r->logic.t0, r->logic.t0 + 2000e-6);
    plot.toPixmap(1000, 500);
    const auto whole = lanes->lines();
    const std::vector<double> burst = strokes(whole[2]);
    const double from = key->coordToPixel(r->logic.t0 + 1000e-6), to = key->coordToPixel(r->logic.t0 + 1999e-6);
    EXPECT_GE(burst.size(), static_cast<std::size_t>(to - from) - 2);

    // A record without logic channels takes the lanes away.
    draw(std::make_shared<Record>(toneRecord(2000, 1e-6, {{1, 1e3}})));
    EXPECT_EQ(lanesOf(plot), nullptr);
    EXPECT_EQ(plot.plotLayout()->elementCount(), 1);
}

TEST_F(Lanes, LogicChannelsAloneTakeThePlotsAxes) {
    auto r = std::make_shared<Record>();
    r->setDataWidth(7);
    r->dataMode = "Fast";
    r->logic = crafted(5000, 5e-6, 0, 250);
    r->points_num = 5000;
    draw(r);
    plot::LogicLanes* lanes = lanesOf(plot);
    ASSERT_NE(lanes, nullptr);
    EXPECT_EQ(lanes->keyAxis(), plot.xAxis);
    EXPECT_DOUBLE_EQ(plot.xAxis->range().lower, 0);
    EXPECT_DOUBLE_EQ(plot.xAxis->range().upper, 5000 * 5e-6);
    EXPECT_EQ(strokes(lanes->lines()[0]).size(), 19u);
}

// A record of logic channels alone: the strip under the plot spans their
// times (it was empty, so it could not be dragged or clicked) and shows each
// channel high, low or both per pixel column.
TEST(OverviewLogic, LogicChannelsAloneFillTheStrip) {
    qapp();
    auto r = std::make_shared<Record>();
    r->setDataWidth(7);
    r->logic = crafted(5000, 5e-6, 1e-3, 250);
    r->points_num = 5000;
    const auto summary = std::make_shared<const analysis::Summary>(analysis::summarize(*r));
    OverviewStrip strip;
    strip.resize(500, OverviewStrip::kHeight);
    strip.setRecord(r, summary);
    EXPECT_DOUBLE_EQ(strip.extent().first, 1e-3);
    EXPECT_DOUBLE_EQ(strip.extent().second, 1e-3 + 5000 * 5e-6);
    strip.setVisibleSpan(strip.extent().first, strip.extent().second);
    const QImage image = strip.grab().toImage();
    const int h = OverviewStrip::kHeight;
    const double band = double(h - 2) / 3;
    // Whether lane c is drawn at its top (high) or bottom (low) row in column x.
    auto drawn = [&](int c, int x, bool top) {
        const int y = top ? int(1 + band * c) + 1 : int(1 + band * (c + 1)) - 1;
        return image.pixelColor(x, y) == plot::LogicLanes::laneColour(static_cast<std::size_t>(c));
    };
    int clockHigh = 0, clockLow = 0;
    for (int x = 5; x < 495; ++x) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(drawn(1, x, true) && !drawn(1, x, false));  // "steady" is high throughout
        // "burst" is low, then toggles every sample from the middle on: both in each column.
        if (x <= 248) EXPECT_TRUE(!drawn(2, x, true) && drawn(2, x, false));
        if (x >= 252) EXPECT_TRUE(drawn(2, x, true) && drawn(2, x, false));
        clockHigh += drawn(0, x, true);
        clockLow += drawn(0, x, false);
    }
    EXPECT_GT(clockHigh, 200);
    EXPECT_GT(clockLow, 200);
}

TEST(DecodePanelLogic, OffersLogicChannelsAndPicksThemForTheirRoles) {
    qapp();
    console::Capture quiet;
    DecodePanel panel;
    panel.setActive(true);
    ASSERT_TRUE(waitUntil([&] { return !panel.busy(); }));
    auto r = std::make_shared<Record>(toneRecord(4000, 1e-6, {{1, 1e3}}));
    r->ch_list = {"SCL analog"};
    r->logic = crafted(4000, 1e-6, r->hpos[0] - 4000 * 1e-6 / 2, 10);
    r->logic.names = {"SCL", "SDA", "D2"};
    panel.setRecord(r);
    ASSERT_TRUE(panel.choose("i2c"));
    const auto scl = panel.roleBoxes.find("scl");
    ASSERT_NE(scl, panel.roleBoxes.end());
    QStringList items;
    for (int i = 0; i < scl->second->count(); ++i) items << scl->second->itemText(i);
    EXPECT_EQ(items, QStringList({"-", "SCL analog", "SCL", "SDA", "D2"}));
    // Named for their roles: the logic SCL and SDA play them.
    EXPECT_EQ(scl->second->currentText(), "SCL");
    EXPECT_EQ(panel.roleBoxes.at("sda")->currentText(), "SDA");
}
