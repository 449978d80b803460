#include "app/capture_control.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <qcustomplot.h>

#include "app/main_window.h"
#include "driver/console.h"
#include "driver/dso.h"

namespace capture {

void emptyRecord(Dso& dso) {
    for (Samples& s : dso.iWave) s.clear();
    dso.ch_list.clear();
}

void captureRawChannels(Dso& dso, const std::array<bool, 4>& ticked, int chnum) {
    emptyRecord(dso);
    const int last = chnum == 4 ? 4 : 2;
    // The display state is asked only of ticked channels.
    for (int ch = 1; ch <= last; ++ch)
        if (ticked[ch - 1] && !dso.isChannelOn(ch)) dso.write(console::format(":CHAN%d:DISP ON", ch));
    for (int ch = 1; ch <= last; ++ch)
        if (ticked[ch - 1]) dso.getRawData(ch);
}

void captureScreen(Dso& dso) {
    emptyRecord(dso);
    dso.write(":DISP:OUTP?");
    dso.getBlockData();
    dso.ImageDecode();
}

}  // namespace capture

namespace {
bool ticked(const QCheckBox* box) { return box && box->isChecked(); }
}  // namespace

void Window::manualCapture() {
    if (continuousBtn->isChecked()) {
        if (captured_flag == 0) {
            captured_flag = 1;
            captureBtn->setText("Click to Stop");
            loadBtn->setEnabled(false);
            // 0 ms until the first expiry has rearmed it at 10 ms.
            timer->start();
        } else {
            captured_flag = 0;
            captureBtn->setText("Capture");
            loadBtn->setEnabled(true);
            timer->stop();
        }
    }
    captureAction();
}

void Window::timerCapture() {
    captureAction();
    // Restarting counts anew: the next capture starts 10 ms after this one ended.
    if (continuousBtn->isChecked()) timer->start(10);
}

void Window::setContinuous() {
    if (continuousBtn->isChecked()) return;
    captured_flag = 0;
    timer->stop();
    loadBtn->setEnabled(true);
    captureBtn->setText("Capture");
}

void Window::captureAction() {
    try {
        if (typeFlag) {
            const std::array<bool, 4> boxes{ticked(ch1checkBox), ticked(ch2checkBox), ticked(ch3checkBox),
                                            ticked(ch4checkBox)};
            capture::captureRawChannels(*dso, boxes, dso->chnum);
            // Nothing delivered: the previous picture stays.
            if (dso->ch_list.empty()) return;
            if (drawWaveform(1) == -1) {
                if (wait) wait(5000);
                drawWaveform(0);
            }
        } else {
            capture::captureScreen(*dso);
            showImage();
            canvas->replot();
            console::line("Image is ready!");
        }
    } catch (...) {
        // A transfer that broke off mid-way leaves the driver offline: stop
        // continuous capture and disable Capture, keep the window and its picture.
        if (dso->connection_status != 1) {
            captured_flag = 0;
            timer->stop();
            captureBtn->setText("Capture");
            captureBtn->setEnabled(false);
            loadBtn->setEnabled(true);
        }
        throw;
    }
}
