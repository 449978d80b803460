// The window's one list of views: each record and each change of the visible
// range reaches the views in the listed order, the range a drawing sets
// reaches them all before the next view takes the record, a failing view
// leaves the others their turn, and no view hears of a record by a route of its own.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <qcustomplot.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/record_views.h"
#include "driver/console.h"
#include "support/qt_app.h"
#include "support/sim_window.h"
#include "support/tone_records.h"
#include "support/window_idle.h"

namespace {

using Calls = std::vector<std::string>;

// "name" for a record, "name:range" for a range, in the order handed.
void trace(RecordViews& views, Calls& calls) {
    views.handing = [&calls](const std::string& name, bool record) { calls.push_back(record ? name : name + ":range"); };
}

std::shared_ptr<const Record> tone(std::size_t n, double dt, double hz) {
    return std::make_shared<const Record>(toneRecord(n, dt, {Tone{1.0, hz}}));
}

TEST(RecordViews, HoldsTheRangeAViewSetsUntilItReturns) {
    Calls calls;
    RecordViews views;
    views.add({"first", [&](const ShownRecord&) { views.showRange(1, 2); views.showRange(3, 4); }, {}});
    views.add({"second", [&](const ShownRecord&) { calls.push_back("second saw it"); },
               [&](double t0, double t1) { calls.push_back("second " + std::to_string(int(t0)) + std::to_string(int(t1))); }});
    views.add({"third", {}, [&](double, double) {}});
    trace(views, calls);

    views.showRecord({});
    // The last range only, to every view that follows ranges, before "second" takes the record.
    EXPECT_EQ(calls, (Calls{"first", "second:range", "second 34", "third:range", "second", "second saw it"}));
    calls.clear();
    views.showRange(5, 6);
    EXPECT_EQ(calls, (Calls{"second:range", "second 56", "third:range"}));
    EXPECT_EQ(views.names(), (Calls{"first", "second", "third"}));
}

TEST(RecordViews, AFailingViewLeavesTheOthersTheirTurn) {
    Calls calls;
    RecordViews views;
    views.add({"fails", [](const ShownRecord&) { throw std::runtime_error("no such channel"); },
               [](double, double) { throw std::runtime_error("no such range"); }});
    views.add({"after", [&](const ShownRecord&) { calls.push_back("record"); }, [&](double, double) { calls.push_back("range"); }});
    console::Capture console;
    views.showRecord({});
    views.showRange(0, 1);
    EXPECT_EQ(calls, (Calls{"record", "range"}));
    EXPECT_EQ(console.err(), "no such channel\nno such range\n");
}

// What the window lists, in its order; and the views of the range among them.
const Calls kRecordOrder{"drawing", "cursors", "measurements", "spectrum", "math", "decode", "search", "trends", "context"};
const Calls kRangeOrder{"drawing:range", "measurements:range", "spectrum:range", "context:range"};

Calls concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RecordViewsInWindow, ARecordAndARangeReachTheViewsInTheListedOrder) {
    Window w("", nullptr, HostFacts{true, "bench", "6.1"});
    w.resize(1200, 800);
    w.show();
    EXPECT_EQ(w.views.names(), kRecordOrder);
    Calls calls;
    trace(w.views, calls);
    // Every view after the drawing finds the new record drawn, on the view it drew.
    QCPRange drawn;
    const auto shown = tone(20000, 1e-6, 1000);
    w.views.handing = [&](const std::string& name, bool record) {
        calls.push_back(record ? name : name + ":range");
        if (record && name != "drawing") {
            EXPECT_GT(w.canvas->graphCount(), 0) << name;
            EXPECT_EQ(w.canvas->xAxis->range(), drawn) << name;
        }
        if (!record && name == "drawing") drawn = w.canvas->xAxis->range();
    };

    w.acquisition->setRecord(shown);
    // The range the drawing set reaches every view once, before the cursors take the record.
    Calls expected = concat({"drawing"}, kRangeOrder);
    expected = concat(expected, Calls(kRecordOrder.begin() + 1, kRecordOrder.end()));
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(drawn.lower, -0.01);

    calls.clear();
    w.canvas->xAxis->setRange(0, 1e-3);
    EXPECT_EQ(calls, kRangeOrder);
}

// A capture with the time base of the one zoomed into keeps the view: the
// views are handed that view once, after the drawing, whatever the drawing
// set on the way.
TEST(RecordViewsInWindow, ACaptureKeepingTheViewHandsItOnce) {
    SimProcess sim({"--points", "20000"});
    auto w = openWindow(sim);
    w->show();
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_GT(w->record()->channelCount(), 0u);
    w->canvas->xAxis->setRange(0, 1e-4);
    Calls calls;
    trace(w->views, calls);
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(calls, concat(concat({"drawing"}, kRangeOrder), Calls(kRecordOrder.begin() + 1, kRecordOrder.end())));
    EXPECT_EQ(w->canvas->xAxis->range(), QCPRange(0, 1e-4));
}

// Access to QObject::receivers for the test: the window alone listens for records.
struct Listeners : QObject {
    static int of(const QObject& sender, const QMetaMethod& signal) {
        const QByteArray name = "2" + signal.methodSignature();
        return (sender.*(&Listeners::receivers))(name.constData());
    }
};

TEST(RecordViewsInWindow, NoViewHearsOfARecordByARouteOfItsOwn) {
    Window w("", nullptr, HostFacts{true, "bench", "6.1"});
    EXPECT_EQ(Listeners::of(*w.acquisition, QMetaMethod::fromSignal(&Acquisition::recordChanged)), 1);
    // And the visible range: one connection of the window's own on the plot's time axis.
    EXPECT_EQ(Listeners::of(*w.canvas->xAxis, QMetaMethod::fromSignal(qOverload<const QCPRange&>(&QCPAxis::rangeChanged))), 1);
}

}  // namespace
