// The window as a daily tool: errors shown in the window, panels that fit a
// 1280 x 800 screen, a zoom that holds across continuous records, keys and
// focus, and the measurement table's shape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDockWidget>
#include <QHeaderView>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <qcustomplot.h>

#include <QStatusBar>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/dialogs/interface_window.h"
#include "app/application.h"
#include "app/main_window.h"
#include "app/panels/cursors.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "render/overlay_traces.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"
#include "support/file_dialogs.h"
#include "support/offline_window.h"
#include "support/qt_app.h"
#include "support/scripted_session.h"
#include "support/sim_process.h"
#include "support/sim_window.h"
#include "support/window_idle.h"

namespace {

TEST(DailyUse, RejectedLoadAndFailedSaveEachShowOneMessage) {
    OfflineWindow o;
    o.load("3.0A-Fast-CH1CH2.csv");
    ASSERT_EQ(o.window->record()->channelCount(), 2u);
    ASSERT_EQ(o.window->canvas->graphCount(), 2);
    EXPECT_TRUE(o.messages.isEmpty());

    // A file the reader refuses: one message naming it; the picture stays.
    std::ofstream(o.dir.filePath("bad.csv").toStdString()) << "no header here\r\n";
    o.load("bad.csv");
    ASSERT_EQ(o.messages.size(), 1);
    EXPECT_TRUE(o.messages[0].contains("bad.csv was not loaded")) << o.messages[0].toStdString();
    EXPECT_EQ(o.window->canvas->graphCount(), 2);
    EXPECT_TRUE(o.window->statusBar()->currentMessage().contains("bad.csv"));

    // A save that fails (no such folder): one more message; the record is the one it was.
    o.load("3.0A-Fast-CH1CH2.csv");
    const auto before = o.window->record();
    o.dialogs->answer = o.dir.filePath("missing/DS0001.CSV");
    o.window->saveCsvAction();
    ASSERT_TRUE(waitIdle(*o.window));
    ASSERT_EQ(o.messages.size(), 2);
    EXPECT_EQ(o.window->record(), before);

    // A save that works: no message, its outcome on the status line.
    o.dialogs->answer = o.dir.filePath("DS0001.h5");
    o.window->saveHdf5Action();
    ASSERT_TRUE(waitIdle(*o.window));
    EXPECT_EQ(o.messages.size(), 2);
    EXPECT_TRUE(o.window->statusBar()->currentMessage().startsWith("Saved DS0001.h5 ("))
        << o.window->statusBar()->currentMessage().toStdString();
}

TEST(DailyUse, TheDefaultMessageIsANonModalBox) {
    auto w = std::make_unique<Window>("", nullptr, HostFacts{true, "bench", "6.1"});
    w->show();
    w->message("Korvane", "x.csv was not loaded");
    auto* box = w->findChild<QMessageBox*>("failureMessage");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->text(), "x.csv was not loaded");
    // A newer error replaces the text: one box, never a pile of them.
    w->message("Korvane", "y.csv was not loaded");
    EXPECT_EQ(w->findChildren<QMessageBox*>().size(), 1);
    EXPECT_EQ(box->text(), "y.csv was not loaded");
}

// The controls whose place the user learns: they stay inside the window and never move.
QList<QWidget*> controlsOf(Window& w) {
    return {w.zoomBtn,     w.panBtn,        w.homeBtn,     w.spectrumBtn, w.decodeBtn,   w.cursorsBtn,
            w.measureBtn,  w.captureBtn,    w.continuousBtn, w.typeBtn,   w.ch1checkBox, w.ch2checkBox,
            w.ch3checkBox, w.ch4checkBox,   w.saveBtn,     w.loadBtn,     w.quitBtn};
}

std::vector<QRect> placesOf(Window& w) {
    std::vector<QRect> at;
    for (QWidget* c : controlsOf(w)) at.emplace_back(c->mapTo(&w, QPoint(0, 0)), c->size());
    return at;
}

// A 1280 x 800 screen less a title bar.
constexpr int kUsableHeight = 800 - 30;

TEST(DailyUse, EveryPanelOpenFitsAt1280By800) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    w.spectrumBtn->click();
    w.cursorsBtn->click();
    w.decodeBtn->click();
    w.measureBtn->click();
    w.recordingDock->show();
    w.referenceDock->show();
    w.mathDock->show();
    // The View menu's panels, as the menu opens them.
    for (QDockWidget* d : {w.searchDock, w.historyDock, w.trendDock}) d->toggleViewAction()->trigger();
    // A four-channel record: the cursors' readout and the table at their widest.
    o.load("2.0MA-Fast-CH1CH2CH3CH4.csv");
    w.resize(1280, 800);
    QApplication::processEvents();
    EXPECT_EQ(w.size(), QSize(1280, 800));
    EXPECT_LE(w.minimumSizeHint().width(), 1280);
    EXPECT_LE(w.minimumSizeHint().height(), kUsableHeight);
    // Decode shares its place with Measure, as the tab behind it.
    EXPECT_TRUE(w.decodeBtn->isChecked());
    EXPECT_TRUE(w.tabifiedDockWidgets(w.measureDock).contains(w.decodeDock));
    for (QDockWidget* d : {w.spectrumDock, w.cursorsDock, w.measureDock, w.recordingDock, w.referenceDock, w.mathDock,
                           w.searchDock, w.historyDock, w.trendDock}) {
        EXPECT_TRUE(d->isVisible()) << d->windowTitle().toStdString();
        EXPECT_TRUE(d->features().testFlag(QDockWidget::DockWidgetClosable));
        EXPECT_TRUE(d->features().testFlag(QDockWidget::DockWidgetFloatable));
    }
    EXPECT_GE(w.canvas->height(), 400);
    EXPECT_GE(w.canvas->width(), 800);
    // Every control whole inside the window, in its order.
    for (QWidget* c : controlsOf(w)) {
        const QRect at(c->mapTo(&w, QPoint(0, 0)), c->size());
        EXPECT_TRUE(c->isVisible()) << c->objectName().toStdString();
        EXPECT_TRUE(w.rect().contains(at)) << (c->property("text").toString().toStdString());
    }
    EXPECT_LT(w.captureBtn->mapTo(&w, QPoint()).x(), w.continuousBtn->mapTo(&w, QPoint()).x());
    EXPECT_LT(w.saveBtn->mapTo(&w, QPoint()).x(), w.loadBtn->mapTo(&w, QPoint()).x());
    EXPECT_LT(w.loadBtn->mapTo(&w, QPoint()).x(), w.quitBtn->mapTo(&w, QPoint()).x());

    // A panel closed from its title bar unticks its button.
    w.measureDock->close();
    EXPECT_FALSE(w.measureBtn->isChecked());
    EXPECT_FALSE(w.measurePanel->active());
}

// Each panel opened (and all of them, one after another) at 1280 x 800 and at
// 1600 x 1000: the docks take their room from the plot, no control moves.
TEST(DailyUse, NoControlMovesWhenADockOpens) {
    for (const QSize size : {QSize(1280, kUsableHeight), QSize(1600, 1000)}) {
        OfflineWindow o;
        Window& w = *o.window;
        w.resize(size);
        w.show();
        o.load("2.0MA-Fast-CH1CH2CH3CH4.csv");
        QApplication::processEvents();
        const std::vector<QRect> before = placesOf(w);
        struct Open {
            const char* name;
            std::function<void()> open;
        } opens[] = {{"Spectrum", [&] { w.spectrumBtn->click(); }}, {"Cursors", [&] { w.cursorsBtn->click(); }},
                     {"Measure", [&] { w.measureBtn->click(); }},   {"Decode", [&] { w.decodeBtn->click(); }},
                     {"References", [&] { w.referenceDock->show(); }}, {"Math", [&] { w.mathDock->show(); }},
                     {"Recording", [&] { w.recordingDock->show(); }},
                     {"Search", [&] { w.searchDock->toggleViewAction()->trigger(); }},
                     {"History", [&] { w.historyDock->toggleViewAction()->trigger(); }},
                     {"Trends", [&] { w.trendDock->toggleViewAction()->trigger(); }}};
        for (const Open& step : opens) {
            step.open();
            QApplication::processEvents();
            EXPECT_EQ(w.size(), size) << step.name;
            const std::vector<QRect> after = placesOf(w);
            for (std::size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i], before[i]) << step.name << ": " << controlsOf(w)[int(i)]->property("text").toString().toStdString()
                                               << " at " << size.width() << "x" << size.height();
        }
        EXPECT_GE(w.canvas->height(), 300) << size.height();
    }
}

// The layout the user left comes back in the next window (the settings in a
// folder of the test's own); View > Default layout closes every panel again.
TEST(DailyUse, LayoutIsRememberedWithAWayBackToTheDefault) {
    QTemporaryDir config;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    QCoreApplication::setOrganizationName("KorvaneTest");
    app::rememberLayout = true;
    {
        OfflineWindow o;
        o.window->show();
        o.window->spectrumBtn->click();
        o.window->measureBtn->click();
        o.window->close();
    }
    {
        OfflineWindow o;
        Window& w = *o.window;
        w.show();
        QApplication::processEvents();
        EXPECT_TRUE(w.spectrumDock->isVisible());
        EXPECT_TRUE(w.spectrumBtn->isChecked());
        EXPECT_TRUE(w.measureBtn->isChecked());
        EXPECT_FALSE(w.cursorsDock->isVisible());
        w.defaultLayoutAction->trigger();
        QApplication::processEvents();
        for (QDockWidget* d : w.findChildren<QDockWidget*>()) EXPECT_FALSE(d->isVisible()) << d->objectName().toStdString();
        for (QPushButton* b : {w.spectrumBtn, w.measureBtn, w.cursorsBtn, w.decodeBtn}) EXPECT_FALSE(b->isChecked());
        w.close();
    }
    app::rememberLayout = false;
    QCoreApplication::setOrganizationName(QString());
}

// Small things of daily use, each as it should be.
TEST(DailyUse, SmallThings) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    // The math entry is ready for the next expression after Add.
    w.mathPanel->expressionEdit->setText("CH1-CH2");
    w.mathPanel->addBtn->click();
    EXPECT_EQ(w.mathPanel->expressionEdit->text(), "");
    // References stand out from the white background, each channel's.
    for (const char* ch : {"CH1", "CH2", "CH3", "CH4"}) EXPECT_LT(plot::referenceColour(ch).lightness(), 170) << ch;
    // The tooltips name the formats the buttons take now, after the lines they always had.
    EXPECT_TRUE(w.loadBtn->toolTip().contains("HDF5")) << w.loadBtn->toolTip().toStdString();
    EXPECT_TRUE(w.saveBtn->toolTip().contains("HDF5")) << w.saveBtn->toolTip().toStdString();
    // No two Save entries share an accelerator beyond the two the CSV and PNG entries always had.
    QStringList keys;
    for (QAction* a : w.saveBtn->menu()->actions())
        if (a->text().contains('&')) keys << a->text().mid(a->text().indexOf('&') + 1, 1).toUpper();
    EXPECT_EQ(keys.count("A"), 2);
    keys.removeAll("A");
    EXPECT_EQ(keys.removeDuplicates(), 0) << keys.join(',').toStdString();

    // Statistics pool the records of one file; another file starts them anew.
    w.measureBtn->click();
    w.measurePanel->statisticsBox->setChecked(true);
    auto count = [&] {
        EXPECT_TRUE(waitUntil([&] { return !w.measurePanel->busy(); }));
        const analysis::MeasurementStatistics* st = w.measurePanel->statistics("CH1");
        return st ? st->figures[0].count() : std::size_t(0);
    };
    o.load("2.0MA-Fast-CH1CH2.csv");
    o.load("2.0MA-Fast-CH1CH2.csv");
    EXPECT_EQ(count(), 2u);
    o.load("3.0A-Fast-CH1CH2.csv");
    EXPECT_EQ(count(), 1u);

    // The value cursors: a CH2-only file leaves CH2 on them only while it is shown.
    struct Load {
        const char* file;
        const char* pick;  // what the user picks then, or nothing
        const char* on;    // the channel the cursors stand on after it
    } loads[] = {{"2.0MA-Fast-CH1CH2.csv", nullptr, "CH1"}, {"3.0A-CH2.lsf", nullptr, "CH2"},
                 {"2.0MA-Fast-CH1CH2.csv", nullptr, "CH1"}, {"2.0MA-Fast-CH1CH2.csv", "CH2", "CH2"},
                 {"3.0A-CH1.lsf", nullptr, "CH1"},          {"2.0MA-Fast-CH1CH2.csv", nullptr, "CH2"}};
    w.cursorsBtn->click();
    for (const Load& l : loads) {
        SCOPED_TRACE(l.file);
        o.load(l.file);
        if (l.pick) {
            w.cursors->channelBox->setCurrentText(l.pick);
            emit w.cursors->channelBox->activated(w.cursors->channelBox->currentIndex());
        }
        EXPECT_EQ(w.cursors->channelBox->currentText(), l.on);
    }
}

TEST(DailyUse, FourChannelsWithStatisticsFitWithoutSidewaysScrolling) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    w.measureBtn->click();
    w.resize(1280, 800);
    MeasurePanel* panel = w.measurePanel;
    panel->statisticsBox->setChecked(true);
    o.load("2.0MA-Fast-CH1CH2CH3CH4.csv");
    ASSERT_TRUE(waitUntil([&] { return panel->columns().size() == 4 && !panel->busy(); }));
    o.load("2.0MA-Fast-CH1CH2CH3CH4.csv");
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }));
    QApplication::processEvents();

    const QTableWidget* t = panel->table;
    EXPECT_EQ(t->rowCount(), 13);
    ASSERT_EQ(t->columnCount(), 8);
    EXPECT_EQ(t->horizontalHeaderItem(0)->text(), "CH1");
    EXPECT_EQ(t->horizontalHeaderItem(1)->text(), QString::fromUtf8("CH1 mean \u00b1 \u03c3"));
    EXPECT_EQ(t->verticalHeaderItem(0)->text().isEmpty(), false);
    EXPECT_TRUE(t->item(0, 1)->text().contains(QString::fromUtf8(" \u00b1 "))) << t->item(0, 1)->text().toStdString();
    EXPECT_TRUE(t->item(0, 1)->toolTip().contains("count 2"));
    EXPECT_LE(t->horizontalHeader()->length() + t->verticalHeader()->width(), t->width());
    EXPECT_FALSE(t->horizontalScrollBar()->isVisible());

    // Copied as tab-separated text: a header line and one line per measurement.
    panel->copyBtn->click();
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 14);
    EXPECT_TRUE(lines[0].startsWith("Measurement\tCH1\t"));
    for (const QString& line : lines) EXPECT_EQ(line.count('\t'), 8) << line.toStdString();
}

TEST(DailyUse, SpaceAfterLoadDoesNotQuitAndTheKeysAct) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));

    // Load by its button, then Space: focus is not on Quit, the window stays.
    o.dialogs->answer = o.dir.filePath("3.0A-Fast-CH1CH2.csv");
    w.loadBtn->click();
    ASSERT_TRUE(waitIdle(w));
    EXPECT_NE(QApplication::focusWidget(), w.quitBtn);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Space);
    EXPECT_TRUE(w.isVisible());

    // Ctrl+O asks for a file; Ctrl+S saves as CSV, and after a PNG save as PNG.
    o.dialogs->asked.clear();
    o.dialogs->answer.clear();
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(o.dialogs->asked.size(), 1u);
    EXPECT_EQ(o.dialogs->asked[0].title, "Open File");
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(o.dialogs->asked.size(), 2u);
    EXPECT_EQ(o.dialogs->asked[1].filter, "Fast CSV File(*.CSV)");
    o.dialogs->answer = o.dir.filePath("plot.png");
    w.savePngAction();
    ASSERT_TRUE(waitIdle(w));
    o.dialogs->answer.clear();
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(o.dialogs->asked.size(), 4u);
    EXPECT_EQ(o.dialogs->asked[3].filter, "PNG File(*.png)");
    EXPECT_EQ(w.pictAction->shortcut(), QKeySequence::Save);
    EXPECT_TRUE(w.csvAction->shortcut().isEmpty());

    // Escape leaves zoom mode.
    w.zoomBtn->click();
    ASSERT_TRUE(w.zoomBtn->isChecked());
    QTest::keyClick(w.canvas, Qt::Key_Escape);
    EXPECT_FALSE(w.zoomBtn->isChecked());
    EXPECT_EQ(w.canvas->selectionRectMode(), QCP::srmNone);

    // Keys are named in the tooltips.
    EXPECT_TRUE(w.loadBtn->toolTip().contains(QKeySequence(QKeySequence::Open).toString(QKeySequence::NativeText)));
    EXPECT_TRUE(w.captureBtn->toolTip().contains("F5"));

    // Ctrl+Q quits.
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(w.isVisible());
}

// Continuous capture from korvane-sim: a zoomed view is kept across records
// of one time base, the statistics go on, and Home returns to the first view.
TEST(DailyUse, ZoomHoldsAcrossContinuousRecordsUntilHome) {
    console::Capture quiet;
    SimProcess sim({"--points", "20000"});
    auto w = openSimWindow(sim, 0);
    w->show();
    QApplication::setActiveWindow(w.get());
    w->measureBtn->click();
    w->measurePanel->statisticsBox->setChecked(true);
    int records = 0;
    QObject::connect(w->acquisition.get(), &Acquisition::recordChanged, w.get(), [&] { ++records; });

    // F5 captures once: the first view.
    QTest::keyClick(w.get(), Qt::Key_F5);
    ASSERT_TRUE(waitUntil([&] { return records == 1 && !w->busy(); }));
    const QCPRange home = w->canvas->xAxis->range();

    const QCPRange zoomed(home.lower + home.size() * 0.4, home.lower + home.size() * 0.45);
    w->canvas->xAxis->setRange(zoomed);
    const QCPRange valueZoom(-1, 1);
    w->canvas->yAxis->setRange(valueZoom);
    w->continuousBtn->click();
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return records >= 4; }));
    const auto counted = [&] {
        const auto* st = w->measurePanel->statistics("CH1");
        return st ? st->figures[0].count() : 0;
    };
    ASSERT_TRUE(waitUntil([&] { return counted() >= 2; }));
    EXPECT_EQ(w->canvas->xAxis->range(), zoomed);
    EXPECT_EQ(w->canvas->yAxis->range(), valueZoom);
    w->captureBtn->click();  // stop
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->canvas->xAxis->range(), zoomed);
    EXPECT_GE(counted(), 2u);

    w->homeBtn->click();
    EXPECT_EQ(w->canvas->xAxis->range(), home);
}

// Another time base shows the new record's first view, as a load does.
TEST(DailyUse, AnotherTimeBaseOrALoadShowsTheFirstView) {
    OfflineWindow o;
    Window& w = *o.window;
    o.load("3.0A-Fast-CH1CH2.csv");
    const QCPRange home = w.canvas->xAxis->range();
    w.canvas->xAxis->setRange(home.lower, home.center());
    o.load("3.0A-Fast-CH1CH2.csv");
    EXPECT_EQ(w.canvas->xAxis->range(), home);
}

// The selection window opens the chosen resource off the GUI thread: it stays
// live with a busy bar, Cancel abandons the opening, and Enter selects.
TEST(DailyUse, SelectionWindowOpensOffTheGuiThread) {
    // A backend whose opening takes a while, as a serial port waiting for its time-out.
    struct SlowBackend : visa::Backend {
        bool handles(const std::string&) const override { return true; }
        std::vector<std::string> list() override { return {}; }
        std::unique_ptr<visa::Session> open(const std::string& resource) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            throw visa::Error("Resource " + resource + " did not answer");
        }
    };
    std::vector<std::unique_ptr<visa::Backend>> backends;
    backends.push_back(std::make_unique<SlowBackend>());
    visa::ResourceManager manager(std::move(backends));
    app::resourceManager = &manager;
    console::Capture console;

    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel);
        checkInterfaceWindow s({"ASRL1::INSTR"}, "", "/nonexistent/port.config");
        QObject::connect(&s, &checkInterfaceWindow::launch_signal, &s, &checkInterfaceWindow::start_waveform_window);
        s.show();
        QApplication::setActiveWindow(&s);
        s.deviceSetLW1->setCurrentRow(0);
        s.deviceSetLW1->setFocus();
        QTest::keyClick(s.deviceSetLW1, Qt::Key_Return);
        EXPECT_TRUE(s.opening());
        EXPECT_TRUE(s.isVisible());
        EXPECT_TRUE(s.busyBar->isVisible());
        EXPECT_FALSE(s.selectBtn->isEnabled());
        if (cancel) {
            s.cancelBtn->click();
            EXPECT_FALSE(s.opening());
            EXPECT_TRUE(s.isVisible());
            EXPECT_TRUE(s.selectBtn->isEnabled());
            QTest::qWait(700);  // the abandoned opening ends and is dropped
            EXPECT_TRUE(s.mainWindow.isNull());
            EXPECT_TRUE(s.isVisible());
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return !s.mainWindow.isNull(); }, 10000));
        EXPECT_FALSE(s.isVisible());
        auto* main = qobject_cast<Window*>(s.mainWindow.data());
        ASSERT_NE(main, nullptr);
        // Offline, and it says why.
        EXPECT_FALSE(main->captureBtn->isEnabled());
        EXPECT_TRUE(main->captureBtn->toolTip().contains("did not answer"));
        EXPECT_NE(console.out().find("Resource ASRL1::INSTR did not answer"), std::string::npos);
    }
    app::resourceManager = nullptr;
}

TEST(DailyUse, DoubleClickSelects) {
    checkInterfaceWindow s({"USB0::0x4B56::0x0101::SN1::INSTR"}, "", "/nonexistent/port.config");
    QStringList launched;
    QObject::connect(&s, &checkInterfaceWindow::launch_signal, &s, [&](const QString& n) { launched << n; });
    s.deviceSetLW1->setCurrentRow(0);
    emit s.deviceSetLW1->itemDoubleClicked(s.deviceSetLW1->item(0));
    EXPECT_EQ(launched, QStringList{"USB0::0x4B56::0x0101::SN1::INSTR"});
}

}  // namespace
