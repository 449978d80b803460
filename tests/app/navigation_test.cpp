// Moving about a record: the wheel around the pointer, the keys, the overview
// strip of the whole record (following records, dragged, clicked), and a
// rectangle zoom that keeps the vertical ranges.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QAction>
#include <QTest>
#include <QWheelEvent>
#include <qcustomplot.h>

#include <cmath>
#include <functional>

#include "app/main_window.h"
#include "app/panels/cursors.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/overview_strip.h"
#include "app/panels/plot_navigation.h"
#include "support/offline_window.h"
#include "support/event_wait.h"
#include "support/qt_app.h"

namespace {

// A wheel turn of `steps` notches at pixel `at` of the plot, with modifiers.
void turnWheel(QCustomPlot* plot, QPoint at, double steps, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWheelEvent e(QPointF(at), QPointF(plot->mapToGlobal(at)), QPoint(), QPoint(0, int(120 * steps)), Qt::NoButton,
                  mods, Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &e);
}

// A left-button drag from a to b as the widget sees it (QTest::mouseMove only
// moves the cursor, which the offscreen platform does not report).
void drag(QWidget* w, QPoint a, QPoint b, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent press(QEvent::MouseButtonPress, a, w->mapToGlobal(a), Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(w, &press);
    for (int i = 1; i <= 4; ++i) {
        const QPoint at = a + (b - a) * i / 4;
        QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, mods);
        QApplication::sendEvent(w, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, b, w->mapToGlobal(b), Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(w, &release);
}

// A point on a right-hand value axis, among its tick labels.
QPoint onAxis(QCPAxis* axis) {
    const QRect r = axis->axisRect()->rect();
    return QPoint(r.right() + axis->offset() + 12, r.center().y());
}

struct Navigated : ::testing::Test {
    void SetUp() override {
        w.resize(1200, 760);
        w.show();
        o.load("2.0MA-Fast-CH1CH2.csv");
        QApplication::processEvents();
        home = w.canvas->xAxis->range();
        values = w.canvas->yAxis->range();
    }
    double keyAt(int x) const { return w.canvas->xAxis->pixelToCoord(x); }
    OfflineWindow o;
    Window& w = *o.window;
    QCPRange home, values;
};

// The time under the pointer stays under it while the wheel zooms; a wheel
// turned the other way zooms out, never past the whole record.
TEST_F(Navigated, WheelZoomsTheTimeAxisAroundThePointer) {
    const QRect r = w.canvas->axisRect()->rect();
    struct Case {
        double where;  // across the axis rect, 0 left .. 1 right
        double steps;
    } cases[] = {{0.5, 1}, {0.1, 2}, {0.9, 3}, {0.3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const QPoint at(r.left() + int(c.where * r.width()), r.center().y());
        const double before = keyAt(at.x()), width = w.canvas->xAxis->range().size();
        turnWheel(w.canvas, at, c.steps);
        const QCPRange now = w.canvas->xAxis->range();
        EXPECT_NEAR(now.size(), std::min(width * std::pow(PlotNavigation::kWheelStep, c.steps), home.size()),
                    1e-9 * home.size());
        if (c.steps > 0) EXPECT_NEAR(keyAt(at.x()), before, 1e-9 * home.size());
        EXPECT_GE(now.lower, home.lower - 1e-12);
        EXPECT_LE(now.upper, home.upper + 1e-12);
        EXPECT_EQ(w.canvas->yAxis->range(), values) << "the time axis only";
    }
    // Zoomed out as far as it goes: the whole record.
    turnWheel(w.canvas, r.center(), -40);
    EXPECT_NEAR(w.canvas->xAxis->range().lower, home.lower, 1e-12);
    EXPECT_NEAR(w.canvas->xAxis->range().upper, home.upper, 1e-12);
    // In as far as it goes: ten samples.
    for (int i = 0; i < 60; ++i) turnWheel(w.canvas, r.center(), 1);
    EXPECT_NEAR(w.canvas->xAxis->range().size(), 10 * w.record()->dt[0], 1e-9 * home.size());
}

TEST_F(Navigated, CtrlWheelZoomsTheValueAxesAroundThePointer) {
    const QRect r = w.canvas->axisRect()->rect();
    const QPoint at(r.center().x(), r.top() + r.height() / 4);
    const double value = w.canvas->yAxis->pixelToCoord(at.y());
    turnWheel(w.canvas, at, 1, Qt::ControlModifier);
    EXPECT_NEAR(w.canvas->yAxis->range().size(), values.size() * PlotNavigation::kWheelStep, 1e-9);
    EXPECT_NEAR(w.canvas->yAxis->pixelToCoord(at.y()), value, 1e-6);
    EXPECT_EQ(w.canvas->xAxis->range(), home);
}

// Keys on the plot: each a step of its own, inside the record.
TEST_F(Navigated, KeysZoomAndPan) {
    w.canvas->setFocus();
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        double width;   // of the view after the key, in record widths
        double centre;  // of the view, from the record's start, in record widths
    } cases[] = {{Qt::Key_Plus, Qt::NoModifier, 0.5, 0.5},   {Qt::Key_Plus, Qt::NoModifier, 0.25, 0.5},
                 {Qt::Key_Right, Qt::NoModifier, 0.25, 0.525}, {Qt::Key_Right, Qt::ShiftModifier, 0.25, 0.775},
                 {Qt::Key_Right, Qt::ShiftModifier, 0.25, 0.875}, {Qt::Key_Left, Qt::NoModifier, 0.25, 0.85},
                 {Qt::Key_Minus, Qt::NoModifier, 0.5, 0.75},   {Qt::Key_Home, Qt::NoModifier, 1, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | int(c.mods)).toString().toStdString());
        QTest::keyClick(w.canvas, Qt::Key(c.key), c.mods);
        const QCPRange now = w.canvas->xAxis->range();
        EXPECT_NEAR(now.size() / home.size(), c.width, 1e-9);
        EXPECT_NEAR((now.center() - home.lower) / home.size(), c.centre, 1e-9);
    }
    QTest::keyClick(w.canvas, Qt::Key_Up);
    EXPECT_NEAR(w.canvas->yAxis->range().size(), values.size() * 0.8, 1e-9);
}

// A rectangle drawn in Zoom mode: the times it spans, the vertical ranges as
// they were; with Shift held as it starts, the values too.
TEST_F(Navigated, RectangleZoomKeepsTheVerticalRangesUnlessShiftIsHeld) {
    w.zoomBtn->click();
    const QRect r = w.canvas->axisRect()->rect();
    const QPoint a(r.left() + r.width() / 4, r.top() + r.height() / 4), b(r.left() + r.width() / 2, r.top() + r.height() / 2);
    for (bool shift : {false, true}) {
        SCOPED_TRACE(shift);
        const double t0 = keyAt(a.x()), t1 = keyAt(b.x());
        const Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
        const QCPRange before = w.canvas->yAxis->range();
        drag(w.canvas, a, b, mods);
        const double pixel = (t1 - t0) / (b.x() - a.x());
        EXPECT_NEAR(w.canvas->xAxis->range().lower, t0, 1.5 * pixel);
        EXPECT_NEAR(w.canvas->xAxis->range().upper, t1, 1.5 * pixel);
        if (shift)
            EXPECT_LT(w.canvas->yAxis->range().size(), before.size() * 0.6);
        else
            EXPECT_EQ(w.canvas->yAxis->range(), before);
    }
}

// The strip spans the whole record, marks the view, follows every record and
// pans the plot when its view is dragged or a point is clicked.
TEST_F(Navigated, OverviewFollowsRecordsAndMovesTheView) {
    OverviewStrip* s = w.overview;
    ASSERT_TRUE(s->isVisible());
    EXPECT_EQ(s->width(), w.canvas->width());
    EXPECT_NEAR(s->extent().first, home.lower, 1e-12);
    EXPECT_NEAR(s->extent().second, home.upper, 1e-12);

    QTest::keyClick(w.canvas, Qt::Key_Plus);
    QTest::keyClick(w.canvas, Qt::Key_Plus);  // a quarter of the record, in its middle
    EXPECT_NEAR(s->visibleSpan().first, w.canvas->xAxis->range().lower, 1e-15);
    const double width = w.canvas->xAxis->range().size();

    // A click left of the view: it jumps there, as wide as it was, and stops at the record's start.
    QTest::mouseClick(s, Qt::LeftButton, Qt::NoModifier, QPoint(2, s->height() / 2));
    EXPECT_NEAR(w.canvas->xAxis->range().lower, home.lower, 1e-12);
    EXPECT_NEAR(w.canvas->xAxis->range().size(), width, 1e-12);
    // Its frame dragged by a quarter of the strip: the view moves a quarter of the record.
    const int grab = int(s->xOf(w.canvas->xAxis->range().center()));
    drag(s, QPoint(grab, 10), QPoint(grab + s->width() / 4, 10));
    EXPECT_NEAR((w.canvas->xAxis->range().lower - home.lower) / home.size(), 0.25, 2.0 / s->width());

    // Marks (search hits) are kept as given.
    s->setMarks({{home.lower, home.lower + width / 10}});
    EXPECT_EQ(s->marks().size(), 1u);

    // Another record (another length): the strip spans it.
    o.load("2.0E-Fast-CH1.csv");
    QApplication::processEvents();
    EXPECT_NEAR(s->extent().first, w.canvas->xAxis->range().lower, 1e-12);
    EXPECT_NEAR(s->extent().second, w.canvas->xAxis->range().upper, 1e-12);
}

// The four channels' traces in lanes, one moved and one scaled on screen: the
// cursors read the same values at the same times, the table the same figures.
TEST(TracesApart, LanesAndOffsetsChangeNoValue) {
    OfflineWindow o;
    Window& w = *o.window;
    w.resize(1200, 760);
    w.show();
    w.cursorsBtn->click();
    w.measureBtn->click();
    o.load("2.0MA-Fast-CH1CH2CH3CH4.csv");
    ASSERT_TRUE(waitUntil([&] { return w.measurePanel->columns().size() == 4 && !w.measurePanel->busy(); }));
    w.cursors->setTimes(-0.002, 0.001);
    w.cursors->setValues(-0.5, 1.5);
    QTest::qWait(400);  // the table settles on the view
    ASSERT_TRUE(waitUntil([&] { return !w.measurePanel->busy(); }));
    const QString readout = w.cursors->readout->text();
    const QString table = w.measurePanel->tsv();
    const std::vector<QCPAxis*> axes = w.navigation->traceAxes();
    ASSERT_EQ(axes.size(), 4u);
    std::vector<QCPRange> native;
    for (QCPAxis* a : axes) native.push_back(a->range());

    struct Step {
        const char* what;
        std::function<void()> act;
        int moved;  // the one axis that moves, -1: all of them
    } steps[] = {
        {"lanes", [&] { w.lanesAction->setChecked(true); }, -1},
        {"CH2 dragged", [&] { drag(w.canvas, onAxis(axes[1]), onAxis(axes[1]) + QPoint(0, 40)); }, 1},
        {"CH3 scaled", [&] { turnWheel(w.canvas, onAxis(axes[2]), 2); }, 2},
        {"CH4 fitted", [&] { w.navigation->autoTrace(axes[3]); }, 3},
        {"lanes off", [&] { w.lanesAction->setChecked(false); }, -1},
    };
    const QCPRange times = w.canvas->xAxis->range();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<QCPRange> before;
        for (QCPAxis* a : axes) before.push_back(a->range());
        step.act();
        for (std::size_t i = 0; i < axes.size(); ++i)
            if (step.moved >= 0) EXPECT_EQ(axes[i]->range() != before[i], int(i) == step.moved) << i;
        EXPECT_EQ(w.canvas->xAxis->range(), times);
        QApplication::processEvents();
        EXPECT_EQ(w.cursors->readout->text(), readout);
        EXPECT_DOUBLE_EQ(w.cursors->v1, -0.5);
        EXPECT_EQ(w.measurePanel->tsv().toStdString(), table.toStdString());
    }

    // In lanes, trace i fills the i-th quarter from the top: its native range
    // maps onto that band of the axis rect.
    w.lanesAction->setChecked(true);
    const QRect r = w.canvas->axisRect()->rect();
    for (std::size_t i = 0; i < axes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(axes[i]->coordToPixel(native[i].upper), r.top() + r.height() * double(i) / 4, 1.5);
        EXPECT_NEAR(axes[i]->coordToPixel(native[i].lower), r.top() + r.height() * double(i + 1) / 4, 1.5);
    }
    // Reset puts one trace back in its lane; lanes off, every trace at its own scale.
    const QCPRange lane = axes[0]->range();
    axes[0]->setRange(lane.lower + 1, lane.upper + 1);
    w.navigation->resetTrace(axes[0]);
    EXPECT_EQ(axes[0]->range(), lane);
    w.lanesAction->setChecked(false);
    for (std::size_t i = 0; i < axes.size(); ++i) EXPECT_EQ(axes[i]->range(), native[i]) << i;
}

// A math channel of the channels' unit gets an axis of its own, at CH1's
// scale: it takes a lane of its own and can be fitted apart from CH1.
TEST(TracesApart, MathChannelHasItsOwnPlace) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    o.load("2.0MA-Fast-CH1CH2.csv");
    ASSERT_TRUE(w.mathPanel->add("CH1-CH2"));
    ASSERT_TRUE(waitUntil([&] { return w.navigation->traceAxes().size() == 3; }));
    QCPAxis* m = w.navigation->traceAxes()[2];
    EXPECT_NE(m, w.canvas->yAxis);
    EXPECT_EQ(m->range(), w.canvas->yAxis->range());
    w.lanesAction->setChecked(true);
    const QCPRange ch1 = w.canvas->yAxis->range();
    EXPECT_NE(m->range(), ch1);
    w.navigation->autoTrace(m);
    EXPECT_EQ(w.canvas->yAxis->range(), ch1);
}

}  // namespace
