// What the window says it shows: the source, sample rate, length, view and
// time per division after a capture and a load, and a continuous run's record
// count, rate and per-record progress.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegExp>
#include <QTest>

#include <functional>
#include <qcustomplot.h>

#include "app/main_window.h"
#include "app/panels/progress_panel.h"
#include "analysis/measure.h"
#include "app/application.h"
#include "app/panels/record_context.h"
#include "record/record.h"
#include "support/event_wait.h"
#include "support/offline_window.h"
#include "support/qt_app.h"
#include "support/sim_window.h"

namespace {

TEST(Context, AfterCaptureAndLoad) {
    SimProcess sim({"--points", "20000"});
    auto w = openWindow(sim);
    w->show();
    const QString instrument = QString::fromStdString(w->dso->model + " at " + sim.resource());
    EXPECT_EQ(w->context->sourceLabel->toolTip(), instrument);  // whole; the text may be cut in the middle
    EXPECT_TRUE(w->context->sourceLabel->text().startsWith(QString::fromStdString(w->dso->model)));
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_GT(w->record()->channelCount(), 0u);
    const double rate = 1 / w->record()->dt[0];
    struct Case {
        const char* what;
        std::function<void()> act;
        QString source;
        QString timing;  // how it starts
    } cases[] = {
        {"capture", [] {}, instrument,
         QString::fromStdString(analysis::formatSi(rate, "S/s")) + ", 20 000 points, view "},
        {"zoomed", [&] { w->canvas->xAxis->setRange(0, 1e-3); }, instrument,
         QString::fromStdString(analysis::formatSi(rate, "S/s")) + ", 20 000 points, view 1.000 ms, 100.0 \u00b5s/div"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(w->context->sourceLabel->toolTip(), c.source);
        EXPECT_TRUE(w->context->timingLabel->text().startsWith(c.timing)) << w->context->timingLabel->text().toStdString();
    }
    // The title names the instrument as it always did; after a load the field names the file.
    EXPECT_TRUE(w->windowTitle().endsWith(QString::fromStdString(sim.resource())));
}

TEST(Context, LoadNamesTheFile) {
    OfflineWindow o;
    o.window->show();
    EXPECT_EQ(o.window->context->sourceLabel->text(), "");
    o.load("2.0MA-Fast-CH1CH2.csv");
    EXPECT_EQ(o.window->context->sourceLabel->text(), "2.0MA-Fast-CH1CH2.csv");
    EXPECT_TRUE(o.window->context->timingLabel->text().contains(", 3 000 points, view "))
        << o.window->context->timingLabel->text().toStdString();
    EXPECT_EQ(o.window->windowTitle(), QString("Korvane V%1 @ ").arg(app::version));
}

// A file after a continuous run: the run's count is not the file's, and a
// record of logic channels only still gives its rate and length.
TEST(Context, LoadAfterARunAndOfLogicChannelsOnly) {
    qapp();
    RecordContext context;
    Record captured;
    context.runStarted();
    context.captured(captured, "VX2204A at TCPIP0::127.0.0.1::5025::SOCKET");
    context.arrived(1);
    context.runEnded();
    EXPECT_EQ(context.runLabel->text(), "1 records");
    Record logic;
    logic.logic.names = {"SCL", "SDA"};
    logic.logic.bits = {0, 1};
    logic.logic.unitsize = 1;
    logic.logic.samples = 752000;
    logic.logic.dt = 1.0 / 8e6;
    context.loaded(logic, "/tmp/hantek_6022be_powerup.sr");
    EXPECT_EQ(context.runLabel->text(), "");
    EXPECT_EQ(context.sourceLabel->toolTip(), "/tmp/hantek_6022be_powerup.sr");
    EXPECT_EQ(context.timingLabel->text(), "8.000 MS/s, 752 000 points");
    context.setView(0, 0.094);
    EXPECT_EQ(context.timingLabel->text(), "8.000 MS/s, 752 000 points, view 94.00 ms, 9.400 ms/div");
}

// Continuous capture: every record counts, the rate follows, and the
// progress panel is live for each record, not only the first.
TEST(Context, ContinuousRecordsCountAndShowProgress) {
    SimProcess sim({"--points", "200000", "--rate", "20000000"});
    auto w = openWindow(sim);
    w->show();
    w->continuousBtn->click();
    w->captureBtn->click();
    int activeAfterFirst = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (w->context->recordsInRun() >= 2 && w->progressPanel->active()) ++activeAfterFirst;
        return w->context->recordsInRun() >= 4;
    }, 60000));
    EXPECT_GT(activeAfterFirst, 0) << "progress of the records after the first";
    EXPECT_TRUE(w->context->runLabel->text().contains(QRegExp("^record \\d+, \\d+\\.\\d /s$")))
        << w->context->runLabel->text().toStdString();
    w->captureBtn->click();  // stop
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_TRUE(w->context->runLabel->text().endsWith(" records")) << w->context->runLabel->text().toStdString();
}

}  // namespace
