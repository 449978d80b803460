// The window stays responsive: captures, loads and saves on the worker thread,
// with Stop, Quit and Cancel, through the real window and a paced korvane-sim.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <qcustomplot.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/capture_worker.h"
#include "app/main_window.h"
#include "app/panels/progress_panel.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/resource_manager.h"
#include "support/header_builder.h"
#include "support/qt_app.h"
#include "support/sim_process.h"
#include "support/sim_window.h"
#include "support/temp_dir.h"
#include "support/window_idle.h"

namespace {

using Stage = job::Progress::Stage;

// Status polls 20 ms apart instead of 100 ms: the same loop, sooner done.
std::unique_ptr<Window> openPollingWindow(const SimProcess& sim) { return openSimWindow(sim, 20); }

// Runs the loop until the running job reports a stage matching `want`.
template <class F>
bool waitForProgress(Window& w, F&& want) {
    return waitUntil([&] { return w.busy() && want(w.acquisition->worker().progress()); }, 60000);
}

long count(const std::vector<std::string>& commands, const std::string& c) {
    return std::count(commands.begin(), commands.end(), c);
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { qapp(); }

    // One successful capture of the ticked channels; returns the record it handed over.
    std::shared_ptr<const Record> captureOnce(Window& w) {
        w.captureBtn->click();
        EXPECT_TRUE(waitIdle(w));
        return w.record();
    }
};

// Stop at each place a capture can be: the record and the plot stay as they
// were, one console line says so, and the next capture on the same session works.
TEST_F(WorkerTest, StopLeavesThePreviousRecordAndTheNextCaptureWorks) {
    struct Case {
        const char* where;
        std::vector<std::string> simArgs;
        bool twoChannels;
        std::function<bool(const JobProgress&)> stopWhen;
    };
    const Case cases[] = {
        {"status polling", {"--ready-after", "40"}, false,
         [](const JobProgress& p) { return p.detail.stage == Stage::Waiting; }},
        {"block transfer", {"--rate", "4000000", "--points", "2000000"}, false,
         [](const JobProgress& p) { return p.detail.stage == Stage::Block && p.detail.done > 100000; }},
        {"between two channels", {"--ready-after", "40"}, true,
         [](const JobProgress& p) { return p.index == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<std::string> args = c.simArgs;
        args.push_back("--log");
        SimProcess sim(args);
        auto w = openPollingWindow(sim);
        w->ch2checkBox->setChecked(c.twoChannels);
        console::Capture out;
        // A first record to keep; the simulator counts its status replies anew after it.
        std::shared_ptr<const Record> first = captureOnce(*w);
        ASSERT_FALSE(first->ch_list.empty());
        ASSERT_EQ(w->canvas->graphCount(), c.twoChannels ? 2 : 1);
        sim.clearLog();

        w->captureBtn->click();
        EXPECT_EQ(w->captureBtn->text(), "Stop");
        EXPECT_FALSE(w->loadBtn->isEnabled());
        EXPECT_FALSE(w->saveBtn->isEnabled());
        EXPECT_FALSE(w->typeBtn->isEnabled());
        EXPECT_FALSE(w->ch1checkBox->isEnabled());
        ASSERT_TRUE(waitForProgress(*w, c.stopWhen));
        QElapsedTimer stopping;
        stopping.start();
        w->captureBtn->click();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_LT(stopping.elapsed(), 5000);
        EXPECT_EQ(w->record(), first);  // the very record that was there
        EXPECT_EQ(w->canvas->graphCount(), c.twoChannels ? 2 : 1);
        EXPECT_EQ(out.err(), "");
        const std::string text = out.out();
        EXPECT_NE(text.find("Capture stopped!\n"), std::string::npos);
        EXPECT_EQ(w->captureBtn->text(), "Capture");
        EXPECT_TRUE(w->captureBtn->isEnabled());
        EXPECT_TRUE(w->loadBtn->isEnabled());
        EXPECT_EQ(w->dso->connection_status, 1);

        // The same session captures again, and the instrument saw a complete exchange.
        std::shared_ptr<const Record> next = captureOnce(*w);
        EXPECT_NE(next, first);
        EXPECT_EQ(next->ch_list, first->ch_list);
        EXPECT_EQ(next->points_num, first->points_num);
        EXPECT_EQ(count(sim.received(), ":ACQ1:MEM?"), c.where == std::string("status polling") ? 1 : 2);
    }
}

TEST_F(WorkerTest, ContinuousCaptureStopsWithTheRunningCapture) {
    SimProcess sim({"--rate", "4000000", "--points", "1000000"});
    auto w = openPollingWindow(sim);
    console::Capture out;
    w->continuousBtn->setChecked(true);
    w->captureBtn->click();
    EXPECT_EQ(w->captureBtn->text(), "Click to Stop");
    // The second record is on its way: stop it mid-block.
    ASSERT_TRUE(waitUntil([&] { return w->canvas->graphCount() == 1; }, 60000));
    const std::shared_ptr<const Record> shown = w->record();
    ASSERT_TRUE(waitForProgress(*w, [](const JobProgress& p) { return p.detail.stage == Stage::Block; }));
    w->captureBtn->click();
    EXPECT_EQ(w->acquisition->captured_flag, 0);
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_FALSE(w->acquisition->timer->isActive());
    EXPECT_EQ(w->captureBtn->text(), "Capture");
    EXPECT_EQ(w->record(), shown);
    EXPECT_NE(out.out().find("Capture stopped!\n"), std::string::npos);
}

TEST_F(WorkerTest, QuitDuringACaptureStopsItAndClosesTheWindow) {
    SimProcess sim({"--rate", "2000000", "--points", "5000000"});  // a 10 MB block: 5 s
    auto w = openPollingWindow(sim);
    w->show();
    console::Capture out;
    w->captureBtn->click();
    ASSERT_TRUE(waitForProgress(*w, [](const JobProgress& p) { return p.detail.stage == Stage::Block; }));
    QElapsedTimer quitting;
    quitting.start();
    w->quitBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !w->isVisible(); }, 10000));
    EXPECT_LT(quitting.elapsed(), 3000);  // not the rest of the block
    EXPECT_FALSE(w->busy());
    EXPECT_NE(out.out().find("Capture stopped!\n"), std::string::npos);
    EXPECT_TRUE(w->record()->ch_list.empty());
}

TEST_F(WorkerTest, ConnectionLostMidBlockKeepsTheWindowLiveAndTheRecord) {
    SimProcess sim({"--rate", "2000000", "--points", "1000000", "--close-after", "600000"});
    auto w = openPollingWindow(sim);
    const std::shared_ptr<const Record> before = w->record();
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(10);
    console::Capture out;
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_GT(ticks, 10);  // the loop ran while the block came in and broke off
    EXPECT_NE(out.out().find("KeyboardInterrupt!"), std::string::npos);
    EXPECT_FALSE(out.err().empty());
    EXPECT_EQ(w->record(), before);
    EXPECT_FALSE(w->dso->hasSession());
    EXPECT_EQ(w->captureBtn->text(), "Reconnect");
    EXPECT_TRUE(w->loadBtn->isEnabled());
}

// A 10 ms timer keeps ticking while four channels come in; the longest gap
// stays far below the capture's length.
TEST_F(WorkerTest, TimerKeepsTickingDuringAFourChannelCapture) {
    SimProcess sim({"--rate", "8000000", "--points", "1000000"});  // 4 x 2 MB: about 1 s
    auto w = openPollingWindow(sim);
    for (QCheckBox* box : {w->ch1checkBox, w->ch2checkBox, w->ch3checkBox, w->ch4checkBox}) box->setChecked(true);
    int ticks = 0;
    qint64 longest = 0;
    QElapsedTimer gap;
    QTimer probe;
    QStringList shown;  // what the progress text said meanwhile
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (ticks++) longest = std::max(longest, gap.elapsed());
        gap.restart();
        const QString text = w->progressPanel->label->text();
        if (shown.isEmpty() || shown.back() != text) shown << text;
    });
    console::Capture out;
    QElapsedTimer took;
    took.start();
    probe.start(10);
    gap.start();
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    probe.stop();
    ASSERT_EQ(w->record()->ch_list.size(), 4u);
    EXPECT_GT(ticks, 20);
    EXPECT_LT(longest, took.elapsed() / 2) << "ticks " << ticks;
    const QString all = shown.join(" | ");
    EXPECT_TRUE(all.contains("CH4, 4 of 4")) << all.toStdString();
    EXPECT_TRUE(all.contains(QRegularExpression("CH2, 2 of 4: [0-9.]+ of 2\\.0 MB"))) << all.toStdString();
}

// Big files for the load and save that get cancelled.
std::string bigCsv(int lines) {
    HeaderSpec ch1, ch2;
    ch2.source = "CH2";
    for (HeaderSpec* h : {&ch1, &ch2}) h->vdiv = "1.0", h->vpos = h->hpos = "0.0", h->dt = "1e-6", h->mode = "Fast";
    std::string s = csvText(csvHeaderLines({headerEntries(ch1), headerEntries(ch2)}), {});
    s.reserve(s.size() + std::size_t(lines) * 16);
    for (int i = 0; i < lines; ++i) s += std::to_string(i % 200 - 100) + ", ," + std::to_string(100 - i % 200) + ", ,\r\n";
    return s;
}

TEST_F(WorkerTest, CancelledLoadAndSaveLeaveTheRecordAndTheTarget) {
    QTemporaryDir dir;
    const QString big = dir.filePath("big.csv"), small = dir.filePath("small.csv"), target = dir.filePath("out.csv");
    std::ofstream(big.toStdString(), std::ios::binary) << bigCsv(6000000);  // about 80 MB
    std::ofstream(small.toStdString(), std::ios::binary) << bigCsv(1000);
    std::ofstream(target.toStdString(), std::ios::binary) << "older file\n";

    Window w("", nullptr, HostFacts{});
    auto dialogs = std::make_shared<FixedDialogs>();
    w.dialogs = dialogs;
    console::Capture out;
    dialogs->answer = small;
    w.loadAction();
    ASSERT_TRUE(waitIdle(w));
    const std::shared_ptr<const Record> loaded = w.record();
    ASSERT_EQ(loaded->ch_list.size(), 2u);

    // Cancel as soon as the reader reports.
    auto cancelOnProgress = [&](Stage stage) {
        return QObject::connect(&w.acquisition->worker(), &CaptureWorker::progressChanged, [&w, stage] {
            if (w.busy() && w.acquisition->worker().progress().detail.stage == stage) w.progressPanel->cancelBtn->click();
        });
    };
    auto connection = cancelOnProgress(Stage::Reading);
    dialogs->answer = big;
    w.loadAction();
    EXPECT_FALSE(w.loadBtn->isEnabled());
    EXPECT_FALSE(w.captureBtn->isEnabled());
    ASSERT_TRUE(waitIdle(w));
    QObject::disconnect(connection);
    EXPECT_NE(out.out().find("Load cancelled!\n"), std::string::npos);
    EXPECT_EQ(w.record(), loaded);
    EXPECT_EQ(w.canvas->graph(0)->data()->size(), 1000);
    EXPECT_TRUE(w.loadBtn->isEnabled());

    // A big record to save: load it whole, then cancel its save.
    w.loadAction();
    ASSERT_TRUE(waitIdle(w));
    ASSERT_EQ(*w.record()->points_num, 6000000);
    connection = cancelOnProgress(Stage::Writing);
    dialogs->answer = target;
    w.saveCsvAction();
    ASSERT_TRUE(waitIdle(w));
    QObject::disconnect(connection);
    EXPECT_NE(out.out().find("Save cancelled!\n"), std::string::npos);
    EXPECT_EQ(readAll(target.toStdString()), "older file\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);  // no temporary file left
}

}  // namespace
