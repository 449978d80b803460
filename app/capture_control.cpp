#include "app/capture_control.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <qcustomplot.h>

#include "app/capture_worker.h"
#include "app/main_window.h"
#include "app/progress_panel.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/job.h"

namespace capture {

namespace {
// Runs a capture; a stop is announced once on the console and passed on.
template <class F>
void announcingStop(F&& f) {
    try {
        f();
    } catch (const job::Stopped&) {
        console::line("Capture stopped!");
        throw;
    }
}
}  // namespace

void emptyRecord(Dso& dso) {
    for (Samples& s : dso.iWave) s.clear();
    dso.ch_list.clear();
}

std::vector<int> captureRawChannels(Dso& dso, const std::array<bool, 4>& ticked, int chnum) {
    std::vector<int> notReady;
    emptyRecord(dso);
    const int last = chnum == 4 ? 4 : 2;
    int count = 0;
    for (int ch = 1; ch <= last; ++ch) count += ticked[ch - 1];
    announcingStop([&] {
        // The display state is asked only of ticked channels.
        for (int ch = 1; ch <= last; ++ch)
            if (ticked[ch - 1] && !dso.isChannelOn(ch)) dso.write(console::format(":CHAN%d:DISP ON", ch));
        for (int ch = 1, index = 0; ch <= last; ++ch) {
            if (!ticked[ch - 1]) continue;
            job::throwIfStopped();
            job::report({job::Progress::Stage::Channel, ch, ++index, count, 0, 0});
            if (!dso.getRawData(ch)) notReady.push_back(ch);  // nothing: never became ready
        }
    });
    return notReady;
}

void captureScreen(Dso& dso) {
    emptyRecord(dso);
    announcingStop([&] {
        dso.write(":DISP:OUTP?");
        dso.getBlockData();
        dso.ImageDecode();
    });
}

std::shared_ptr<Record> newRecord() {
    return std::shared_ptr<Record>(new Record, [](Record* r) {
        // clear() keeps code arrays for the next capture of the same length.
        for (Samples& s : r->iWave) s.clear();
        delete r;
    });
}

std::shared_ptr<const Record> takeRecord(Dso& dso) {
    std::shared_ptr<Record> record = newRecord();
    *record = std::move(static_cast<Record&>(dso));
    return record;
}

}  // namespace capture

namespace {
bool ticked(const QCheckBox* box) { return box && box->isChecked(); }
}  // namespace

void Window::manualCapture() {
    if (busy()) {
        // The button reads "Stop" or "Click to Stop": the running capture ends
        // here. (It is disabled while a file is loaded or saved.)
        if (job_ != Job::Raw && job_ != Job::Screen) return;
        if (captured_flag == 1) leaveContinuous();
        stopAction();
        return;
    }
    if (continuousBtn->isChecked()) {
        if (captured_flag == 0) {
            captured_flag = 1;
            // 0 ms until the first expiry has rearmed it at 10 ms.
            timer->start();
        } else {
            leaveContinuous();
        }
        updateControls();
    }
    captureAction();
}

void Window::timerCapture() { startCapture(Origin::Timer); }

void Window::setContinuous() {
    if (continuousBtn->isChecked()) return;
    // A capture already running completes as a single one.
    leaveContinuous();
}

void Window::leaveContinuous() {
    captured_flag = 0;
    timer->stop();
    updateControls();
}

void Window::captureAction() { startCapture(Origin::Manual); }

void Window::startCapture(Origin origin) {
    if (busy() || quitting_) return;
    const bool started = typeFlag ? worker->startRaw({ticked(ch1checkBox), ticked(ch2checkBox), ticked(ch3checkBox),
                                                       ticked(ch4checkBox)})
                                  : worker->startScreen();
    if (!started) return;
    job_ = typeFlag ? Job::Raw : Job::Screen;
    origin_ = origin;
    // The timer waits while the capture runs; it resumes when the capture ends.
    timerWasActive_ = timer->isActive();
    timer->stop();
    progressPanel->begin(typeFlag ? "capturing" : "screen", false);
    updateControls();
}

void Window::captureFinished(const JobResult& result) {
    try {
        if (job_ == Job::Screen) {
            im = result.image;
            replaceRecord(result.record);
            showImage();
            canvas->replot();
            console::line("Image is ready!");
        } else {
            // A channel left out is said, not dropped unawares.
            for (int ch : result.notReady)
                console::error(console::format("CH%d never became ready: the capture holds %s", ch,
                                               result.record->ch_list.empty() ? "no channel" : "the other channels only"));
            replaceRecord(result.record, result.summary);
            // Nothing delivered: the previous picture stays.
            if (!record->ch_list.empty()) drawWaveform(1);
        }
    } catch (...) {
        captureEnded(false);
        throw;
    }
    captureEnded(true);
    emit recordReady(record);
}

void Window::captureEnded(bool ok) {
    const Origin origin = origin_;
    jobEnded();
    if (captured_flag != 1 || !continuousBtn->isChecked()) return;
    // Continuous capture goes on: 10 ms after a capture from the timer, at the
    // interval it had after a failed one, and as it was after the first Capture.
    if (origin == Origin::Timer)
        timer->start(ok ? 10 : timer->interval());
    else if (timerWasActive_)
        timer->start();
}

void Window::goOffline() {
    // A transfer that broke off mid-way leaves the driver offline: stop
    // continuous capture and disable Capture, keep the window and its picture.
    connected_ = false;
    captured_flag = 0;
    timer->stop();
}
