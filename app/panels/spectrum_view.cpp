/*
 * Computes the spectra of a record's channels, or of one other chosen source, on a pool thread and
 * draws them with peak markers and labels. A change of record, source, window, FFT size or time
 * range leads to recompute(), which packs the settings into a job and passes its result to
 * present() and on to redraw(). Results are held in V RMS, so a change of unit or axis kind only
 * redraws what is already there. While the panel is hidden nothing is computed; a stale flag makes
 * the next show event catch up. A view the user zoomed survives new results as long as unit, axis
 * kind and frequency span stay the same.
 */
#include "app/panels/spectrum_view.h"

#include <QJsonObject>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "acquisition/latest_job.h"
#include "analysis/channel_values.h"
#include "app/guard.h"
#include "app/panels/panel_state.h"
#include "record/record.h"
#include "render/overlay_traces.h"
#include "render/waveform_plot.h"

namespace {

QString frequencyText(double hz) { return QString::fromStdString(spectrum::frequencyText(hz)); }

// Records longer than this get a logarithmic frequency axis until the user chooses.
constexpr long long kLogAxisFrom = 1LL << 20;

// The volt form keeps four significant digits rather than fixed decimals, so small levels such as
// 0.00001234 stay readable.
QString levelText(double rms, bool dbv) {
    return dbv ? QString::number(spectrum::toDbv(static_cast<float>(rms)), 'f', 2) + " dBV"
               : QString::number(rms, 'g', 4) + " V RMS";
}

}  // namespace

namespace {

// What one computation is asked for.
struct SpectrumJob {
    // Shared ownership of const data: the pool thread can go on reading this record after the
    // panel has moved on to another.
    std::shared_ptr<const Record> record;
    std::shared_ptr<const ValueChannel> values;  // analysed instead of the record when set
    spectrum::Options options;
    // Seconds from and to; empty means all samples are analysed.
    std::optional<std::pair<double, double>> times;
};

// Fills out with one spectrum per channel, or with a single one when the job carries values. A
// channel that fails leaves a message in out.error, which holds the latest one, and does not keep
// the others from being drawn. A cancel leaves as an exception for computed() to catch.
void computeSpectra(const SpectrumJob& job, const std::atomic<bool>& cancel, SpectrumSet& out) {
    if (job.values) {
        const analysis::ChannelView v = analysis::view(*job.values);
        const auto range = job.times ? spectrum::rangeOfTimes(v, job.times->first, job.times->second)
                                     : spectrum::SampleRange{0, v.count};
        // A spectrum needs at least two samples; a view zoomed in between two sample points, or
        // beside the data, ends here with a message.
        if (range.count < 2) {
            out.error = "No samples of " + job.values->name + " in the visible range.";
            return;
        }
        out.channels.push_back({job.values->name, spectrum::compute(v, range, job.options, &cancel)});
        return;
    }
    const Record& r = *job.record;
    for (std::size_t s = 0; s < r.channelCount(); ++s) {
        const int slot = static_cast<int>(s);
        const auto range = job.times ? spectrum::rangeOfTimes(r, slot, job.times->first, job.times->second)
                                     : spectrum::wholeSlot(r, slot);
        if (range.count < 2) {
            out.error = "No samples of " + r.ch_list[s] + " in the visible range.";
            // Only this channel is skipped: channels of one record may cover the visible range
            // differently.
            continue;
        }
        try {
            out.channels.push_back({r.ch_list[s], spectrum::compute(r, slot, range, job.options, &cancel)});
        } catch (const spectrum::Cancelled&) {
            // Caught ahead of std::exception and passed on, so that a cancel ends the whole job
            // instead of being noted as this channel's error.
            throw;
        } catch (const std::exception& e) {
            out.error = r.ch_list[s] + ": " + e.what();
        }
    }
}

// Runs on a pool thread: the spectra, or what stopped them.
std::shared_ptr<const SpectrumSet> computed(const SpectrumJob& job, const std::atomic<bool>& cancel) {
    auto result = std::make_shared<SpectrumSet>();
    try {
        computeSpectra(job, cancel, *result);
    } catch (const spectrum::Cancelled&) {
        return nullptr;  // overtaken: dropped anyway
    } catch (const std::exception& e) {
        // What escapes the per-channel handling, such as a failure on a value channel, still
        // reaches the status line as text; spectra finished before it are kept.
        result->error = e.what();
    }
    return result;
}

}  // namespace

// Builds the controls, then the layout, then the timer and the job, and connects signals last. The
// initial indexes set on the boxes therefore start no recompute() while job_ is still null.
SpectrumView::SpectrumView(QWidget* parent) : QWidget(parent) {
    sourceBox = new QComboBox;
    sourceBox->setObjectName("spectrumSource");
    // Row 0 stands for the record itself; the sources follow from row 1, which is why chosen()
    // subtracts one.
    sourceBox->addItem("Record");
    sourceBox->setToolTip("The spectrum of the record's channels, a reference or a math channel.");
    sourceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    sourceBox->setMinimumContentsLength(8);
    windowBox = new QComboBox;
    for (auto w : {spectrum::Window::Rectangular, spectrum::Window::Hann, spectrum::Window::BlackmanHarris,
                   spectrum::Window::FlatTop})
        windowBox->addItem(spectrum::windowLabel(w), static_cast<int>(w));
    // Row 1 is Hann in the list above. The enum value travels as item data, so the order of rows
    // can change without touching recompute(), but this index would have to follow.
    windowBox->setCurrentIndex(1);
    windowBox->setToolTip("Window function");
    unitBox = new QComboBox;
    unitBox->addItems({"dBV", "V RMS"});
    rangeBox = new QComboBox;
    // Row 0 must stay the visible range: setVisibleRange() and recompute() test for index 0. The
    // unit box has the same tie, with dBV at 0.
    rangeBox->addItems({"Visible range", "Whole record"});
    sizeBox = new QComboBox;
    // "Auto", not "Whole range": beside the range box that read as a second range choice.
    sizeBox->addItem("Auto", static_cast<int>(spectrum::kAutoSize));
    // Sizes run from 2^12 to 2^24: 4096 reads "4 k points", 2^19 "512 k points", 2^20 "1 M points"
    // and 2^24 "16 M points".
    for (int bits = 12; bits <= 24; ++bits) {
        const int n = 1 << bits;
        sizeBox->addItem(n >= (1 << 20) ? QString("%1 M points").arg(n >> 20) : QString("%1 k points").arg(n >> 10), n);
    }
    sizeBox->setCurrentIndex(0);
    sizeBox->setToolTip("FFT size (points). Auto: one segment as long as the range (up to 16 M points); longer ranges "
                        "are averaged over half-overlapping segments");
    rangeBox->setToolTip("The samples analysed: those of the waveform's visible time range, or the whole record");
    unitBox->setToolTip("Levels in dB (dBV for volts) or as RMS values");
    logBox = new QCheckBox("Log f");
    logBox->setToolTip("Logarithmic frequency axis: on by default for records over 1 M points.");
    rbwLabel = new QLabel;
    rbwLabel->setToolTip("RBW, the resolution bandwidth: the sample rate over the length of one segment.");
    status = new QLabel;

    plot = new QCustomPlot;
    plot->setBackground(Qt::white);
    plot->setMinimumHeight(160);
    plot->xAxis->setLabel("Frequency (Hz)");
    plot->axisRect()->setRangeDragAxes(plot->xAxis, plot->yAxis);
    plot->axisRect()->setRangeZoomAxes(plot->xAxis, plot->yAxis);

    // Two short rows: the panel stands beside the plot.
    // The source on a row of its own: a reference's name may be long.
    // Each box named by a label that points at it.
    auto labelled = [](QHBoxLayout* row, const char* text, QWidget* box) {
        auto* label = new QLabel(text);
        label->setBuddy(box);
        row->addWidget(label);
        row->addWidget(box);
    };
    auto* source = new QHBoxLayout;
    labelled(source, "Source:", sourceBox);
    source->setStretchFactor(sourceBox, 1);
    labelled(source, "Levels:", unitBox);
    auto* controls = new QHBoxLayout;
    labelled(controls, "Window:", windowBox);
    controls->addWidget(logBox);
    controls->addStretch(1);
    auto* extent = new QHBoxLayout;
    labelled(extent, "Range:", rangeBox);
    labelled(extent, "FFT:", sizeBox);
    extent->addStretch(1);
    // The status and the RBW on a line of their own: the panel stays narrow
    // enough to stand beside the plot.
    status->setWordWrap(true);
    auto* said = new QHBoxLayout;
    said->setSpacing(12);
    said->addWidget(rbwLabel);
    said->addWidget(status, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(source);
    layout->addLayout(controls);
    layout->addLayout(extent);
    layout->addLayout(said);
    layout->addWidget(plot, 1);

    // Restarted by each change of the visible range, so a drag or a run of zoom steps costs one
    // computation, 200 ms after the last step.
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(200);

    job_ = std::make_unique<LatestJob<std::shared_ptr<const SpectrumSet>>>(this);
    auto again = [this] { guarded([this] { recompute(); }); };
    auto redrawn = [this] { guarded([this] { redraw(true); }); };
    connect(settle_, &QTimer::timeout, this, again);
    connect(windowBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, again);
    connect(sourceBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, again);
    // activated comes only from the user, unlike currentIndexChanged. A choice by hand drops the
    // source name still awaited from a session, which setSources() would otherwise select later
    // over the user's pick.
    connect(sourceBox, QOverload<int>::of(&QComboBox::activated), this, [this] { wantedSource_.clear(); });
    connect(sizeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, again);
    connect(rangeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, again);
    connect(unitBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, redrawn);
    connect(logBox, &QCheckBox::toggled, this, redrawn);
    // clicked is not emitted by setChecked, so the automatic choice in setRecord() does not count
    // as the user's.
    connect(logBox, &QCheckBox::clicked, this, [this] { logChosen_ = true; });
}

// The job goes first: nothing it still computes reaches a half-destroyed panel.
SpectrumView::~SpectrumView() { job_.reset(); }

// Picks the axis kind for the new record unless the user has chosen one, then recomputes if the
// record is what is being analysed.
void SpectrumView::setRecord(std::shared_ptr<const Record> record) {
    record_ = std::move(record);
    // Deep records squash every tone against the left edge of a linear axis.
    if (!logChosen_ && record_ && record_->channelCount() > 0) {
        // Without the blocker, toggled would redraw the former record's spectra on the new axis
        // before the new ones are computed.
        const QSignalBlocker quiet(logBox);
        // Exactly 1048576 points still gives a linear axis, 1048577 a logarithmic one; an unknown
        // count is taken as 0 and gives a linear one.
        logBox->setChecked(record_->points_num.value_or(0) > kLogAxisFrom);
    }
    // A reference or math channel chosen is analysed again when it changes (setSources).
    if (chosen()) return;
    recompute();
}

// Replaces the source list while keeping the selection by label, and recomputes only when the
// selected source's data changed or the source is gone.
void SpectrumView::setSources(AnalysisSources sources) {
    // Points into sources_, so the comparison has to be finished before the list is replaced;
    // after that it is only tested for null.
    const AnalysisSource* before = chosen();
    const QString label = sourceBox->currentText();
    bool same = false;
    for (const AnalysisSource& s : sources)
        if (before && s.label == label) same = s.record == before->record && s.values == before->values;
    sources_ = std::move(sources);
    {
        // Clearing and refilling moves the current index several times, and each move would
        // otherwise start a recompute().
        const QSignalBlocker quiet(sourceBox);
        sourceBox->clear();
        sourceBox->addItem("Record");
        for (const AnalysisSource& s : sources_) sourceBox->addItem(s.label);
        // findText gives -1 for a label that is gone, which max turns into row 0, the record.
        sourceBox->setCurrentIndex(std::max(0, sourceBox->findText(label)));
    }
    if (before && !same) recompute();
    const int wanted = wantedSource_.isEmpty() ? -1 : sourceBox->findText(wantedSource_);
    if (wanted >= 0) {
        // Cleared first, since setCurrentIndex emits the change signal that recomputes. From here
        // on the source is an ordinary selection.
        wantedSource_.clear();
        sourceBox->setCurrentIndex(wanted);
    }
}

// Null when the record itself is selected. The pointer holds only until setSources() replaces the
// list.
const AnalysisSource* SpectrumView::chosen() const {
    const int i = sourceBox->currentIndex() - 1;
    return i >= 0 && i < static_cast<int>(sources_.size()) ? &sources_[static_cast<std::size_t>(i)] : nullptr;
}

void SpectrumView::setVisibleRange(double t0, double t1) {
    // Stored even when the whole record is analysed, so that switching back to the visible range
    // has the current one at hand.
    visible_ = std::make_pair(t0, t1);
    if (rangeBox->currentIndex() == 0) settle_->start();
}

void SpectrumView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt already reports the widget as visible during its show event, so recompute() does not
    // defer again.
    if (stale_) recompute();
}

// Starts a computation with the present settings, or notes that one is due while the panel is
// hidden.
void SpectrumView::recompute() {
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    // This run already takes the latest visible range; a pending timer would only repeat it.
    settle_->stop();
    const AnalysisSource* source = chosen();
    const std::shared_ptr<const Record> record = source ? source->record : record_;
    // A source with values needs no record. With nothing to analyse, the running job is cancelled
    // before the empty set is presented, so the former record's spectra do not come back over it.
    if (!(source && source->values) && (!record || record->channelCount() == 0)) {
        job_->cancel();
        present(std::make_shared<SpectrumSet>());
        return;
    }
    SpectrumJob job;
    job.record = record;
    if (source) job.values = source->values;
    job.options.window = static_cast<spectrum::Window>(windowBox->currentData().toInt());
    // Fixed whatever the unit box says: redraw() and peakTexts() convert to dBV when drawing.
    job.options.unit = spectrum::Unit::VRms;
    job.options.size = static_cast<std::size_t>(sizeBox->currentData().toInt());
    // Until a visible range has been reported, times stays empty and the whole record is analysed.
    if (rangeBox->currentIndex() == 0 && visible_) job.times = visible_;
    status->setText("Computing...");
    // The job is moved into the closure, which keeps its record and values alive while they are
    // read. A null result means the run was cancelled, and what is on show stays.
    job_->request([job = std::move(job)](const std::atomic<bool>& cancel) { return computed(job, cancel); },
                  [this](std::shared_ptr<const SpectrumSet> result) {
                      guarded([&] {
                          if (result) present(result);
                      });
                  });
}

void SpectrumView::present(const std::shared_ptr<const SpectrumSet>& result) {
    shown_ = result;
    redraw(false);
}

// Gives exactly one text per channel, in channel order, including channels without a resolved
// peak; redraw() picks the texts by position.
QStringList SpectrumView::peakTexts() const {
    QStringList texts;
    if (!shown_) return texts;
    const bool dbv = unitBox->currentIndex() == 0;
    for (const auto& ch : shown_->channels) {
        const auto peak = spectrum::findPeak(ch.spectrum);
        if (!peak.resolved) {
            texts << QString("%1 peak: none, %2")
                         .arg(QString::fromStdString(ch.name), QString::fromStdString(spectrum::unresolvedText(peak)));
            continue;
        }
        texts << QString("%1 peak: %2, %3")
                     .arg(QString::fromStdString(ch.name), frequencyText(peak.frequency), levelText(peak.level, dbv));
    }
    return texts;
}

// srmZoom turns a mouse drag into a rectangle that the axes zoom to; srmNone leaves the drag to
// panning.
void SpectrumView::setZoom(bool on) { plot->setSelectionRectMode(on ? QCP::srmZoom : QCP::srmNone); }
void SpectrumView::setPan(bool on) { plot->setInteraction(QCP::iRangeDrag, on); }

void SpectrumView::home() {
    scaleKey_.clear();
    redraw(true);
}

// Draws the shown result in the chosen unit and axis kind. The axes are
// fitted when asked, or when the unit, axis kind or frequency span changed;
// otherwise a zoomed-in view stays where the user put it.
void SpectrumView::redraw(bool rescale) {
    // Graphs, markers and labels are rebuilt from shown_ each time, so nothing from the last
    // drawing may be kept by pointer.
    plot->clearGraphs();
    plot->clearItems();
    const bool dbv = unitBox->currentIndex() == 0, logAxis = logBox->isChecked();
    plot->yAxis->setLabel(dbv ? "Level (dBV)" : "Level (V RMS)");
    plot->xAxis->setScaleType(logAxis ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    if (logAxis)
        plot->xAxis->setTicker(QSharedPointer<QCPAxisTickerLog>::create());
    else
        plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());

    // top and bottom start beyond any real level so the first value replaces them; in first, 0
    // means not set yet.
    double top = -1e30, bottom = 1e30, first = 0, last = 0;
    const QStringList peaks = peakTexts();
    int row = 0;
    QCPItemText* previous = nullptr;
    for (const auto& ch : shown_ ? shown_->channels : std::vector<SpectrumSet::Channel>{}) {
        const auto& s = ch.spectrum;
        // A math channel ("M1") in its colour on the waveform plot.
        const bool math = ch.name.size() == 2 && ch.name[0] == 'M' && ch.name[1] >= '1' && ch.name[1] <= '4';
        const QColor colour = math ? plot::mathColour(ch.name[1] - '1')
                           : record_ ? plot::channelColour(ch.name, record_->ch_list)
                                     : plot::channelColour(ch.name);
        QCPGraph* graph = plot->addGraph();
        graph->setName(QString::fromStdString(ch.name));
        graph->setPen(QPen(colour));
        // Bin 0 lies at 0 Hz, which a logarithmic axis cannot show.
        const std::size_t from = logAxis ? 1 : 0;
        // The min guards an empty spectrum: with from = 1 and no values, 0 - 1 would wrap round in
        // unsigned arithmetic, whereas 0 - 0 gives an empty vector.
        QVector<QCPGraphData> points(static_cast<int>(s.values.size() - std::min(from, s.values.size())));
        for (std::size_t k = from; k < s.values.size(); ++k) {
            const double v = dbv ? spectrum::toDbv(s.values[k]) : s.values[k];
            points[static_cast<int>(k - from)] = {s.frequency(k), v};
            // Bins below firstBin and levels of -400 or less are drawn but do not pull the lower
            // limit of the dBV axis down.
            if (k >= s.firstBin && v > -400) bottom = std::min(bottom, v);
        }
        // true says the points are already sorted: frequency rises with the bin, so QCustomPlot
        // can skip its sort.
        graph->data()->set(points, true);
        if (!points.isEmpty()) {
            first = first == 0 ? points.front().key : std::min(first, points.front().key);
            last = std::max(last, points.back().key);
        }

        const auto peak = spectrum::findPeak(s);
        const double level = dbv ? spectrum::toDbv(static_cast<float>(peak.level)) : peak.level;
        top = std::max(top, level);
        auto* marker = new QCPItemTracer(plot);
        marker->setGraph(graph);
        marker->setGraphKey(peak.frequency);
        marker->setStyle(QCPItemTracer::tsCircle);
        marker->setSize(9);
        marker->setPen(QPen(colour.darker(130), 2));
        // Only the circle is hidden; the label still says why there is no peak.
        if (!peak.resolved) marker->setVisible(false);
        // Stacked: each label hangs under the one before, so none overlaps
        // another however short the plot.
        auto* label = new QCPItemText(plot);
        label->position->setType(QCPItemPosition::ptAxisRectRatio);
        if (previous) {
            label->position->setParentAnchorY(previous->bottom);
            label->position->setTypeY(QCPItemPosition::ptAbsolute);  // pixels under the one before
            // X stays a fraction of the axis rect while Y is now one pixel below the previous
            // label. The coordinates come last because changing a position's type recalculates
            // them to keep its place.
            label->position->setCoords(0.99, 1);
        } else {
            label->position->setCoords(0.99, 0.02);
        }
        // Makes the position the label's top right corner, so long texts grow to the left, into
        // the plot.
        label->setPositionAlignment(Qt::AlignRight | Qt::AlignTop);
        label->setBrush(QColor(255, 255, 255, 220));
        previous = label;
        label->setText(peaks.value(row));
        label->setColor(colour.darker(130));
        ++row;
    }

    QString text;
    if (shown_ && !shown_->channels.empty()) {
        // The first channel speaks for all in the status line and the RBW; the job's options were
        // the same for each.
        const auto& s = shown_->channels.front().spectrum;
        // One resolution figure: the RBW; the bin spacing of a padded
        // transform is no resolution and is left to the tooltip.
        text = QString("%1, %2-point FFT").arg(windowBox->currentText()).arg(s.fftSize);
        if (s.segments > 1) text += QString(", %1 segments averaged").arg(s.segments);
        rbwLabel->setText("RBW: " + frequencyText(s.rbw));
        rbwLabel->setToolTip(QString::fromStdString(spectrum::rbwDefinition(s)) +
                             QString(" Bins lie %1 apart.").arg(frequencyText(s.binWidth)));
    } else {
        rbwLabel->clear();
    }
    if (shown_ && !shown_->error.empty()) text += (text.isEmpty() ? "" : "  ") + QString::fromStdString(shown_->error);
    // Shown only when there is neither a spectrum nor an error, so a range without samples keeps
    // its own message.
    if (!shown_ || (shown_->channels.empty() && shown_->error.empty())) text = "No record";
    status->setText(text);

    // A new record with the same frequency span yields the same key, and the user's zoom stays.
    const QString key = QString("%1 %2 %3 %4").arg(dbv).arg(logAxis).arg(first).arg(last);
    // With no channel drawn, the axes and the key are left alone, so a passing empty result does
    // not lose the zoom.
    if ((rescale || key != scaleKey_) && row > 0) {
        scaleKey_ = key;
        // Spans at least one decade when first is above 0: 1000 to 5000 Hz becomes 1000 to 10000.
        // A linear axis starting at 0 simply ends at last.
        plot->xAxis->setRange(first, std::max(last, first * 10));
        if (dbv) {
            // Leaves at least 10 dB above the highest peak, rounded up to a multiple of 10, and
            // shows at most 160 dB. A top of -3.2 gives ceil(0.68) * 10 = 10; with a bottom of
            // -130 the axis runs from -135 to 10.
            const double high = std::ceil((top + 10) / 10) * 10;
            plot->yAxis->setRange(std::max(bottom - 5, high - 160), high);
        } else {
            // RMS values start at 0, with a tenth of headroom; without a positive peak, 0 to 1
            // avoids an empty range.
            plot->yAxis->setRange(0, top > 0 ? top * 1.1 : 1);
        }
    }
    plot->replot();
    emit shown();
}

// ---- session state -------------------------------------------------------------

QJsonObject SpectrumView::sessionState() const {
    // A source still awaited is saved by its name, so a session saved before that source appears
    // does not forget it.
    QJsonObject state{{"source", wantedSource_.isEmpty() ? panelstate::choice(sourceBox) : QJsonValue(wantedSource_)},
                      {"window", panelstate::choice(windowBox)},
                      {"unit", panelstate::choice(unitBox)},
                      {"range", panelstate::choice(rangeBox)},
                      {"size", panelstate::choice(sizeBox)}};
    // Only an axis the user chose: otherwise each record picks its own.
    if (logChosen_) state.insert("logFrequency", logBox->isChecked());
    return state;
}

void SpectrumView::restoreSessionState(const QJsonObject& state) {
    panelstate::restoreChoice(windowBox, state.value("window"));
    panelstate::restoreChoice(unitBox, state.value("unit"));
    panelstate::restoreChoice(rangeBox, state.value("range"));
    panelstate::restoreChoice(sizeBox, state.value("size"));
    // Without a saved axis kind this goes back to false, and the next record picks its own axis.
    logChosen_ = state.value("logFrequency").isBool();
    panelstate::restoreCheck(logBox, state.value("logFrequency"));
    wantedSource_.clear();
    // A source not in the list yet is remembered by name, and setSources() selects it once it
    // turns up. A missing key gives an empty name, which awaits nothing.
    if (!panelstate::restoreChoice(sourceBox, state.value("source"))) wantedSource_ = state.value("source").toString();
}

#include "moc_spectrum_view.cpp"
