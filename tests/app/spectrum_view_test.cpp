// The spectrum panel: channels in their colours with peak markers, unit and
// axis choices, visible range or whole record, stale results dropped, and the
// window's Spectrum button.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <qcustomplot.h>

#include <cmath>
#include <memory>

#include "app/main_window.h"
#include "app/panels/spectrum_view.h"
#include "record/record.h"
#include "render/waveform_plot.h"
#include "support/qt_app.h"

namespace {

// Channels named in `names`, each a sine of 2 V peak (50 codes of 0.04 V) at
// its frequency, n samples 1 us apart, centred on time 0.
void fill(Record& r, const std::vector<std::string>& names, const std::vector<double>& hz, std::size_t n) {
    r.ch_list = names;
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = 25;
    r.adc_center = 128;
    for (std::size_t s = 0; s < names.size(); ++s) {
        std::vector<std::int16_t> codes(n);
        for (std::size_t i = 0; i < n; ++i)
            codes[i] = static_cast<std::int16_t>(std::lround(50 * std::sin(2 * M_PI * hz[s] * static_cast<double>(i) * 1e-6)));
        r.iWave[s].assign(std::move(codes));
        r.vdiv[s] = 1.0;
        r.dt[s] = 1e-6;
        r.hpos[s] = 0;
        r.vunit[s] = "V";
    }
}

std::shared_ptr<const Record> sines(const std::vector<std::string>& names, const std::vector<double>& hz,
                                    std::size_t n = 16384) {
    auto r = std::make_shared<Record>();
    fill(*r, names, hz, n);
    return r;
}

// Runs the event loop until the panel shows a result; false after 20 s.
bool waitShown(SpectrumView& view) {
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&view, &SpectrumView::shown, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(20000);
    loop.exec();
    return timeout.isActive();
}

// The level in a peak text "CHn peak: F unit, L dBV".
double levelOf(const QString& text) { return text.section(", ", 1).section(' ', 0, 0).toDouble(); }

QString frequency(double hz) { return QString::fromStdString(spectrum::frequencyText(hz)); }

constexpr double kBin = 1.0 / (16384 * 1e-6);  // 61.03515625 Hz

class SpectrumPanel : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(900, 300);
        view.show();
        view.windowBox->setCurrentText("Flat top");
        view.rangeBox->setCurrentText("Whole record");
    }
    SpectrumView view;
};

TEST_F(SpectrumPanel, EachChannelInItsColourWithItsPeak) {
    view.setRecord(sines({"CH1", "CH3"}, {64 * kBin, 192 * kBin}));
    ASSERT_TRUE(waitShown(view));
    ASSERT_EQ(view.plot->graphCount(), 2);
    EXPECT_EQ(view.plot->graph(0)->pen().color(), plot::channelColour("CH1"));
    EXPECT_EQ(view.plot->graph(1)->pen().color(), plot::channelColour("CH3"));
    EXPECT_EQ(view.plot->graph(0)->data()->size(), 8193);
    EXPECT_EQ(view.plot->itemCount(), 4);  // a marker and a label per channel

    const QStringList peaks = view.peakTexts();
    ASSERT_EQ(peaks.size(), 2);
    EXPECT_TRUE(peaks[0].startsWith("CH1 peak: 3.906 kHz, ")) << peaks[0].toStdString();
    EXPECT_TRUE(peaks[1].startsWith("CH3 peak: 11.719 kHz, ")) << peaks[1].toStdString();
    EXPECT_NEAR(levelOf(peaks[0]), 20 * std::log10(2 / std::sqrt(2.0)), 0.05);
    EXPECT_TRUE(peaks[0].endsWith(" dBV"));
    EXPECT_EQ(view.plot->yAxis->label(), "Level (dBV)");
    EXPECT_TRUE(view.status->text().contains("16384-point FFT")) << view.status->text().toStdString();

    // Unit and axis kind are redrawn from the same result.
    view.unitBox->setCurrentText("V RMS");
    EXPECT_EQ(view.plot->yAxis->label(), "Level (V RMS)");
    EXPECT_NEAR(levelOf(view.peakTexts()[0]), std::sqrt(2.0), 0.01);
    EXPECT_TRUE(view.peakTexts()[0].endsWith(" V RMS"));
    view.logBox->setChecked(true);
    EXPECT_EQ(view.plot->xAxis->scaleType(), QCPAxis::stLogarithmic);
    EXPECT_DOUBLE_EQ(view.plot->graph(0)->data()->begin()->key, kBin);  // no 0 Hz on a log axis
}

TEST_F(SpectrumPanel, VisibleRangeOrWholeRecord) {
    view.sizeBox->setCurrentIndex(view.sizeBox->findData(4096));
    view.setRecord(sines({"CH2"}, {50 * kBin}, 100000));  // -50 ms .. 50 ms
    ASSERT_TRUE(waitShown(view));
    EXPECT_TRUE(view.status->text().contains("47 segments averaged")) << view.status->text().toStdString();

    view.setVisibleRange(0, 0.0025);  // 2501 samples: one segment, padded
    view.rangeBox->setCurrentText("Visible range");
    ASSERT_TRUE(waitShown(view));
    EXPECT_TRUE(view.status->text().contains("4096-point FFT")) << view.status->text().toStdString();
    EXPECT_FALSE(view.status->text().contains("averaged"));

    view.setVisibleRange(1, 2);  // past the record
    ASSERT_TRUE(waitShown(view));
    EXPECT_EQ(view.plot->graphCount(), 0);
    EXPECT_TRUE(view.status->text().contains("No samples of CH2")) << view.status->text().toStdString();
}

// A slow spectrum asked for first and a quick one after it: only the newer is shown.
TEST_F(SpectrumPanel, StaleResultsAreDropped) {
    view.setRecord(sines({"CH1"}, {100 * kBin}, 4'000'000));
    view.setRecord(sines({"CH1"}, {300 * kBin}));
    ASSERT_TRUE(waitShown(view));
    EXPECT_TRUE(view.peakTexts()[0].startsWith("CH1 peak: 18.311 kHz")) << view.peakTexts()[0].toStdString();
    // Nothing else arrives later.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    EXPECT_TRUE(view.peakTexts()[0].startsWith("CH1 peak: 18.311 kHz"));
}

// The peak is read between bins (a tone at 64.4 bins reads there, not at bin
// 64); one resolution figure, defined in its tooltip; every box labelled; the
// peak labels stacked without overlap; a range of one period says it is too short.
TEST_F(SpectrumPanel, PeakBetweenBinsOneResolutionFigureLabelledBoxes) {
    view.resize(500, 220);
    view.windowBox->setCurrentText("Hann");
    view.setRecord(sines({"CH1", "CH2", "CH3", "CH4"}, {64.4 * kBin, 100.25 * kBin, 200.5 * kBin, 300.7 * kBin}));
    ASSERT_TRUE(waitShown(view));
    const QStringList peaks = view.peakTexts();
    ASSERT_EQ(peaks.size(), 4);
    EXPECT_TRUE(peaks[0].startsWith("CH1 peak: " + frequency(64.4 * kBin) + ", ")) << peaks[0].toStdString();
    EXPECT_NEAR(levelOf(peaks[0]), 20 * std::log10(2 / std::sqrt(2.0)), 0.05);
    EXPECT_FALSE(view.status->text().contains("per bin")) << view.status->text().toStdString();
    EXPECT_TRUE(view.rbwLabel->text().startsWith("RBW: "));
    EXPECT_TRUE(view.rbwLabel->toolTip().startsWith("RBW, the resolution bandwidth: the sample rate over the length "
                                                    "of one segment (16384 samples)"))
        << view.rbwLabel->toolTip().toStdString();
    for (QWidget* box : std::vector<QWidget*>{view.sourceBox, view.windowBox, view.unitBox, view.rangeBox, view.sizeBox}) {
        bool named = false;
        for (QLabel* l : view.findChildren<QLabel*>()) named = named || (l->buddy() == box && !l->text().isEmpty());
        EXPECT_TRUE(named) << box->metaObject()->className();
    }
    EXPECT_EQ(view.sizeBox->itemText(0), "Auto");
    view.plot->replot();
    std::vector<QRectF> rects;
    for (int i = 0; i < view.plot->itemCount(); ++i)
        if (auto* text = qobject_cast<QCPItemText*>(view.plot->item(i)))
            rects.emplace_back(text->topLeft->pixelPosition(), text->bottomRight->pixelPosition());
    ASSERT_EQ(rects.size(), 4u);
    for (const QRectF& r : rects) EXPECT_TRUE(QRectF(view.plot->axisRect()->rect()).contains(r)) << r.top();
    for (std::size_t a = 0; a < rects.size(); ++a)
        for (std::size_t b = a + 1; b < rects.size(); ++b) EXPECT_FALSE(rects[a].intersects(rects[b])) << a << " " << b;

    view.setVisibleRange(0, 1.0 / (64.4 * kBin));  // one period of CH1
    view.rangeBox->setCurrentText("Visible range");
    ASSERT_TRUE(waitShown(view));
    EXPECT_TRUE(view.peakTexts()[0].startsWith("CH1 peak: none, the range is too short to resolve components below "))
        << view.peakTexts()[0].toStdString();
}

TEST_F(SpectrumPanel, NoRecord) {
    view.setRecord(nullptr);
    EXPECT_EQ(view.plot->graphCount(), 0);
    EXPECT_EQ(view.status->text(), "No record");
}

// The window's Spectrum button shows the panel under the waveform; it follows
// what the window draws and the Zoom and Pan buttons.
TEST(SpectrumInWindow, ButtonShowsTheSpectrumOfTheDrawnRecord) {
    Window w("", nullptr, HostFacts{true, "bench", "6.1"});
    w.show();
    ASSERT_NE(w.spectrumBtn, nullptr);
    EXPECT_EQ(w.spectrumBtn->text(), "Spectrum");
    EXPECT_TRUE(w.spectrumBtn->isCheckable());
    EXPECT_FALSE(w.spectrumView->isVisible());

    w.acquisition->setRecord(sines({"CH1"}, {64 * kBin}, 16384));  // the window draws the record it holds
    ASSERT_EQ(w.drawWaveform(0), 0);
    w.spectrumBtn->setChecked(true);
    EXPECT_TRUE(w.spectrumView->isVisible());
    ASSERT_TRUE(waitShown(*w.spectrumView));
    ASSERT_EQ(w.spectrumView->plot->graphCount(), 1);
    EXPECT_TRUE(w.spectrumView->peakTexts()[0].startsWith("CH1 peak: 3.906 kHz"));

    // A new record drawn: the spectrum follows.
    w.acquisition->setRecord(sines({"CH4"}, {128 * kBin}, 16384));
    ASSERT_EQ(w.drawWaveform(0), 0);
    ASSERT_TRUE(waitShown(*w.spectrumView));
    EXPECT_TRUE(w.spectrumView->peakTexts()[0].startsWith("CH4 peak: 7.81"))
        << w.spectrumView->peakTexts()[0].toStdString();
    EXPECT_EQ(w.spectrumView->plot->graph(0)->pen().color(), plot::channelColour("CH4"));

    w.zoomBtn->setChecked(true);
    EXPECT_EQ(w.spectrumView->plot->selectionRectMode(), QCP::srmZoom);
    w.panBtn->setChecked(true);
    EXPECT_EQ(w.spectrumView->plot->selectionRectMode(), QCP::srmNone);
    EXPECT_TRUE(w.spectrumView->plot->interactions().testFlag(QCP::iRangeDrag));
}

}  // namespace
