// Drawing the record and the screen image on an off-screen QCustomPlot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <qcustomplot.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/summary.h"
#include "render/trace_graph.h"
#include "render/waveform_plot.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "support/qt_app.h"

namespace {

// A record of the named channels, n samples each, sample i of slot s = s * 10 + i % 7.
void setRecord(Dso& dso, const std::vector<std::string>& names, long long n, double dt = 1e-6,
               double hpos = 0) {
    dso.record.ch_list = names;
    dso.record.points_num = n;
    dso.record.steps_per_vdiv = 25;
    dso.record.adc_center = 128;
    for (std::size_t s = 0; s < names.size(); ++s) {
        std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) codes[i] = static_cast<std::int16_t>(s * 10 + i % 7);
        dso.record.iWave[s].assign(std::move(codes));
        dso.record.vdiv[s] = 1.0 + s;
        dso.record.vpos[s] = 0.5 * s;
        dso.record.dt[s] = dt;
        dso.record.hpos[s] = hpos;
        dso.record.vunit[s] = s == 1 ? "mV" : "V";
    }
}

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        plot = std::make_unique<QCustomPlot>();
        plot->resize(800, 400);
    }
    int draw() { return plot::drawWaveform(*plot, dso.record); }
    // Lays the figure out at a fixed size, as the window or a PNG save does.
    QImage render() { return plot->toPixmap(800, 400).toImage(); }
    // A view of t0..t1 (the middle tenth of the record by default), rendered.
    QImage showTimes(double t0 = 0, double t1 = 0) {
        if (t0 == t1) {
            const QCPRange r = plot->xAxis->range();
            t0 = r.center() - r.size() / 20;
            t1 = r.center() + r.size() / 20;
        }
        plot::showTimes(*plot, t0, t1);
        return render();
    }

    Dso dso{nullptr, HostFacts{}};
    std::unique_ptr<QCustomPlot> plot;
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
        EXPECT_EQ(analysis::thinningFactor(c.points, c.k), c.f) << c.points << " samples, k=" << c.k;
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

TEST_F(PlotTest, SingleChannelOfTwentyMillionIsDrawnFromEverySecondSampleAtHomeAndEverySampleZoomed) {
    // Even samples flat at 0, odd ones at full scale: the Home view shows the
    // every-second-sample trace (flat), any shorter view every sample.
    const long long n = 20000000;
    setRecord(dso, {"CH1"}, n, 1e-9, 0);
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n), 0);
    for (long long i = 1; i < n; i += 2) codes[static_cast<std::size_t>(i)] = 100;
    dso.record.iWave[0].assign(std::move(codes));
    ASSERT_EQ(draw(), 0);
    ASSERT_EQ(plot->graphCount(), 1);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, -0.01);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, 0.01);
    render();
    auto data = plot->graph(0)->data();
    ASSERT_GT(data->size(), 0);
    EXPECT_LE(data->size(), 4 * 800);  // a few points per pixel column, not the record
    EXPECT_DOUBLE_EQ(data->at(0)->key, -0.01);
    // The last drawn key is the last of the n / 2 values, two periods apart.
    EXPECT_DOUBLE_EQ((data->constEnd() - 1)->key, -0.01 + (n / 2 - 1) * 2e-9);
    for (const auto& d : *data) ASSERT_EQ(d.value, 0.0);

    showTimes();
    ASSERT_GE(data->size(), 2);
    double highest = 0;
    for (const auto& d : *plot->graph(0)->data()) highest = std::max(highest, d.value);
    EXPECT_FLOAT_EQ(static_cast<float>(highest), 100 * (1.0f / 25));
}

TEST_F(PlotTest, TimeLabelsStayDistinctDeepInALongRecord) {
    setRecord(dso, {"CH1"}, 1000, 1e-5, 0);  // -5 ms to +5 ms
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    for (const auto& view : {std::pair{0.0049995, 0.0049995 + 1e-9}, std::pair{-0.003, -0.003 + 2e-8},
                             std::pair{-0.005, 0.005}}) {
        SCOPED_TRACE(view.first);
        showTimes(view.first, view.second);
        const QVector<QString> labels = plot->xAxis->tickVectorLabels();
        ASSERT_GE(labels.size(), 2);
        for (int i = 1; i < labels.size(); ++i) EXPECT_NE(labels[i - 1], labels[i]);
    }
}

// Time ticks in engineering notation at five zoom depths, from the whole
// 10 ms down to 2 ns deep in it: one SI prefix per view, every label distinct,
// and side by side without touching.
TEST_F(PlotTest, TimeTicksInEngineeringNotationDistinctAndApart) {
    setRecord(dso, {"CH1"}, 1000, 1e-5, 0);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    struct Case {
        double t0, t1;
        const char* unit;
    };
    const Case cases[] = {
        {-0.005, 0.005, " ms"},
        {0.003, 0.0031, " ms"},
        {0.0030012, 0.0030017, " ms"},
        {-2e-6, 3e-6, " \u00b5s"},
        {-1.5e-9, 0.5e-9, " ns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t0);
        showTimes(c.t0, c.t1);
        EXPECT_EQ(plot->xAxis->label(), "Time (sec)");
        const QVector<double> ticks = plot->xAxis->tickVector();
        const QVector<QString> labels = plot->xAxis->tickVectorLabels();
        ASSERT_GE(labels.size(), 2);
        const QFontMetrics metrics(plot->xAxis->tickLabelFont());
        for (int i = 0; i < labels.size(); ++i) {
            EXPECT_TRUE(labels[i].endsWith(QString::fromUtf8(c.unit))) << labels[i].toStdString();
            if (i == 0) continue;
            EXPECT_NE(labels[i - 1], labels[i]);
            const double apart = plot->xAxis->coordToPixel(ticks[i]) - plot->xAxis->coordToPixel(ticks[i - 1]);
            const double room = (metrics.horizontalAdvance(labels[i - 1]) + metrics.horizontalAdvance(labels[i])) / 2.0;
            EXPECT_GT(apart, room) << labels[i - 1].toStdString() << " | " << labels[i].toStdString();
        }
    }
}

TEST_F(PlotTest, UnthinnedRecordWithZeroPositionIsCentredOnZero) {
    setRecord(dso, {"CH1"}, 1000, 1e-3, 0);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, -0.5);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, 0.5);
    render();
    // Fewer samples than twice the columns: each sample is a point of its own.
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
    dso.record.iWave[1].assign(std::move(wide));
    dso.record.vdiv[1] = 0.3;
    dso.record.steps_per_vdiv = 100;
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    render();
    for (int s = 0; s < 2; ++s) {
        const std::vector<float> converted = dso.record.convertWaveform(s, 1);
        ASSERT_EQ(plot->graph(s)->data()->size(), static_cast<int>(converted.size()));
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(static_cast<float>(plot->graph(s)->data()->at(i)->value), converted[i]) << s << " " << i;
    }
}

TEST_F(PlotTest, NamedChannelsTakeTheColoursTheirRecordLeavesFree) {
    // Alone, a name without a channel digit has no colour of its own.
    for (const char* name : {"CH5", "CH0", "MATH", "C"}) EXPECT_EQ(plot::channelColour(name), QColor("#808080")) << name;
    EXPECT_EQ(plot::channelColour("CH1"), QColor("#C0B020"));
    // Within a record, named channels (other instruments' files) take the
    // colours its numbered channels leave free, in slot order.
    const QColor yellow("#C0B020"), blue("#0060FF"), pink("#FF0080"), green("#00FF60"), grey("#808080");
    struct Case {
        std::vector<std::string> names;
        std::vector<QColor> colours;
    };
    const Case cases[] = {
        {{"SDA", "SCL"}, {yellow, blue}},
        {{"CH2", "SDA"}, {blue, yellow}},
        {{"CH1", "X", "CH3", "Y"}, {yellow, blue, pink, green}},
        {{"REF", "CH5"}, {yellow, blue}},
        {{"CH4", "CH3", "CH2", "CH1"}, {green, pink, blue, yellow}},
    };
    for (const Case& c : cases)
        for (std::size_t s = 0; s < c.names.size(); ++s)
            EXPECT_EQ(plot::channelColour(c.names[s], c.names), c.colours[s]) << c.names[s] << " of " << c.names.size();
    EXPECT_EQ(plot::channelColour("SCK", {"SDA", "SCL"}), grey);
    setRecord(dso, {"SDA", "SCL"}, 10);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    EXPECT_EQ(plot->graph(0)->pen().color(), yellow);
    EXPECT_EQ(plot->graph(1)->pen().color(), blue);
}

TEST_F(PlotTest, FailedTraceReturnsMinusOneWithItsReason) {
    // Slot 1 holds fewer samples than the record length: its trace cannot be drawn.
    // (Retrying after a failed capture drawing is the window's, on its timers.)
    setRecord(dso, {"CH1", "CH2"}, 100);
    dso.record.iWave[1].assign(std::vector<std::int16_t>(60, 1));
    console::Capture out;
    EXPECT_EQ(draw(), -1);
    const std::string text = out.out();
    EXPECT_NE(text.find("\ne: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Trying to plot again!"), std::string::npos) << text;
    EXPECT_FALSE(plot->legend->visible());
}

// Pixels of the colour in rows top..bottom-1 (and columns left..right-1).
int tracePixels(const QImage& im, QColor c, int top, int bottom, int left = 0, int right = INT_MAX) {
    int count = 0;
    for (int y = std::max(0, top); y < std::min(im.height(), bottom); ++y)
        for (int x = std::max(0, left); x < std::min(im.width(), right); ++x) {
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
    dso.record.iWave[0].assign(std::move(codes));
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
    dso.record.iWave[0].assign(std::vector<std::int16_t>(5000, 50));
    dso.record.iWave[1].assign(std::vector<std::int16_t>(5000, -25));
    dso.record.hpos[0] = 1.0;
    ASSERT_EQ(draw(), 0);
    render();
    ASSERT_EQ(plot->graphCount(), 2);
    for (int s = 0; s < 2; ++s) {
        auto data = plot->graph(s)->data();
        ASSERT_GT(data->size(), 0);
        EXPECT_DOUBLE_EQ(data->at(0)->key, 1.0 - 0.0025);
        for (const auto& d : *data) ASSERT_FLOAT_EQ(static_cast<float>(d.value), s == 0 ? 50 * (1.0f / 25) : -25 * (2.0f / 25));
    }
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

// Topmost and bottommost row of the colour in every column of the axis rect (-1 when absent).
std::vector<std::pair<int, int>> columnExtents(const QImage& im, QColor c, const QRect& rect) {
    std::vector<std::pair<int, int>> out;
    for (int x = rect.left(); x <= rect.right(); ++x) {
        int top = -1, bottom = -1;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            const QColor p = im.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 60) {
                if (top < 0) top = y;
                bottom = y;
            }
        }
        out.emplace_back(top, bottom);
    }
    return out;
}

TEST_F(PlotTest, LengthOutsideTheTableLooksAtHomeAsEverySampleDrawn) {
    const long long n = 123457;
    setRecord(dso, {"CH1"}, n, 1e-6, 0);
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i)
        codes[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(60 * std::sin(i * 0.0003) + (i * 7919 % 23) - 11);
    codes[77777] = -100;  // one sample at the bottom of the plot
    dso.record.iWave[0].assign(std::move(codes));
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    // Crisp lines: a one-pixel vertical stroke shows in full wherever it falls.
    plot->setNotAntialiasedElements(QCP::aeAll);
    const QImage ours = render();
    const QRect rect = plot->axisRect()->rect();

    // The same figure with every sample as a plain polyline of the library.
    QCustomPlot reference;
    reference.resize(800, 400);
    ASSERT_EQ(plot::drawWaveform(reference, dso.record), 0);
    const QPen pen = reference.graph(0)->pen();
    reference.clearGraphs();
    reference.setNotAntialiasedElements(QCP::aeAll);
    QCPGraph* every = reference.addGraph(reference.xAxis, reference.yAxis);
    every->setPen(pen);
    every->setAdaptiveSampling(false);
    const std::vector<float> values = dso.record.convertWaveform(0, 1);
    for (long long i = 0; i < n; ++i) every->addData(-n * 1e-6 / 2 + i * 1e-6, values[static_cast<std::size_t>(i)]);
    const QImage theirs = reference.toPixmap(800, 400).toImage();
    ASSERT_EQ(reference.axisRect()->rect(), rect);

    const auto a = columnExtents(ours, QColor("#C0B020"), rect), b = columnExtents(theirs, QColor("#C0B020"), rect);
    // Each column spans the same rows, give or take where a steep stroke is rasterised.
    for (std::size_t x = 0; x < a.size(); ++x) {
        EXPECT_NEAR(a[x].first, b[x].first, 2) << "column " << x;
        EXPECT_NEAR(a[x].second, b[x].second, 2) << "column " << x;
    }
}

TEST_F(PlotTest, FewerSamplesThanColumnsAreJoinedAndDottedWhenZoomed) {
    setRecord(dso, {"CH1"}, 100, 1e-3, 0);
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    render();
    auto* graph = static_cast<plot::TraceGraph*>(plot->graph(0));
    EXPECT_EQ(graph->data()->size(), 100);
    EXPECT_FALSE(graph->dotted());  // Home as ever: a plain line
    // Samples 41..59 in view, 30 or more pixels apart: each one, the neighbours
    // beyond the edges, and a dot on each.
    showTimes(-0.0095, 0.0095);
    EXPECT_TRUE(graph->dotted());
    auto data = graph->data();
    ASSERT_EQ(data->size(), 21);
    const std::vector<float> values = dso.record.convertWaveform(0, 1);
    for (int i = 0; i < 21; ++i) {
        EXPECT_DOUBLE_EQ(data->at(i)->key, -0.05 + (40 + i) * 1e-3);
        EXPECT_EQ(static_cast<float>(data->at(i)->value), values[static_cast<std::size_t>(40 + i)]);
    }
    // Between two samples: the segment that joins them.
    showTimes(0.0001, 0.0002);
    ASSERT_EQ(graph->data()->size(), 2);
    EXPECT_NEAR(graph->data()->at(0)->key, 0.0, 1e-15);
}

TEST_F(PlotTest, ColumnsAtTheRecordsEndsHoldItsFirstAndLastSample) {
    const long long n = 1000000;
    setRecord(dso, {"CH1"}, n, 1e-6, 0);
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n), 0);
    codes.front() = 100;
    codes.back() = -100;
    dso.record.iWave[0].assign(std::move(codes));
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    struct Case {
        double t0, t1;
        double key, value;  // the end sample and its value
        bool first;
    };
    // A fifth of the record, reaching past its start or past its end.
    for (const Case& c : {Case{-0.55, -0.35, -0.5, 4.0, true}, Case{0.35, 0.55, 0.5 - 1e-6, -4.0, false}}) {
        const QImage shot = showTimes(c.t0, c.t1);
        auto data = plot->graph(0)->data();
        ASSERT_GE(data->size(), 2);
        const QCPGraphData end = c.first ? *data->constBegin() : *(data->constEnd() - 1);
        EXPECT_NEAR(end.key, c.key, 1e-12);
        EXPECT_FLOAT_EQ(static_cast<float>(end.value), static_cast<float>(c.value));
        // The spike reaches the plot's edge in the picture.
        const int y = static_cast<int>(plot->yAxis->coordToPixel(c.value));
        EXPECT_GT(tracePixels(shot, QColor("#C0B020"), y - 2, y + 3), 0);
    }
}

TEST_F(PlotTest, FourChannelsZoomedReachTheirPeaksOnTheirOwnAxes) {
    const long long n = 2000000;
    setRecord(dso, {"CH1", "CH2", "CH3", "CH4"}, n, 1e-6, 0);
    const int peakAt[4] = {999001, 999301, 1000001, 1000999};
    for (int s = 0; s < 4; ++s) {
        std::vector<std::int16_t> codes(static_cast<std::size_t>(n), 0);
        codes[static_cast<std::size_t>(peakAt[s])] = static_cast<std::int16_t>(50 + 10 * s);
        dso.record.iWave[static_cast<std::size_t>(s)].assign(std::move(codes));
    }
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    plot->setNotAntialiasedElements(QCP::aeAll);
    const QImage shot = showTimes(-0.002, 0.002);
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        QCPGraph* g = plot->graph(s);
        double highest = 0;
        for (const auto& d : *g->data()) highest = std::max(highest, d.value);
        const double value = (50 + 10 * s) * static_cast<float>(dso.record.vdiv[static_cast<std::size_t>(s)] / 25);
        EXPECT_FLOAT_EQ(static_cast<float>(highest), static_cast<float>(value));
        // Around the peak only: the legend holds the colours too.
        const int y = static_cast<int>(g->valueAxis()->coordToPixel(value));
        const int x = static_cast<int>(plot->xAxis->coordToPixel(-1.0 + peakAt[s] * 1e-6));
        EXPECT_GT(tracePixels(shot, g->pen().color(), y - 2, y + 3, x - 3, x + 4), 0);
    }
}

}  // namespace

TEST_F(PlotTest, TimesOrValuesThePlotCannotShowAreRefusedNotDrawnEmpty) {
    // The plot keeps its old range for these; a picture of other times would
    // pass for the record's.
    struct Case {
        const char* name;
        double dt, hpos, vdiv;
        const char* why;  // nothing when drawn
    } cases[] = {
        {"times narrower than the plot can show", 1e-300, 0, 1, "the record's times"},
        {"times beyond a double", 1e308, 0, 1, "the record's times"},
        {"times far from zero", 1e-6, 1e260, 1, "the record's times"},
        {"values beyond the plot", 1e-6, 0, 1e300, "the values of CH1"},
        {"extreme but drawable", 1e-200, 1e-190, 1e-200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setRecord(dso, {"CH1"}, 1000, c.dt, c.hpos);
        dso.record.vdiv[0] = c.vdiv;
        const auto why = plot::beyondPlot(dso.record);
        console::Capture out;
        if (c.why) {
            ASSERT_TRUE(why.has_value());
            EXPECT_EQ(why->rfind(c.why, 0), 0u) << *why;
            EXPECT_EQ(draw(), -1);
            EXPECT_NE(out.out().find("e: " + *why + "\n"), std::string::npos) << out.out();
        } else {
            EXPECT_FALSE(why.has_value()) << *why;
            EXPECT_EQ(draw(), 0);
            render();
            EXPECT_DOUBLE_EQ(plot->xAxis->range().center(), c.hpos);
        }
    }
}

TEST_F(PlotTest, AStepTooSmallToMoveTheTimeIsDrawnWithoutAWalk) {
    // 1e6 s apart from zero, a double tells times 1.2e-10 s apart: runs of
    // millions of samples of this record share one time. Finding the samples
    // in view must not walk such a run sample by sample.
    setRecord(dso, {"CH1"}, 20000000, 1e-17, 1e6);
    ASSERT_EQ(plot::beyondPlot(dso.record), std::nullopt);
    console::Capture quiet;
    ASSERT_EQ(draw(), 0);
    render();
    showTimes(1e6 - 5e-11, 1e6 + 5e-11);
    auto* graph = dynamic_cast<plot::TraceGraph*>(plot->graph(0));
    ASSERT_NE(graph, nullptr);
    graph->refresh();
    EXPECT_FALSE(graph->data()->isEmpty());
}

// Opaque traces are filled row by row, translucent ones column by column: the
// same pixels either way, for noise whose columns overlap, part and jump.
TEST_F(PlotTest, RowByRowFillCoversTheColumnsPixels) {
    const long long n = 400000;
    setRecord(dso, {"CH1"}, n, 1e-6, 0);
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int burst = (i / 5000) % 7 == 3 ? 60 : 6;  // tall columns between short ones
        codes[i] = static_cast<std::int16_t>(static_cast<int>(noise >> 24) % burst - burst / 2 + ((i / 40000) % 3) * 20);
    }
    dso.record.iWave[0].assign(std::move(codes));
    console::Capture out;
    ASSERT_EQ(draw(), 0);
    auto covered = [&](QColor colour) {
        plot->graph(0)->setPen(QPen(colour, 1));
        const QImage shot = showTimes(-0.05, 0.05);
        std::vector<bool> mask;
        const QRect rect = plot->axisRect()->rect();
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) mask.push_back(shot.pixelColor(x, y).red() < 128);
        return mask;
    };
    covered(QColor(0, 0, 0));  // the first layout of this view settles its ticks
    const auto rows = covered(QColor(0, 0, 0)), columns = covered(QColor(0, 0, 0, 254));
    EXPECT_GT(std::count(rows.begin(), rows.end(), true), 1000);
    int shown = 0;
    const int w = plot->axisRect()->rect().width();
    for (std::size_t i = 0; i < rows.size() && shown < 10; ++i)
        if (rows[i] != columns[i]) {
            ++shown;
            ADD_FAILURE() << "pixel " << i % w << "," << i / w << (rows[i] ? " only by rows" : " only by columns");
        }
}
