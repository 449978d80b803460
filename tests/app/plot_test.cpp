// Drawing the record and the screen image on an off-screen QCustomPlot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <qcustomplot.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/waveform_plot.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "support/qt_app.h"

namespace {

// A record of the named channels, n samples each, sample i of slot s = s * 10 + i % 7.
void setRecord(Dso& dso, const std::vector<std::string>& names, long long n, double dt = 1e-6,
               double hpos = 0) {
    dso.ch_list = names;
    dso.points_num = n;
    dso.steps_per_vdiv = 25;
    dso.adc_center = 128;
    for (std::size_t s = 0; s < names.size(); ++s) {
        std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) codes[i] = static_cast<std::int16_t>(s * 10 + i % 7);
        dso.iWave[s].assign(std::move(codes));
        dso.vdiv[s] = 1.0 + s;
        dso.vpos[s] = 0.5 * s;
        dso.dt[s] = dt;
        dso.hpos[s] = hpos;
        dso.vunit[s] = s == 1 ? "mV" : "V";
    }
}

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        plot = std::make_unique<QCustomPlot>();
        plot->resize(800, 400);
    }
    int draw(int mode = 0) {
        return plot::drawWaveform(*plot, dso, mode, [this](int ms) { waits.push_back(ms); });
    }
    // Lays the figure out at a fixed size, as the window or a PNG save does.
    QImage render() { return plot->toPixmap(800, 400).toImage(); }

    Dso dso{nullptr, HostFacts{}};
    std::unique_ptr<QCustomPlot> plot;
    std::vector<int> waits;
};

TEST(Thinning, FactorByLengthAndChannelCount) {
    struct Case {
        long long points;
        int k, f;
    };
    const Case cases[] = {
        {10000000, 1, 1},  {10000000, 4, 1},  {20000000, 1, 2},   {20000000, 2, 4},
        {20000000, 3, 4},  {20000000, 4, 4},  {100000000, 1, 10}, {100000000, 2, 20},
        {100000000, 3, 40}, {200000000, 1, 20}, {200000000, 2, 40}, {200000000, 4, 80},
        {20000001, 1, 1},  {19999999, 2, 1},  {50000000, 1, 1},   {1000, 3, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plot::thinningFactor(c.points, c.k), c.f) << c.points << " samples, k=" << c.k;
}

TEST(TimeAxisTest, ThinnedRecordKeepsItsDurationCentredOnH) {
    // 20 samples thinned by 4: 5 values, 4 periods apart, within the whole record's limits.
    const plot::TimeAxis t = plot::timeAxis(20, 0.5, 3.0, 4);
    EXPECT_DOUBLE_EQ(t.start, -2.0);
    EXPECT_DOUBLE_EQ(t.end, 8.0);
    EXPECT_EQ(t.count, 5);
    EXPECT_DOUBLE_EQ(t.first, -2.0);
    EXPECT_DOUBLE_EQ(t.step, 2.0);
    EXPECT_LT(t.first + (t.count - 1) * t.step, t.end);
}

TEST_F(PlotTest, SingleChannelOfTwentyMillionIsDrawnFromEverySecondSample) {
    const long long n = 20000000;
    setRecord(dso, {"CH1"}, n, 1e-9, 0);
    ASSERT_EQ(draw(), 0);
    ASSERT_EQ(plot->graphCount(), 1);
    auto data = plot->graph(0)->data();
    ASSERT_EQ(data->size(), n / 2);
    const double step = 2e-9;
    EXPECT_DOUBLE_EQ(data->at(0)->key, -0.01);
    EXPECT_NEAR(data->at(1)->key - data->at(0)->key, step, 1e-15);
    // Sample 2 (code 2) is the second value drawn: every second sample from the first,
    // the very values the driver's conversion gives.
    EXPECT_FLOAT_EQ(static_cast<float>(data->at(1)->value), 2 * (1.0f / 25));
    const std::vector<float> converted = dso.convertWaveform(0, 2);
    for (int i : {0, 1, 2, 3, 1234567, 9999999}) EXPECT_EQ(static_cast<float>(data->at(i)->value), converted[i]) << i;
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, -0.01);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, 0.01);
}

TEST_F(PlotTest, UnthinnedRecordWithZeroPositionIsCentredOnZero) {
    setRecord(dso, {"CH1"}, 1000, 1e-3, 0);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, -0.5);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, 0.5);
    auto data = plot->graph(0)->data();
    ASSERT_EQ(data->size(), 1000);
    EXPECT_DOUBLE_EQ(data->at(0)->key, -0.5);
    EXPECT_NEAR(data->at(999)->key, 0.499, 1e-12);
    EXPECT_EQ(plot->xAxis->label(), "Time (sec)");
    EXPECT_EQ(plot->yAxis->label(), "CH1 Units: V");
    EXPECT_EQ(out.out(), "CH1 Units: V\n");
    EXPECT_FALSE(plot->legend->visible());
}

TEST_F(PlotTest, SecondAndFourthChannelColoursAxesAndLegend) {
    setRecord(dso, {"CH2", "CH4"}, 100, 1e-6, 2e-5);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    ASSERT_EQ(plot->graphCount(), 2);
    EXPECT_EQ(plot->graph(0)->pen().color(), QColor("#0060FF"));
    EXPECT_EQ(plot->graph(1)->pen().color(), QColor("#00FF60"));
    EXPECT_EQ(plot->graph(0)->pen().style(), Qt::SolidLine);
    EXPECT_EQ(plot->graph(0)->name(), "CH2");
    EXPECT_EQ(plot->graph(1)->name(), "CH4");

    // Slot 0 on the main axes; slot 1 on its own right-hand axis at the edge.
    EXPECT_EQ(plot->graph(0)->valueAxis(), plot->yAxis);
    QCPAxis* second = plot->graph(1)->valueAxis();
    EXPECT_EQ(second->axisType(), QCPAxis::atRight);
    EXPECT_NE(second, plot->yAxis);
    EXPECT_EQ(plot->graph(1)->keyAxis(), plot->xAxis);
    render();
    EXPECT_EQ(second->offset(), 0);
    EXPECT_EQ(second->label(), "CH4 Units: mV");

    // Eight divisions, shifted by the slot's position.
    EXPECT_DOUBLE_EQ(plot->yAxis->range().lower, -4.0);
    EXPECT_DOUBLE_EQ(plot->yAxis->range().upper, 4.0);
    EXPECT_DOUBLE_EQ(second->range().lower, -8.5);
    EXPECT_DOUBLE_EQ(second->range().upper, 7.5);

    EXPECT_DOUBLE_EQ(plot->xAxis->range().center(), 2e-5);
    EXPECT_TRUE(plot->legend->visible());
    ASSERT_EQ(plot->legend->itemCount(), 2);
    EXPECT_EQ(plot->legend->itemWithPlottable(plot->graph(0)), plot->legend->item(0));
    EXPECT_EQ(plot->axisRect()->insetLayout()->insetAlignment(0), Qt::AlignTop | Qt::AlignRight);
    EXPECT_EQ(out.out(), "CH2 Units: V\nCH4 Units: mV\n");
}

TEST_F(PlotTest, FurtherAxesStandSideBySideAndRepeatedDrawsDoNotPileUp) {
    setRecord(dso, {"CH1", "CH2", "CH3", "CH4"}, 100);
    console::Capture out;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(draw(), 0);
        render();
        EXPECT_EQ(plot->graphCount(), 4);
        EXPECT_EQ(plot->legend->itemCount(), 4);
        QList<QCPAxis*> right;
        for (int s = 1; s < 4; ++s) right << plot->graph(s)->valueAxis();
        EXPECT_EQ(plot->axisRect()->axes(QCPAxis::atRight).size(), 4);  // yAxis2 (hidden) + 3
        // Slot 1 at the edge; each further axis beyond the previous one's labels.
        EXPECT_EQ(right[0]->offset(), 0);
        EXPECT_GE(right[1]->offset(), 60);
        EXPECT_GE(right[2]->offset(), right[1]->offset() + 60);
    }
    // A one-channel draw afterwards leaves only the main axes and no legend.
    setRecord(dso, {"CH3"}, 100);
    ASSERT_EQ(draw(), 0);
    EXPECT_EQ(plot->graphCount(), 1);
    EXPECT_EQ(plot->axisRect()->axes(QCPAxis::atRight).size(), 1);
    EXPECT_FALSE(plot->legend->visible());
    EXPECT_EQ(plot->graph(0)->pen().color(), QColor("#FF0080"));
}

TEST_F(PlotTest, DrawnValuesAreTheDriversConversionForFileAndCaptureSamples) {
    // A file load keeps 32-bit values beyond the 16-bit range; a capture keeps 16-bit codes.
    setRecord(dso, {"CH1", "CH2"}, 1000);
    std::vector<std::int32_t> wide(1000);
    for (int i = 0; i < 1000; ++i) wide[i] = (i - 500) * 1009;
    dso.iWave[1].assign(std::move(wide));
    dso.vdiv[1] = 0.3;
    dso.steps_per_vdiv = 100;
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    for (int s = 0; s < 2; ++s) {
        const std::vector<float> converted = dso.convertWaveform(s, 1);
        ASSERT_EQ(plot->graph(s)->data()->size(), static_cast<int>(converted.size()));
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(static_cast<float>(plot->graph(s)->data()->at(i)->value), converted[i]) << s << " " << i;
    }
}

TEST_F(PlotTest, NameWithoutChannelDigitIsDrawnGrey) {
    for (const char* name : {"CH5", "CH0", "MATH", "C"}) EXPECT_EQ(plot::channelColour(name), QColor("#808080")) << name;
    EXPECT_EQ(plot::channelColour("CH1"), QColor("#C0B020"));
    setRecord(dso, {"REF"}, 10);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    EXPECT_EQ(plot->graph(0)->pen().color(), QColor("#808080"));
}

TEST_F(PlotTest, FailedTraceReturnsMinusOneAfterTheWaitInCaptureMode) {
    // Slot 1 holds fewer samples than the record length: its trace cannot be drawn.
    setRecord(dso, {"CH1", "CH2"}, 100);
    dso.iWave[1].assign(std::vector<std::int16_t>(60, 1));
    struct Case {
        int mode;
        std::vector<int> waits;
        bool retryLine;
    };
    for (const Case& c : {Case{1, {5000}, true}, Case{0, {}, false}}) {
        waits.clear();
        console::Capture out;
        EXPECT_EQ(draw(c.mode), -1);
        EXPECT_EQ(waits, c.waits);
        const std::string text = out.out();
        EXPECT_NE(text.find("\ne: "), std::string::npos) << text;
        EXPECT_EQ(text.find("Trying to plot again!\n") != std::string::npos, c.retryLine) << text;
        EXPECT_FALSE(plot->legend->visible());
    }
}

int tracePixels(const QImage& im, QColor c, int top, int bottom) {
    int count = 0;
    for (int y = std::max(0, top); y < std::min(im.height(), bottom); ++y)
        for (int x = 0; x < im.width(); ++x) {
            const QColor p = im.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 60)
                ++count;
        }
    return count;
}

TEST_F(PlotTest, LongRecordKeepsANarrowPeakAfterPanAndZoom) {
    // A flat million-sample record with one sample at full scale: far more
    // samples than pixels, so each column is reduced before it is drawn.
    const long long n = 1000000;
    setRecord(dso, {"CH1"}, n, 1e-6, 0);
    std::vector<std::int16_t> codes(n, 0);
    codes[500001] = 100;  // 4 V at 1 V per division: the top of the plot
    dso.iWave[0].assign(std::move(codes));
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    auto peakShown = [&] {
        const QImage shot = render();
        const int top = plot->axisRect()->top();
        return tracePixels(shot, QColor("#C0B020"), top, top + 40) > 0;
    };
    EXPECT_TRUE(peakShown());
    const double span = plot->xAxis->range().size();
    plot->xAxis->moveRange(span / 7);  // pan: the peak moves left
    EXPECT_TRUE(peakShown());
    plot->xAxis->setRange(-0.0002, 0.0004);  // zoom in around it: about one sample per pixel
    EXPECT_TRUE(peakShown());
    plot->xAxis->setRange(-0.4, -0.2);  // only flat samples in view
    EXPECT_FALSE(peakShown());
}

TEST_F(PlotTest, RedrawOfTheSameLengthShowsTheNewSamples) {
    setRecord(dso, {"CH1", "CH2"}, 5000);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    render();
    dso.iWave[0].assign(std::vector<std::int16_t>(5000, 50));
    dso.iWave[1].assign(std::vector<std::int16_t>(5000, -25));
    dso.hpos[0] = 1.0;
    ASSERT_EQ(draw(), 0);
    ASSERT_EQ(plot->graphCount(), 2);
    for (int i : {0, 2500, 4999}) {
        EXPECT_FLOAT_EQ(static_cast<float>(plot->graph(0)->data()->at(i)->value), 50 * (1.0f / 25));
        EXPECT_FLOAT_EQ(static_cast<float>(plot->graph(1)->data()->at(i)->value), -25 * (2.0f / 25));
    }
    EXPECT_DOUBLE_EQ(plot->graph(0)->data()->at(0)->key, 1.0 - 0.0025);
    EXPECT_DOUBLE_EQ(plot->graph(1)->data()->at(0)->key, 1.0 - 0.0025);
}

TEST_F(PlotTest, ImageViewHidesAxesAndShowsThePicture) {
    setRecord(dso, {"CH1", "CH2"}, 100);
    console::Capture out;
    ASSERT_EQ(draw(), 0);

    QImage im(800, 480, QImage::Format_RGB888);
    im.fill(QColor(0, 252, 0));
    plot::showImage(*plot, im);
    EXPECT_EQ(plot->graphCount(), 0);
    EXPECT_FALSE(plot->legend->visible());
    for (QCPAxis* axis : plot->axisRect()->axes()) EXPECT_FALSE(axis->visible());
    const QImage shot = render();
    EXPECT_EQ(shot.pixelColor(400, 200), QColor(0, 252, 0));

    // The next draw brings the axes back.
    ASSERT_EQ(draw(), 0);
    EXPECT_TRUE(plot->xAxis->visible());
    EXPECT_TRUE(plot->yAxis->visible());
    EXPECT_FALSE(plot->yAxis->rangeReversed());
    EXPECT_EQ(plot->itemCount(), 0);
}

}  // namespace
