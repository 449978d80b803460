// The capture loop of the main window against a scripted instrument.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <qcustomplot.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/guard.h"
#include "app/main_window.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "support/file_dialogs.h"
#include "support/header_builder.h"
#include "support/scripted_session.h"
#include "support/qt_app.h"
#include "support/window_idle.h"

namespace {

// The header reply of a "2.0E" channel: 24 entries, the closing entry, a line feed.
std::string headerReply(int ch) {
    HeaderSpec spec;
    spec.source = "CH" + std::to_string(ch);
    spec.vdiv = "1.0", spec.vpos = "0", spec.hpos = "0", spec.dt = "1e-6";
    // The leading :: reaches the global helper of the same name, which the function being defined
    // here would otherwise hide from ordinary lookup.
    return ::headerReply(headerEntries(spec));
}

// A definite-length block of n big-endian 16-bit codes and its closing byte.
std::string sampleBlock(int n) {
    std::vector<int> codes;
    // The codes form a sawtooth from -25 to 24 that repeats every 50 samples, so both signs are
    // sent.
    for (int i = 0; i < n; ++i) codes.push_back(i % 50 - 25);
    const std::string data = be16(codes);
    return blockHeader(data.size()) + data + "\n";
}

// A run-length screen of one colour: 800 x 480 pixels in 16-bit runs.
std::string screenBlock(std::uint16_t pixel) {
    std::string data;
    // Appends the low byte first, the reverse of the big-endian sample codes above.
    auto word = [&](std::uint16_t w) {
        data += static_cast<char>(w & 0xFF);
        data += static_cast<char>(w >> 8);
    };
    // A run's length must fit in 16 bits, so the 384000 pixels are split into five runs of 65535
    // and one of 56325: six runs of two words, 24 bytes.
    for (int left = 800 * 480; left > 0; left -= 65535) {
        word(static_cast<std::uint16_t>(std::min(left, 65535)));
        word(pixel);
    }
    return blockHeader(data.size()) + data + "\n";
}

// Builds a connected window on a scripted session with four channels. fixedReplies answer a given
// query however often it is sent, while replies and serveBytes are used up in order, so a test
// must queue data for each capture it triggers. Delays run at once and are noted in waits;
// background work is awaited with waitIdle().
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        auto s = std::make_unique<ScriptedSession>();
        // The raw pointer is taken before the session is moved into the window, as it is the
        // tests' only way to script replies and read what was written.
        session = s.get();
        // The identification and the channel states have to be in place before the window is
        // constructed, because it connects then; the checks at the end of this function rely on
        // it.
        session->replies.push_back("MAKER,VX1054E,SN0001,1.00\n");
        for (int ch = 1; ch <= 4; ++ch)
            session->fixedReplies.push_back({console::format(":ACQ%d:STAT?", ch), "1\n"});
        console::Capture quiet;
        window = std::make_unique<Window>("TCPIP0::127.0.0.1::3000::SOCKET", std::move(s), HostFacts{});
        // Replaces the window's delayed calls: the delay is recorded and the action runs
        // immediately, so retry waits can be checked without spending the time.
        window->later = [this](int ms, std::function<void()> then) {
            waits.push_back(ms);
            then();
        };
        window->dialogs = dialogs;
        window->dso->sleep = [](double) {};
        // Drops the commands sent while connecting, so that each test sees only its own.
        session->written.clear();
        ASSERT_EQ(window->dso->connection_status, 1);
        ASSERT_EQ(window->dso->chnum, 4);
    }
    void displayState(int ch, const char* state) {
        session->fixedReplies.push_back({console::format(":CHAN%d:DISP?", ch), std::string(state) + "\n"});
    }
    // Queues one channel's header and samples.
    void queueChannel(int ch, int n = 100) {
        // The header goes first because a capture reads it before the sample block.
        session->replies.push_back(headerReply(ch));
        session->serveBytes(sampleBlock(n));
    }
    void tick(int ch1, int ch2, int ch3, int ch4) {
        window->ch1checkBox->setChecked(ch1);
        window->ch2checkBox->setChecked(ch2);
        window->ch3checkBox->setChecked(ch3);
        window->ch4checkBox->setChecked(ch4);
    }
    // CH1 ticked and displayed, one record served; `how` captures it and it is drawn.
    void firstCapture(void (Window::*how)() = &Window::captureAction) {
        tick(1, 0, 0, 0);
        displayState(1, "ON");
        queueChannel(1);
        console::Capture quiet;
        (window.get()->*how)();
        ASSERT_TRUE(waitIdle(*window));
        ASSERT_EQ(window->canvas->graphCount(), 1);
    }
    // Continuous capture of CH1 started by the Capture button, its first record drawn.
    void startContinuous() {
        // Continuous must be ticked before the capture starts; with it unticked, manualCapture()
        // takes one record and leaves the state idle.
        window->continuousBtn->setChecked(true);
        ASSERT_NO_FATAL_FAILURE(firstCapture(&Window::manualCapture));
        ASSERT_EQ(window->acquisition->captured_flag, 1);
    }

    ScriptedSession* session = nullptr;  // owned by the driver
    std::unique_ptr<Window> window;
    std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
    std::vector<int> waits;
};

TEST_F(CaptureTest, FirstAndThirdChannelsOfAFourChannelModel) {
    tick(1, 0, 1, 0);
    displayState(1, "ON");
    // Channel 3 answers OFF, which is why the expected commands switch on its display and not that
    // of channel 1.
    displayState(3, "OFF");
    queueChannel(1);
    queueChannel(3);
    console::Capture out;
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    const std::vector<std::string> expected{
        ":CHAN1:DISP?", ":CHAN3:DISP?", ":CHAN3:DISP ON",  // display first, ticked channels only
        ":HEAD ON",     ":ACQ1:STAT?",  ":ACQ1:MEM?",      // then channel 1 in full
        ":HEAD ON",     ":ACQ3:STAT?",  ":ACQ3:MEM?",      // then channel 3
    };
    EXPECT_EQ(session->written, expected);
    EXPECT_EQ(window->record()->ch_list, (std::vector<std::string>{"CH1", "CH3"}));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    EXPECT_EQ(window->canvas->graph(1)->pen().color(), QColor("#FF0080"));
    window->canvas->toPixmap();  // the traces take their points when painted
    EXPECT_EQ(window->canvas->graph(0)->data()->size(), 100);
    // No recorded delay means that the drawing succeeded at the first try.
    EXPECT_TRUE(waits.empty());
}

TEST_F(CaptureTest, NoTickedBoxSendsNothingAndKeepsThePicture) {
    ASSERT_NO_FATAL_FAILURE(firstCapture());
    console::Capture out;
    session->written.clear();

    tick(0, 0, 0, 0);
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(session->written.empty());
    // The record and the picture part ways here: the record is emptied while the earlier trace
    // stays on the canvas.
    EXPECT_TRUE(window->record()->ch_list.empty());
    EXPECT_EQ(window->canvas->graphCount(), 1);
}

TEST_F(CaptureTest, ChannelThatNeverBecomesReadyEmptiesTheRecordAndKeepsThePicture) {
    ASSERT_NO_FATAL_FAILURE(firstCapture());
    console::Capture out;
    window->canvas->toPixmap();  // the picture as painted

    // The fixture already holds a "1" reply for this query, so the "0" goes in front of it to be
    // found first.
    session->fixedReplies.insert(session->fixedReplies.begin(), {":ACQ1:STAT?", "0\n"});
    session->written.clear();
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_EQ(std::count(session->written.begin(), session->written.end(), ":ACQ1:MEM?"), 0);
    EXPECT_TRUE(window->record()->ch_list.empty());
    EXPECT_EQ(window->canvas->graphCount(), 1);
    window->canvas->toPixmap();  // painted again while the record is empty
    EXPECT_EQ(window->canvas->graph(0)->data()->size(), 100);
}

TEST_F(CaptureTest, ContinuousStateTable) {
    tick(1, 0, 0, 0);
    displayState(1, "ON");
    console::Capture out;
    // The test plays the timer's expiries itself, as the window's loop would.
    window->acquisition->timer->blockSignals(true);
    // Counts the memory queries since the start of the test. The list isn't cleared between steps,
    // so the expected numbers in the table are running totals.
    auto captures = [&] {
        return std::count(session->written.begin(), session->written.end(), ":ACQ1:MEM?");
    };
    // Returns a step that queues one record and then calls the given method, so each capturing
    // step has exactly the data it needs.
    auto capture = [this](void (Window::*how)()) -> std::function<void()> {
        return [this, how] {
            queueChannel(1);
            (window.get()->*how)();
            ASSERT_TRUE(waitIdle(*window));
        };
    };
    auto continuous = [this](bool on) -> std::function<void()> {
        return [this, on] {
            window->continuousBtn->setChecked(on);
            window->setContinuous();
        };
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        bool running;
        int interval;  // the timer's, when running
        long captures;  // in all so far
    };
    // The steps share one window and depend on their order: each starts in the state the previous
    // one left. The sixth, for instance, expects 10 ms only because the timer expiry in the fourth
    // set it.
    const Step steps[] = {
        {"Capture with Continuous unticked: one capture, no change of state", capture(&Window::manualCapture), false, 0, 1},
        {"Continuous ticked: nothing changes until Capture is clicked", continuous(true), false, 0, 1},
        {"Start: running, the first expiry as soon as the loop is free, one capture at once",
         capture(&Window::manualCapture), true, 0, 2},
        {"Timer expiry: one capture, rearmed at 10 ms", capture(&Window::timerCapture), true, 10, 3},
        {"Stop with Capture: idle, then one last capture", capture(&Window::manualCapture), false, 0, 4},
        {"A later start keeps the 10 ms interval", capture(&Window::manualCapture), true, 10, 5},
        {"Unticking Continuous while running: idle, no capture", continuous(false), false, 0, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(window->acquisition->captured_flag, s.running ? 1 : 0);
        EXPECT_EQ(window->acquisition->timer->isActive(), s.running);
        EXPECT_EQ(window->captureBtn->text(), s.running ? "Click to Stop" : "Capture");
        EXPECT_EQ(window->loadBtn->isEnabled(), !s.running);
        // The interval is compared only while running, as the 0 in the idle rows is just a filler:
        // the timer keeps its 10 ms after a stop.
        if (s.running) {
            EXPECT_EQ(window->acquisition->timer->interval(), s.interval);
        }
        EXPECT_EQ(captures(), s.captures);
    }
}

TEST_F(CaptureTest, ImageModeSendsOnlyTheScreenQueryAndEmptiesTheRecord) {
    tick(1, 0, 0, 0);
    displayState(1, "ON");
    queueChannel(1);
    console::Capture out;
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    ASSERT_FALSE(window->record()->ch_list.empty());

    session->written.clear();
    window->typeFlag = false;
    // In 5-6-5 colour 0xF800 is full red with no green or blue. The five red bits hold 31, and 31
    // * 8 gives the 248 expected below.
    session->serveBytes(screenBlock(0xF800));
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_EQ(session->written, std::vector<std::string>{":DISP:OUTP?"});
    ASSERT_TRUE(window->im().has_value());
    EXPECT_EQ(window->im()->pixelColor(0, 0), QColor(248, 0, 0));
    EXPECT_NE(out.out().find("Image is ready!\n"), std::string::npos);
    EXPECT_EQ(window->canvas->graphCount(), 0);
    EXPECT_FALSE(window->canvas->xAxis->visible());
    EXPECT_FALSE(window->canvas->yAxis->visible());

    // Back in raw-data mode the record is empty.
    window->typeFlag = true;
    QTemporaryDir dir;
    dialogs->answer = dir.filePath("after_image.csv");
    console::Capture save;
    window->saveCsvAction();
    ASSERT_TRUE(waitIdle(*window));
    // Saving finds no record, since the image capture emptied the one taken before it; a message
    // is printed and no file is created.
    EXPECT_EQ(save.out(), "There is no waveform data!\n");
    EXPECT_FALSE(QFile::exists(dialogs->answer));
}

TEST_F(CaptureTest, FailedDrawingWaitsTwiceAndDrawsOnceMore) {
    // Channel 2 delivers fewer samples than channel 1: its trace cannot be drawn.
    tick(1, 1, 0, 0);
    displayState(1, "ON");
    displayState(2, "ON");
    queueChannel(1, 100);
    queueChannel(2, 60);
    console::Capture out;
    window->captureAction();
    ASSERT_TRUE(waitIdle(*window));
    // Both waits are only recorded by the fixture's replacement for later, so the test doesn't
    // spend ten seconds.
    EXPECT_EQ(waits, (std::vector<int>{5000, 5000}));
    const std::string text = out.out();
    const auto retry = text.find("Trying to plot again!\n");
    ASSERT_NE(retry, std::string::npos) << text;
    // The second try (mode 0) prints its error again but no retry line.
    EXPECT_NE(text.find("e: ", retry), std::string::npos);
    EXPECT_EQ(text.find("Trying to plot again!", retry + 1), std::string::npos);
}

TEST_F(CaptureTest, TransferBrokenMidBlockStopsContinuousCaptureAndGoesOffline) {
    // A failed ASSERT inside the helper only leaves the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(startContinuous());
    console::Capture out;

    // The instrument stops sending after 100 of the block's 206 bytes.
    session->replies.push_back(headerReply(1));
    session->serveBytes(sampleBlock(100).substr(0, 100));
    // Clearing the pointer keeps the test from touching a session that no longer exists once the
    // transfer fails.
    session = nullptr;  // the driver closes and drops it
    guarded([&] { window->timerCapture(); });
    ASSERT_TRUE(waitIdle(*window));

    EXPECT_FALSE(out.err().empty());
    EXPECT_FALSE(window->dso->hasSession());
    EXPECT_EQ(window->dso->connection_status, 0);
    EXPECT_EQ(window->acquisition->captured_flag, 0);
    EXPECT_FALSE(window->acquisition->timer->isActive());
    EXPECT_EQ(window->acquisition->state(), Acquisition::State::ConnectionLost);
    EXPECT_EQ(window->captureBtn->text(), "Reconnect");
    EXPECT_TRUE(window->captureBtn->isEnabled());
    EXPECT_TRUE(window->loadBtn->isEnabled());
    // What the window showed stays, its record too, and saving it still works.
    EXPECT_EQ(window->canvas->graphCount(), 1);
    // This is the record drawn by startContinuous(): the broken transfer didn't replace or empty
    // it.
    EXPECT_EQ(window->record()->ch_list, std::vector<std::string>{"CH1"});
    QTemporaryDir dir;
    dialogs->answer = dir.filePath("still.png");
    window->savePngAction();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(QImage(dialogs->answer).width() > 0);
}

TEST_F(CaptureTest, ErrorThatLeavesTheInstrumentConnectedEndsThatCaptureOnly) {
    ASSERT_NO_FATAL_FAILURE(startContinuous());
    console::Capture out;

    // No header reply: the capture fails before any block is read.
    guarded([&] { window->timerCapture(); });
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_NE(out.err().find("timed out"), std::string::npos) << out.err();
    // Unlike a break in mid-block, a missing header leaves the session open, so the continuous
    // state and its timer must survive the error.
    EXPECT_TRUE(window->dso->hasSession());
    EXPECT_EQ(window->acquisition->captured_flag, 1);
    EXPECT_TRUE(window->acquisition->timer->isActive());
    EXPECT_TRUE(window->captureBtn->isEnabled());
    EXPECT_EQ(window->captureBtn->text(), "Click to Stop");

    // The next expiry captures again.
    queueChannel(1);
    // Called without guarded(), since this capture has its data queued and should not fail.
    window->timerCapture();
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_EQ(window->record()->ch_list, std::vector<std::string>{"CH1"});
}

}  // namespace
