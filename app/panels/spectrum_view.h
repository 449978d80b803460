// The spectrum panel under the waveform: the magnitude spectrum of every drawn
// channel in its colour, over the visible time range or the whole record, with
// a peak marker per channel. Spectra are computed off the GUI thread under the
// latest-job rule (acquisition/latest_job.h): only the newest result is shown.
#pragma once

#include <QJsonObject>

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/spectrum.h"
#include "app/panels/math_sources.h"

template <class Result>
class LatestJob;
class QCheckBox;
class QComboBox;
class QCustomPlot;
class QLabel;
class QTimer;
struct Record;

// One computation's spectra, in volts RMS (the unit shown is applied when drawn).
struct SpectrumSet {
    struct Channel {
        std::string name;
        spectrum::Spectrum spectrum;
    };
    std::vector<Channel> channels;
    std::string error;  // why nothing could be computed, else empty
};

class SpectrumView : public QWidget {
    Q_OBJECT
public:
    explicit SpectrumView(QWidget* parent = nullptr);
    ~SpectrumView() override;

    // The record to analyse (null for none). Recomputed now if the panel is
    // shown, else when it is shown next.
    void setRecord(std::shared_ptr<const Record> record);
    // What else can be analysed (references, math channels); the choice stays
    // while its label is offered.
    void setSources(AnalysisSources sources);
    // The waveform's visible time range, for "Visible range"; recomputed after
    // the range has settled for a moment.
    void setVisibleRange(double t0, double t1);

    // Navigation, as on the waveform plot.
    void setZoom(bool on);
    void setPan(bool on);
    void home();

    // Controls and the plot, public for the window and tests.
    QComboBox* sourceBox = nullptr;   // "Record", then each reference and math channel
    QComboBox* windowBox = nullptr;
    QComboBox* unitBox = nullptr;     // "dBV", "V RMS"
    QComboBox* rangeBox = nullptr;    // "Visible range", "Whole record"
    QComboBox* sizeBox = nullptr;     // FFT size
    QCheckBox* logBox = nullptr;      // logarithmic frequency axis
    QLabel* rbwLabel = nullptr;       // "RBW: 119.2 Hz", the resolution of what is shown
    QLabel* status = nullptr;
    QCustomPlot* plot = nullptr;

    // What is shown: the peak of each channel, "CH1 peak: 1.000 kHz, 3.01 dBV".
    QStringList peakTexts() const;
    // Asks for a spectrum of the current record and settings now.
    void recompute();

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

signals:
    // A result was drawn (tests wait for it).
    void shown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void present(const std::shared_ptr<const SpectrumSet>& result);
    void redraw(bool rescale);

    std::unique_ptr<LatestJob<std::shared_ptr<const SpectrumSet>>> job_;
    std::shared_ptr<const Record> record_;
    AnalysisSources sources_;
    const AnalysisSource* chosen() const;  // null: the record
    // A source a session asked for that is not offered yet: chosen once it is,
    // unless the user picks another first.
    QString wantedSource_;
    std::optional<std::pair<double, double>> visible_;
    std::shared_ptr<const SpectrumSet> shown_;
    bool stale_ = true;  // the record or a setting changed while hidden
    QTimer* settle_ = nullptr;
    QString scaleKey_;
    bool logChosen_ = false;  // the user set the axis kind: records no longer choose it  // the unit, axis kind and span the axes were last fitted to
};
