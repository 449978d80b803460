// End to end: the main window and its driver against the real korvane-sim,
// over the socket and over a pseudo-terminal, including the simulator's faults.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>

#include <qcustomplot.h>

#include <vector>

#include "app/main_window.h"
#include "app/panels/measure_panel.h"
#include "app/panels/spectrum_view.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/resource_manager.h"
#include "support/qt_app.h"
#include "support/sim_window.h"
#include "support/window_idle.h"

namespace {

std::vector<int> codes(const Samples& s) {
    std::vector<int> v(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) v[i] = s[i];
    return v;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { qapp(); }
    QTemporaryDir dir;
    QString file(const char* name) const { return dir.filePath(name); }
};

TEST_F(EndToEnd, SocketCaptureOfCh1AndCh3DrawsSavesAndLoadsBackTheSameCodes) {
    SimProcess sim({"--log", "--display", "1", "--points", "20000", "--format", "3.0A", "--bits", "10"});
    auto w = openWindow(sim);
    ASSERT_EQ(w->dso->connection_status, 1);
    ASSERT_TRUE(w->captureBtn->isEnabled());
    sim.clearLog();

    w->ch3checkBox->setChecked(true);
    console::Capture out;
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));

    // A socket session ends its replies at the line feed and removes it, so the
    // display query never sees the terminator it drops and asks to switch on
    // every ticked channel; a serial session (below) shows the exact order.
    const std::vector<std::string> expected = {
        ":CHAN1:DISP?", ":CHAN1:DISP ON", ":CHAN3:DISP?", ":CHAN3:DISP ON",
        ":HEAD ON",     ":ACQ1:STAT?",    ":ACQ1:MEM?",   ":HEAD ON",
        ":ACQ3:STAT?",  ":ACQ3:MEM?"};
    EXPECT_EQ(sim.received(), expected);
    ASSERT_EQ(w->record()->ch_list, (std::vector<std::string>{"CH1", "CH3"}));
    EXPECT_EQ(*w->record()->points_num, 20000);
    EXPECT_EQ(*w->record()->steps_per_vdiv, 100);
    EXPECT_EQ(w->canvas->graphCount(), 2);
    EXPECT_NE(out.out().find("CH3 Units: V"), std::string::npos);

    const auto ch1 = codes(w->record()->iWave[0]), ch3 = codes(w->record()->iWave[1]);
    auto dialogs = std::make_shared<FixedDialogs>();
    w->dialogs = dialogs;
    dialogs->answer = file("DS0001.CSV");
    w->saveCsvAction();
    ASSERT_TRUE(waitIdle(*w));
    dialogs->answer = file("plot.png");
    w->savePngAction();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_FALSE(QImage(file("plot.png")).isNull());

    dialogs->answer = file("DS0001.CSV");
    w->loadAction();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->record()->ch_list, (std::vector<std::string>{"CH1", "CH3"}));
    EXPECT_EQ(codes(w->record()->iWave[0]), ch1);
    EXPECT_EQ(codes(w->record()->iWave[1]), ch3);
    EXPECT_EQ(*w->record()->steps_per_vdiv, 100);
    EXPECT_EQ(w->canvas->graphCount(), 2);
}

TEST_F(EndToEnd, ImageModeShowsTheScreenAndSavesAn800By480Png) {
    SimProcess sim({"--log"});
    auto w = openWindow(sim);
    sim.clearLog();
    w->typeAction();
    console::Capture out;
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(sim.received(), (std::vector<std::string>{":DISP:OUTP?"}));
    EXPECT_NE(out.out().find("Image is ready!"), std::string::npos);
    ASSERT_TRUE(w->im().has_value());

    auto dialogs = std::make_shared<FixedDialogs>();
    dialogs->answer = file("screen.png");
    w->dialogs = dialogs;
    w->savePngAction();
    ASSERT_TRUE(waitIdle(*w));
    QImage png(file("screen.png"));
    EXPECT_EQ(png.size(), QSize(800, 480));
    EXPECT_EQ(png.convertToFormat(QImage::Format_RGB888), w->im()->convertToFormat(QImage::Format_RGB888));
}

TEST_F(EndToEnd, SerialSessionIdentifiesAndCapturesInTheExactOrder) {
    SimProcess sim({"--serial", "--log", "--display", "1", "--points", "2000"});
    ASSERT_FALSE(sim.ptyPath().empty());
    auto w = openWindow(sim);
    ASSERT_EQ(w->dso->connection_status, 1);
    sim.clearLog();
    w->ch2checkBox->setChecked(true);
    console::Capture out;
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    // Channel 1 is displayed and channel 2 is not: only channel 2 is switched on.
    EXPECT_EQ(sim.received(), (std::vector<std::string>{":CHAN1:DISP?", ":CHAN2:DISP?", ":CHAN2:DISP ON",
                                                        ":HEAD ON", ":ACQ1:STAT?", ":ACQ1:MEM?",
                                                        ":HEAD ON", ":ACQ2:STAT?", ":ACQ2:MEM?"}));
    EXPECT_EQ(w->record()->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    EXPECT_EQ(*w->record()->points_num, 2000);
}

// A block that breaks off (closed or stalled) leaves the window running with
// the connection lost, continuous capture stopped, its picture kept, and
// Capture offering to open the instrument again.
TEST_F(EndToEnd, ABlockThatBreaksOffStopsCaptureAndKeepsTheWindow) {
    for (const char* fault : {"--close-after", "--stall-after"}) {
        SCOPED_TRACE(fault);
        SimProcess sim({fault, "300000", "--points", "1000000"});
        auto w = openWindow(sim, 500);
        w->continuousBtn->setChecked(true);
        console::Capture out;
        w->manualCapture();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_FALSE(out.err().empty());
        EXPECT_NE(out.out().find("KeyboardInterrupt!"), std::string::npos);
        EXPECT_EQ(w->dso->connection_status, 0);
        EXPECT_FALSE(w->dso->hasSession());
        EXPECT_EQ(w->acquisition->state(), Acquisition::State::ConnectionLost);
        EXPECT_EQ(w->acquisition->captured_flag, 0);
        EXPECT_TRUE(w->captureBtn->isEnabled());
        EXPECT_EQ(w->captureBtn->text(), "Reconnect");
        EXPECT_TRUE(w->loadBtn->isEnabled());
    }
}

// The instrument restarted while the window was idle: the next Capture opens
// it again and captures, rather than failing on the dead connection.
TEST_F(EndToEnd, CaptureAfterAnIdleRestartOfTheInstrumentOpensItAgain) {
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--points", "2000"});
    const int port = first->port();
    auto w = openWindow(*first);
    console::Capture out;
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_EQ(w->record()->channelCount(), 1u);
    first.reset();  // the instrument goes away, and comes back on its port
    SimProcess second({"--port", std::to_string(port), "--points", "3000"});
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_EQ(w->acquisition->state(), Acquisition::State::Idle) << out.err();
    EXPECT_EQ(w->captureBtn->text(), "Capture");
    ASSERT_EQ(w->record()->channelCount(), 1u);
    EXPECT_EQ(*w->record()->points_num, 3000);
    EXPECT_NE(out.out().find("connected to " + second.resource() + " successfully!"), std::string::npos) << out.out();
}

TEST_F(EndToEnd, FaultsThatLeaveTheInstrumentConnectedEndOnlyThatCapture) {
    {
        SimProcess sim({"--bad-block-header"});
        auto w = openWindow(sim, 500);
        console::Capture out;
        w->captureAction();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_FALSE(out.err().empty());
        // The instrument is still there: only this capture ended.
        EXPECT_EQ(w->dso->connection_status, 1);
        EXPECT_TRUE(w->captureBtn->isEnabled());
    }
    {
        SimProcess sim({"--never-ready", "1"});
        auto w = openWindow(sim);
        console::Capture out;
        w->captureAction();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_TRUE(w->record()->ch_list.empty());
        EXPECT_NE(out.out().find("Please check input signal!"), std::string::npos);
        EXPECT_EQ(w->canvas->graphCount(), 0);  // nothing drawn, the canvas as it was
    }
    {
        SimProcess sim({"--short-screen"});
        auto w = openWindow(sim);
        w->typeAction();
        console::Capture out;
        w->captureAction();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_FALSE(out.err().empty());
        EXPECT_FALSE(w->im().has_value());
        EXPECT_TRUE(w->captureBtn->isEnabled());
    }
}

TEST_F(EndToEnd, AnInstrumentThatDoesNotIdentifyOpensTheWindowOffline) {
    SimProcess sim({"--no-idn"});
    console::Capture out;
    auto w = openWindow(sim, 300);
    EXPECT_EQ(w->dso->connection_status, 0);
    EXPECT_FALSE(w->captureBtn->isEnabled());
    EXPECT_TRUE(w->windowTitle().endsWith(QString::fromStdString(sim.resource())));
    EXPECT_FALSE(out.out().empty() && out.err().empty());
}

// A lost connection says so in the window (a message and the status bar), and
// Capture then opens the same resource again: with the instrument back on its
// port, that capture comes from it.
TEST_F(EndToEnd, ALostConnectionIsShownAndCaptureReconnects) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--close-after", "300000", "--points", "1000000"});
    const int port = sim->port();
    auto w = openWindow(*sim, 500);
    const QString resource = QString::fromStdString(sim->resource());
    console::Capture out;
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    auto* message = w->findChild<QMessageBox*>("failureMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->windowTitle(), "Connection lost");
    EXPECT_TRUE(message->text().startsWith("Connection to " + resource + " lost: ")) << message->text().toStdString();
    EXPECT_TRUE(w->statusBar()->currentMessage().startsWith("Connection to " + resource + " lost: "));
    EXPECT_EQ(w->stateLabel->text(), "Connection lost");
    EXPECT_EQ(w->captureBtn->text(), "Reconnect");
    message->close();

    sim.reset();
    SimProcess again({"--port", std::to_string(port), "--points", "2000"});
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !w->busy() && w->record()->points_num == 2000; }, 60000));
    EXPECT_EQ(w->dso->connection_status, 1);
    EXPECT_EQ(w->captureBtn->text(), "Capture");
    EXPECT_EQ(w->stateLabel->text(), "Ready");
    EXPECT_EQ(w->canvas->graphCount(), 1);
}

// A screen capture replaces the record with an image: the spectrum and the
// measurements no longer show the previous record's figures.
TEST_F(EndToEnd, AnImageCaptureClearsTheSpectrumAndTheMeasurements) {
    SimProcess sim({"--points", "20000"});
    auto w = openWindow(sim);
    w->show();
    console::Capture out;
    w->spectrumBtn->setChecked(true);
    w->measureBtn->setChecked(true);
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(waitUntil([&] { return !w->spectrumView->peakTexts().isEmpty() && !w->measurePanel->columns().empty(); }));

    w->typeAction();
    w->captureAction();
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(waitUntil([&] { return w->spectrumView->peakTexts().isEmpty() && w->measurePanel->columns().empty(); }));
    EXPECT_EQ(w->spectrumView->status->text(), "No record");
    EXPECT_EQ(w->spectrumView->plot->graphCount(), 0);
}

}  // namespace
