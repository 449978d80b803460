// The History dock: its rows, choosing one (click, keys) shows that record in
// the window, "viewing record N of M" and the way back to live, pins and
// labels, continuous capture going on into the history meanwhile, and trends
// of a measurement over it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <qcustomplot.h>

#include "app/main_window.h"
#include "app/panels/history_panel.h"
#include "app/panels/record_context.h"
#include "app/panels/trend_panel.h"
#include "analysis/channel_values.h"
#include "analysis/math_expr.h"
#include "analysis/measure.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/record_context.h"
#include "support/tone_records.h"
#include "support/event_wait.h"
#include "support/offline_window.h"
#include "support/qt_app.h"
#include "support/sim_window.h"

namespace history_window_test {

QModelIndex cell(const Window& w, int row, int column) { return w.historyPanel->table->model()->index(row, column); }

TEST(HistoryWindow, ChoosingARowShowsItsRecordAndLiveGoesBack) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    const QStringList files = {"2.0MA-Fast-CH1CH2.csv", "3.0A-Fast-CH1.csv", "3.0A-Fast-CH1CH2.csv"};
    for (const QString& f : files) o.load(f);
    QTableView* table = w.historyPanel->table;
    ASSERT_EQ(table->model()->rowCount(), 3);
    EXPECT_EQ(table->model()->data(cell(w, 1, HistoryPanel::Source)).toString(), files[1]);
    EXPECT_EQ(table->model()->data(cell(w, 1, HistoryPanel::Length)).toString(), "3 000");
    EXPECT_EQ(table->model()->data(cell(w, 2, HistoryPanel::Length)).toString(), "2 x 3 000");
    EXPECT_FALSE(table->model()->data(cell(w, 0, HistoryPanel::Shape), Qt::DecorationRole).value<QPixmap>().isNull());
    EXPECT_EQ(w.historyPanel->positionLabel->text(), "live: 3 records");
    EXPECT_FALSE(w.historyPanel->liveBtn->isEnabled());

    // A click on the second row: its record is on show, its file named.
    table->selectionModel()->setCurrentIndex(cell(w, 1, HistoryPanel::Time),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(w.acquisition->viewing(), 2);
    EXPECT_EQ(w.record(), w.acquisition->history().entries()[1].record);
    EXPECT_EQ(w.record()->channelCount(), 1u);
    EXPECT_TRUE(w.context->sourceLabel->toolTip().endsWith(files[1])) << w.context->sourceLabel->toolTip().toStdString();
    EXPECT_EQ(w.historyPanel->positionLabel->text(), "viewing record 2 of 3");
    EXPECT_TRUE(w.historyPanel->liveBtn->isEnabled());

    // Keys step older and newer; the table's current row follows.
    QTest::keyClick(&w, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(w.acquisition->viewing(), 1);
    EXPECT_EQ(table->currentIndex().row(), 0);
    EXPECT_FALSE(w.historyPanel->olderBtn->isEnabled());
    QTest::keyClick(&w, Qt::Key_Right, Qt::AltModifier);
    QTest::keyClick(&w, Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(w.historyPanel->positionLabel->text(), "viewing record 3 of 3");

    w.historyPanel->liveBtn->click();
    EXPECT_FALSE(w.acquisition->viewing());
    EXPECT_EQ(w.record(), w.acquisition->history().entries().back().record);
    EXPECT_EQ(w.historyPanel->positionLabel->text(), "live: 3 records");
    EXPECT_TRUE(o.messages.isEmpty()) << o.messages.join('\n').toStdString();
}

// The dock takes its room from the plot: the window keeps its size, at 1280 x 800 too.
TEST(HistoryWindow, TheDockFitsTheWindow) {
    OfflineWindow o;
    Window& w = *o.window;
    const QSize first = w.size();
    w.historyDock->show();
    EXPECT_LE(w.minimumSizeHint().width(), 1280);
    EXPECT_LE(w.minimumSizeHint().height(), 800);
    Window plain("", nullptr, HostFacts{true, "bench", "6.1"});
    EXPECT_EQ(first, plain.size());
}

TEST(HistoryWindow, PinsAndLabelsReachTheEngineAndPinnedNeverRollOff) {
    OfflineWindow o("--points 200000");  // a record of two channels holds more than 1 MB
    Window& w = *o.window;
    o.load("3.0A-Fast-CH1.csv");
    o.load("3.0A-Fast-CH1CH2.csv");
    QAbstractItemModel* m = w.historyPanel->table->model();
    ASSERT_TRUE(m->setData(cell(w, 0, HistoryPanel::Pin), Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(m->setData(cell(w, 0, HistoryPanel::Label), "register 0x3f = 0x80", Qt::EditRole));
    const HistoryEntry& first = w.acquisition->history().entries()[0];
    EXPECT_TRUE(first.pinned);
    EXPECT_EQ(first.label, "register 0x3f = 0x80");
    EXPECT_EQ(m->data(cell(w, 0, HistoryPanel::Label)).toString(), "register 0x3f = 0x80");
    EXPECT_EQ(m->data(cell(w, 0, HistoryPanel::Pin), Qt::CheckStateRole).toInt(), Qt::Checked);

    // The smallest budget keeps the pinned record and the newest only.
    w.historyPanel->budgetBox->setValue(1);
    for (int i = 0; i < 3; ++i) o.load("3.0A-Fast-CH1CH2.csv");
    ASSERT_EQ(m->rowCount(), 2);
    EXPECT_EQ(m->data(cell(w, 0, HistoryPanel::Label)).toString(), "register 0x3f = 0x80");
    EXPECT_EQ(w.acquisition->history().entries()[1].sequence, 5);
    EXPECT_EQ(w.historyPanel->memoryLabel->text().right(9), "of 1.0 MB") << w.historyPanel->memoryLabel->text().toStdString();

    // Export pinned: the pinned record and the index, in the folder the dialog names.
    QTemporaryDir out;
    o.dialogs->answer = out.filePath("index.csv");
    ASSERT_TRUE(w.historyPanel->exportBtn->isEnabled());
    w.historyPanel->exportBtn->click();
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(QFile::exists(out.filePath("index.csv")));
}

TEST(HistoryWindow, ContinuousCaptureGoesOnWhileARecordIsViewed) {
    SimProcess sim({"--points", "20000"});
    auto w = openWindow(sim);
    w->resize(1280, 800);
    w->show();
    w->historyDock->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));  // the keys are the window's shortcuts
    w->continuousBtn->click();
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return w->acquisition->history().size() >= 3; }, 60000));
    QAbstractItemModel* m = w->historyPanel->table->model();
    m->setData(cell(*w, 0, HistoryPanel::Pin), Qt::Checked, Qt::CheckStateRole);
    m->setData(cell(*w, 0, HistoryPanel::Label), "before the reset", Qt::EditRole);
    m->setData(cell(*w, 2, HistoryPanel::Pin), Qt::Checked, Qt::CheckStateRole);
    m->setData(cell(*w, 2, HistoryPanel::Label), "CH1 glitch", Qt::EditRole);
    QTest::keyClick(w.get(), Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(w->acquisition->viewing());
    const long viewed = *w->acquisition->viewing();
    const auto shown = w->record();
    const std::size_t held = w->acquisition->history().size();
    const int counted = w->context->recordsInRun();
    ASSERT_TRUE(waitUntil([&] { return w->acquisition->history().size() >= held + 3; }, 60000));
    EXPECT_EQ(w->record(), shown);
    // The run's counter counts the records that arrive, not the one viewed.
    EXPECT_GE(w->context->recordsInRun(), counted + 3);
    EXPECT_EQ(w->acquisition->viewing(), viewed);
    const QString position = w->historyPanel->positionLabel->text();
    EXPECT_TRUE(position.startsWith(QString("viewing record %1 of ").arg(viewed))) << position.toStdString();
    EXPECT_EQ(m->rowCount(), static_cast<int>(w->acquisition->history().size()));
    // Where the window stands, for the screenshot of the History dock.
    if (const char* shot = std::getenv("KORVANE_HISTORY_SHOT")) {
        waitUntil([] { return false; }, 300);
        w->grab().save(shot);
    }
    w->historyPanel->liveBtn->click();
    ASSERT_TRUE(waitUntil([&] { return w->record() != shown; }, 60000));
    EXPECT_TRUE(w->historyPanel->positionLabel->text().startsWith("live: "));
    w->captureBtn->click();  // stop
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->acquisition->history().entries()[0].label, "before the reset");
}

TEST(HistoryWindow, TrendsEqualTheMeasurementOfEachRecord) {
    OfflineWindow o;
    Window& w = *o.window;
    const double frequencies[] = {1e3, 2e3, 5e3};
    for (double f : frequencies)
        w.acquisition->setRecord(std::make_shared<const Record>(toneRecord(20000, 1e-6, {Tone{1.0, f}})));
    TrendPanel& trends = *w.trendPanel;
    ASSERT_TRUE(waitUntil([&] { return !trends.busy() && trends.points().size() == 3; }, 60000));
    const auto& entries = w.acquisition->history().entries();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto m = analysis::measure(*entries[i].record, 0, 1);
        ASSERT_TRUE(m.frequency);
        EXPECT_EQ(trends.points()[i].sequence, entries[i].sequence);
        EXPECT_DOUBLE_EQ(trends.points()[i].value, *m.frequency);
        EXPECT_NEAR(*m.frequency, frequencies[i], frequencies[i] * 1e-3);
    }
    EXPECT_TRUE(trends.statsLabel->text().endsWith("3 records")) << trends.statsLabel->text().toStdString();
    // Over the pinned ones only: the statistics of one record.
    w.acquisition->setPinned(entries[1].sequence, true);
    trends.overBox->setCurrentIndex(1);
    EXPECT_TRUE(trends.statsLabel->text().endsWith(", 1 record")) << trends.statsLabel->text().toStdString();
    EXPECT_TRUE(trends.statsLabel->text().startsWith("mean 2.000 kHz")) << trends.statsLabel->text().toStdString();
    // Another quantity of the same records: no new measuring.
    trends.quantityBox->setCurrentIndex(0);  // Maximum
    EXPECT_NEAR(trends.points()[0].value, 1.0, 1e-3);
}

// Records alike give points of one value: the axis spans that value, whatever
// the quantity shown before (a 1 ms period was drawn at 0 on a span of volts).
TEST(HistoryWindow, TrendsOfOneValueSpanThatValue) {
    OfflineWindow o;
    Window& w = *o.window;
    for (int i = 0; i < 2; ++i)
        w.acquisition->setRecord(std::make_shared<const Record>(toneRecord(20000, 1e-6, {Tone{1.0, 1e3}})));
    TrendPanel& trends = *w.trendPanel;
    for (int quantity : {0, 7}) {  // Maximum (1 V), Period (1 ms)
        SCOPED_TRACE(analysis::quantities()[quantity].label);
        trends.quantityBox->setCurrentIndex(quantity);
        ASSERT_TRUE(waitUntil([&] { return !trends.busy() && trends.points().size() == 2; }, 60000));
        const double v = trends.points()[0].value;
        ASSERT_EQ(trends.points()[1].value, v);
        const QCPRange shown = trends.plot->yAxis->range();
        EXPECT_TRUE(shown.contains(v)) << shown.lower << " " << shown.upper;
        EXPECT_LE(shown.size(), std::fabs(v)) << shown.lower << " " << shown.upper;
    }
}

// A record of two analog channels and a logic one, a square wave of `hz`.
std::shared_ptr<const Record> mixedRecord(double hz) {
    const std::size_t n = 20000;
    auto r = std::make_shared<Record>(toneRecord(n, 1e-6, {Tone{1.0, hz}, Tone{0.5, 2 * hz}}));
    LogicChannels& l = r->logic;
    l.names = {"D0"};
    l.bits = {0};
    l.unitsize = 1;
    l.samples = n;
    l.dt = 1e-6;
    l.t0 = analysis::timeBase(*r, 0).start;
    auto data = std::make_shared<LogicBytes>(n);
    for (std::size_t i = 0; i < n; ++i) data->bytes[i] = std::fmod(static_cast<double>(i) * 1e-6 * hz, 1.0) < 0.25;
    l.data = std::move(data);
    return r;
}

// Trends of any channel: the record's own, its logic channels and the
// window's math channels, each point the measurement of its record.
TEST(HistoryWindow, TrendsOfLogicAndMathChannels) {
    OfflineWindow o;
    Window& w = *o.window;
    ASSERT_TRUE(w.mathPanel->add("CH1-2*CH2"));
    const double frequencies[] = {1e3, 2e3};
    for (double f : frequencies) w.acquisition->setRecord(mixedRecord(f));
    TrendPanel& trends = *w.trendPanel;
    QStringList offered;
    for (int i = 0; i < trends.channelBox->count(); ++i) offered << trends.channelBox->itemText(i);
    EXPECT_EQ(offered, QStringList({"CH1", "CH2", "D0", "M1"}));
    const auto& entries = w.acquisition->history().entries();
    const struct {
        const char* channel;
        int quantity;  // a row of the measurement table
        std::function<analysis::Measurements(const Record&)> measure;
    } cases[] = {
        {"CH2", 6, [](const Record& r) { return analysis::measure(r, 1, 1); }},
        {"D0", 9, [](const Record& r) { return analysis::measureLogic(r, 0); }},
        {"M1", 6, [](const Record& r) { return analysis::measure(analysis::view(math::evaluate("CH1-2*CH2", r)), 1); }},
        {"M1", 0, [](const Record& r) { return analysis::measure(analysis::view(math::evaluate("CH1-2*CH2", r)), 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + analysis::quantities()[c.quantity].label);
        trends.channelBox->setCurrentText(c.channel);
        trends.quantityBox->setCurrentIndex(c.quantity);
        ASSERT_TRUE(waitUntil([&] { return !trends.busy() && trends.points().size() == 2; }, 60000));
        for (std::size_t i = 0; i < 2; ++i) {
            const auto expected = analysis::reported(c.measure(*entries[i].record), analysis::quantities()[c.quantity]);
            ASSERT_TRUE(expected);
            EXPECT_EQ(trends.points()[i].sequence, entries[i].sequence);
            EXPECT_DOUBLE_EQ(trends.points()[i].value, *expected);
        }
    }
    // Another expression: its figures, not the old ones.
    ASSERT_TRUE(w.mathPanel->replace(0, "CH2*4"));
    trends.channelBox->setCurrentText("M1");
    trends.quantityBox->setCurrentIndex(0);  // Maximum
    ASSERT_TRUE(waitUntil([&] { return !trends.busy() && trends.points().size() == 2; }, 60000));
    EXPECT_NEAR(trends.points()[0].value, 2.0, 1e-2);
}

// A record chosen again from the history is measured but not counted again in
// the table's statistics.
TEST(HistoryWindow, ChoosingARecordAgainCountsItOnce) {
    OfflineWindow o;
    Window& w = *o.window;
    w.measurePanel->setActive(true);
    for (double f : {1e3, 2e3})
        w.acquisition->setRecord(std::make_shared<const Record>(toneRecord(20000, 1e-6, {Tone{1.0, f}})));
    auto counted = [&] {
        EXPECT_TRUE(waitUntil([&] { return !w.measurePanel->busy(); }, 60000));
        const auto* st = w.measurePanel->statistics("CH1");
        return st ? st->figures[6].count() : 0u;
    };
    EXPECT_EQ(counted(), 2u);
    for (long sequence : {1L, 2L, 1L}) ASSERT_TRUE(w.acquisition->choose(sequence));
    w.acquisition->live();
    EXPECT_EQ(counted(), 2u);
    EXPECT_NEAR(*w.measurePanel->columns()[0].m.frequency, 2e3, 2);
    w.measurePanel->resetStatistics();
    ASSERT_TRUE(w.acquisition->choose(1));
    EXPECT_EQ(counted(), 1u);
}

// Trends during continuous capture: a point for every record that arrived,
// each its record's measurement, the dock open meanwhile.
TEST(HistoryWindow, TrendsFollowContinuousCapture) {
    SimProcess sim({"--points", "10000"});
    auto w = openWindow(sim);
    w->resize(1280, 800);
    w->show();
    w->trendDock->show();
    w->trendDock->raise();
    w->continuousBtn->click();
    w->captureBtn->click();
    const std::size_t wanted = std::getenv("KORVANE_TREND_SHOT") ? 100 : 20;
    ASSERT_TRUE(waitUntil([&] { return w->acquisition->history().size() >= wanted; }, 60000));
    // Every record of the run is counted, the first one too.
    EXPECT_EQ(w->context->recordsInRun(), static_cast<int>(w->acquisition->history().size()));
    w->captureBtn->click();  // stop
    ASSERT_TRUE(waitIdle(*w));
    TrendPanel& trends = *w->trendPanel;
    const auto& entries = w->acquisition->history().entries();
    ASSERT_TRUE(waitUntil([&] { return !trends.busy() && trends.points().size() == entries.size(); }, 60000));
    for (std::size_t i = 0; i < entries.size(); i += 7) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trends.points()[i].sequence, entries[i].sequence);
        EXPECT_DOUBLE_EQ(trends.points()[i].value, *analysis::measure(*entries[i].record, 0, 1).frequency);
    }
    EXPECT_TRUE(trends.statsLabel->text().endsWith(QString("%1 records").arg(entries.size())))
        << trends.statsLabel->text().toStdString();
    if (const char* shot = std::getenv("KORVANE_TREND_SHOT")) {
        w->resizeDocks({w->trendDock}, {330}, Qt::Vertical);
        waitUntil([] { return false; }, 300);
        w->grab().save(shot);
    }
}

}  // namespace history_window_test
