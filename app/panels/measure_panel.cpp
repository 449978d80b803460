#include "app/panels/measure_panel.h"

#include <QJsonObject>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "acquisition/latest_job.h"
#include "analysis/channel_values.h"
#include "app/guard.h"
#include "app/panels/panel_state.h"

namespace {

QString text(const std::optional<double>& v, analysis::Unit unit, const std::string& valueUnit) {
    return QString::fromStdString(analysis::formatValue(v, unit, valueUnit));
}

// "740.0 ± 1.2 mV": the deviation in the mean's prefix and decimals, the unit
// once, so a column of statistics stays narrow.
QString meanPlusMinus(double mean, double sd, const QString& meanText, const QString& sdText) {
    const int space = meanText.indexOf(' ');
    const QString number = meanText.left(space);
    const double shown = number.toDouble();
    // Without a space there is no unit to share, and a mean shown as 0 gives no scale, so both
    // texts are joined whole. Past this line the mean is not zero and can be divided by.
    if (space < 0 || shown == 0 || !std::isfinite(sd)) return meanText + QString::fromUtf8(" \u00b1 ") + sdText;
    const int point = number.indexOf('.');
    const int decimals = point < 0 ? 0 : number.size() - point - 1;
    // shown / mean is the scale of the prefix. A mean of 0.74 V shown as "740.0 mV" gives 1000 and
    // one decimal, so a deviation of 0.0012 V becomes "1.2" and the cell reads "740.0 ± 1.2 mV".
    return number + QString::fromUtf8(" \u00b1 ") + QString::number(sd * shown / mean, 'f', decimals) + " " +
           meanText.mid(space + 1);
}

}  // namespace

MeasurePanel::MeasurePanel(QWidget* parent) : QWidget(parent) {
    rangeBox = new QComboBox;
    rangeBox->addItems({"Visible range", "Whole record"});
    rangeBox->setToolTip("Measure the samples in the visible time range, or the whole record.");
    statisticsBox = new QCheckBox("Statistics");
    statisticsBox->setToolTip("Mean, minimum, maximum, standard deviation and count of each figure over the records "
                              "measured since the last reset or change of the measured range (in continuous capture "
                              "a record that arrives while a long measurement runs may be skipped).");
    resetBtn = new QPushButton("Reset");
    resetBtn->setToolTip("Start the statistics anew.");
    copyBtn = new QPushButton("Copy");
    copyBtn->setToolTip("Copy the table as tab-separated text (Ctrl+C on the table).");
    sourceBox = new QComboBox;
    sourceBox->setObjectName("measureSource");
    sourceBox->addItem("Record");
    sourceBox->setToolTip("Measure the record's channels, a reference or a math channel.");
    sourceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    sourceBox->setMinimumContentsLength(6);
    status = new QLabel;
    // Cut at the panel's edge rather than widening the window.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    table = new QTableWidget(static_cast<int>(analysis::kQuantityCount), 0);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setDefaultSectionSize(18);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Columns as wide as their cells: a channel and its statistics fit side by side.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setMinimumSectionSize(80);
    QStringList labels;
    for (const auto& q : analysis::quantities()) labels << q.label;
    table->setVerticalHeaderLabels(labels);
    // A few rows at least; the rest scroll when the window is short.
    table->setMinimumHeight(24 + 18 * 2);

    auto* controls = new QHBoxLayout;
    // Narrow when the window is, as wide as a math channel's expression where there is room.
    sourceBox->setMaximumWidth(240);
    controls->addWidget(sourceBox, 1);
    controls->addWidget(rangeBox);
    controls->addWidget(statisticsBox);
    controls->addWidget(resetBtn);
    controls->addWidget(copyBtn);
    controls->addWidget(status, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(controls);
    layout->addWidget(table);

    coalesce_ = new QTimer(this);
    coalesce_->setSingleShot(true);
    coalesce_->setInterval(0);
    job_ = std::make_unique<LatestJob<Result>>(this);

    // A burst of view changes (a drag) becomes one measurement.
    connect(coalesce_, &QTimer::timeout, this, [this] { guarded([this] { request(); }); });
    connect(rangeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] {
        guarded([this] {
            resetStatistics();  // figures over another range are other figures
            request();
        });
    });
    connect(sourceBox, QOverload<int>::of(&QComboBox::activated), this, [this] { wantedSource_.clear(); });
    connect(sourceBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] {
        guarded([this] {
            resetStatistics();  // another source's figures
            arrived();
            request();
        });
    });
    connect(statisticsBox, &QCheckBox::toggled, this, [this] { guarded([this] { fill(); }); });
    connect(copyBtn, &QPushButton::clicked, this, [this] { guarded([this] { copy(); }); });
    auto* copyKey = new QShortcut(QKeySequence::Copy, table, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copyKey, &QShortcut::activated, this, [this] { guarded([this] { copy(); }); });
    connect(resetBtn, &QPushButton::clicked, this, [this] {
        guarded([this] {
            resetStatistics();
            fill();
        });
    });
    hide();
}

// A running measurement holds its own reference to the record; its result
// goes nowhere once the panel is gone. The job goes first.
MeasurePanel::~MeasurePanel() { job_.reset(); }

void MeasurePanel::setRecord(std::shared_ptr<const Record> record) {
    record_ = std::move(record);
    // A reference or math channel chosen is measured again when it changes (setSources).
    if (chosen()) return;
    // Shown again (chosen from the history): measured, not counted again.
    if (record_ && !counted_.count(record_))
        arrived();
    else
        uncounted_ = false;
    if (active_) request();
}

void MeasurePanel::setSources(AnalysisSources sources) {
    const AnalysisSource* before = chosen();
    const QString label = sourceBox->currentText();
    const bool same = before && [&] {
        for (const AnalysisSource& s : sources)
            if (s.label == label) return s.record == before->record && s.values == before->values;
        return false;
    }();
    sources_ = std::move(sources);
    {
        const QSignalBlocker quiet(sourceBox);
        sourceBox->clear();
        sourceBox->addItem("Record");
        for (const AnalysisSource& s : sources_) sourceBox->addItem(s.label);
        sourceBox->setCurrentIndex(std::max(0, sourceBox->findText(label)));
    }
    if (before && !same) {
        // The chosen source is new data (a math channel of the next record) or gone.
        if (sourceBox->currentText() != label) resetStatistics();
        arrived();
        if (active_) request();
    }
    takeWantedSource();
}

void MeasurePanel::takeWantedSource() {
    const int at = wantedSource_.isEmpty() ? -1 : sourceBox->findText(wantedSource_);
    if (at < 0) return;
    wantedSource_.clear();
    sourceBox->setCurrentIndex(at);
}

// Null means the record itself. The pointer holds only until sources_ is next replaced.
const AnalysisSource* MeasurePanel::chosen() const {
    const int i = sourceBox->currentIndex() - 1;
    return i >= 0 && i < static_cast<int>(sources_.size()) ? &sources_[static_cast<std::size_t>(i)] : nullptr;
}

// The first view resets nothing, as there is none to compare it with. With the whole record chosen
// the view is only stored, ready for a switch back to the visible range.
void MeasurePanel::setVisibleRange(double t0, double t1) {
    // A zoom or pan measures other samples: the statistics start anew. A
    // capture drawn on the same view (continuous capture) keeps them.
    if (!wholeRecord() && haveView_ && (t0 != t0_ || t1 != t1_)) resetStatistics();
    t0_ = t0;
    t1_ = t1;
    haveView_ = true;
    if (active_ && !wholeRecord()) coalesce_->start();
}

void MeasurePanel::setActive(bool on) {
    active_ = on;
    setVisible(on);
    if (on) {
        request();
        return;
    }
    // Off: no work.
    coalesce_->stop();
    job_->cancel();
}

bool MeasurePanel::busy() const { return job_->busy() || coalesce_->isActive(); }

void MeasurePanel::arrived() {
    ++arrival_;
    uncounted_ = true;
}

// Index 1 is "Whole record", by the order in which the constructor adds the items.
bool MeasurePanel::wholeRecord() const { return rangeBox->currentIndex() == 1; }

// Null for a channel with no counted record. The pointer must not be kept across resetStatistics,
// which clears the map.
const analysis::MeasurementStatistics* MeasurePanel::statistics(const std::string& channel) const {
    auto it = stats_.find(channel);
    return it == stats_.end() ? nullptr : &it->second;
}

void MeasurePanel::request() {
    if (!active_) return;
    coalesce_->stop();
    Request q;
    const AnalysisSource* source = chosen();
    q.record = source ? source->record : record_;
    if (source) q.values = source->values;
    if (uncounted_ && (q.record || q.values)) q.arrival = askedArrival_ = arrival_;
    if (q.arrival && !source) {
        counted_.insert(q.record);
        if (counted_.size() % 256 == 0)
            for (auto it = counted_.begin(); it != counted_.end();) it = it->expired() ? counted_.erase(it) : std::next(it);
    }
    q.epoch = epoch_;
    q.whole = wholeRecord();
    std::size_t total = 0;
    if (q.values) {
        analysis::SampleRange r{0, q.values->size()};
        if (!q.whole && haveView_) r = analysis::samplesBetween(analysis::view(*q.values), t0_, t1_);
        q.ranges.push_back(r);
        total += r.size();
    } else if (q.record) {
        for (std::size_t s = 0; s < q.record->channelCount(); ++s) {
            const int slot = static_cast<int>(s);
            analysis::SampleRange r{0, q.record->iWave[s].size()};
            if (!q.whole && haveView_) r = analysis::samplesBetween(*q.record, slot, t0_, t1_);
            q.ranges.push_back(r);
            total += r.size();
        }
        // Logic channels share one time base: their edges, frequency, duty and widths.
        const LogicChannels& logic = q.record->logic;
        analysis::SampleRange r{0, logic.samples};
        if (!q.whole && haveView_) r = analysis::samplesBetween(analysis::logicTimeBase(*q.record), t0_, t1_);
        q.logicRanges.assign(logic.count(), r);
        total += r.size() * logic.count();
    }
    // A short one is measured here, unless it would overtake one still to come.
    if (total < backgroundFrom && !job_->busy()) {
        finished(compute(q), true);
        return;
    }
    start(std::move(q));
}

void MeasurePanel::start(Request q) {
    status->setText("measuring\u2026");
    job_->request([q = std::move(q)](const std::atomic<bool>&) { return compute(q); },
                  [this](Result r) { guarded([&] { finished(std::move(r), true); }); },
                  [this](Result r) { guarded([&] { finished(std::move(r), false); }); });
}

MeasurePanel::Result MeasurePanel::compute(const Request& q) {
    Result r;
    r.arrival = q.arrival;
    r.epoch = q.epoch;
    r.whole = q.whole;
    if (!q.ranges.empty()) r.samples = q.ranges[0].size();
    else if (!q.logicRanges.empty()) r.samples = q.logicRanges[0].size();
    if (q.values) {
        r.columns.push_back({q.values->name, q.values->unit, analysis::measure(analysis::view(*q.values), q.ranges[0])});
        return r;
    }
    if (!q.record) return r;
    for (std::size_t s = 0; s < q.ranges.size(); ++s)
        r.columns.push_back({q.record->ch_list[s], q.record->vunit[s],
                             analysis::measure(*q.record, static_cast<int>(s), q.ranges[s])});
    for (std::size_t k = 0; k < q.logicRanges.size(); ++k)
        r.columns.push_back({q.record->logic.names[k], "",
                             analysis::measureLogic(*q.record, static_cast<int>(k), q.logicRanges[k])});
    return r;
}

void MeasurePanel::finished(Result r, bool newest) {
    // A record measured before a Reset (or a change of range) is not counted
    // after it; a record measured again (a view change) is not counted twice.
    const bool counted = r.arrival > countedThrough_ && r.epoch == epoch_;
    if (r.arrival == arrival_) uncounted_ = false;
    if (counted) {
        countedThrough_ = r.arrival;
        for (const Column& c : r.columns) stats_[c.name].add(c.m);
    }
    if (newest) {
        shown_ = std::move(r.columns);
        if (shown_.empty())
            status->setText("no trace drawn");
        else
            status->setText(QString("%1: %2 samples per channel")
                                .arg(r.whole ? "whole record" : "visible range",
                                     QLocale().toString(qulonglong(r.samples))));
        fill();
        emit updated();
    } else if (counted) {
        fill();  // the statistics columns moved on
    }
}

void MeasurePanel::resetStatistics() {
    stats_.clear();
    counted_.clear();
    ++epoch_;
    // What was asked for before is not counted after it.
    if (askedArrival_ == arrival_) uncounted_ = false;
}

// Measurements by rows, channels by columns. With statistics each channel
// gets a second column, "mean ± σ" over the records, whose tooltip holds the
// minimum, maximum and count: four channels fit the window's width.
void MeasurePanel::fill() {
    const bool withStatistics = statisticsBox->isChecked();
    const int per = withStatistics ? 2 : 1;
    // The columns must exist before the headers and cells are set. With statistics on, the channel
    // at index 2 takes columns 4 and 5.
    table->setColumnCount(static_cast<int>(shown_.size()) * per);
    QStringList headers;
    for (const Column& c : shown_) {
        const QString name = QString::fromStdString(c.name);
        headers << name;
        if (withStatistics) headers << name + QString::fromUtf8(" mean \u00b1 \u03c3");
    }
    table->setHorizontalHeaderLabels(headers);
    const auto& qs = analysis::quantities();
    for (std::size_t col = 0; col < shown_.size(); ++col) {
        const Column& c = shown_[col];
        const analysis::MeasurementStatistics* st = statistics(c.name);
        for (std::size_t row = 0; row < qs.size(); ++row) {
            const auto& q = qs[row];
            auto put = [&](int k, const QString& cell, const QString& tip) {
                auto* item = new QTableWidgetItem(cell);
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                item->setToolTip(tip);
                // The table takes ownership of the item and deletes the one it replaces.
                table->setItem(static_cast<int>(row), static_cast<int>(col) * per + k, item);
            };
            // Each quantity carries a pointer to its member of the measurement, which is how one
            // loop fills all the rows.
            put(0, text(c.m.*(q.field), q.unit, c.unit), QString());
            if (!withStatistics) continue;
            // Null when no record has been counted for this channel; the cell then shows "--".
            const analysis::RunningStats* f = st ? &st->figures[row] : nullptr;
            auto value = [&](std::optional<double> v, bool spread) {
                // The mean and deviation of a count are no counts.
                if (spread && q.unit == analysis::Unit::Count && v) return QString::number(*v, 'f', 2);
                return text(v, q.unit, c.unit);
            };
            const std::size_t n = f ? f->count() : 0;
            if (n == 0) {
                put(1, "--", "No records measured yet.");
                continue;
            }
            // The mean of a count, such as "2.50", has no unit and therefore no space, so it takes
            // the plain path of meanPlusMinus and its deviation keeps two decimals. A missing
            // deviation is taken as 0 for scaling.
            const QString cell = meanPlusMinus(f->mean().value_or(0), f->stddev().value_or(0), value(f->mean(), true),
                                               value(f->stddev(), true));
            // The three texts go in with one call, so a percent sign and digit inside one of them
            // would not be taken for a placeholder.
            const QString tip = QString("min %1\nmax %2\n\u03c3 %3\ncount %4")
                                    .arg(value(f->min(), false), value(f->max(), false), value(f->stddev(), true))
                                    .arg(n);
            put(1, cell, tip);
        }
    }
}

// Reads the table and not the results, so the copy has the columns and the rounding on show. A
// missing cell gives an empty field, which keeps later columns in line.
QString MeasurePanel::tsv() const {
    QString out = "Measurement";
    for (int c = 0; c < table->columnCount(); ++c) {
        const QTableWidgetItem* h = table->horizontalHeaderItem(c);
        out += "\t" + (h ? h->text() : QString());
    }
    out += "\n";
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* h = table->verticalHeaderItem(r);
        out += h ? h->text() : QString();
        for (int c = 0; c < table->columnCount(); ++c) {
            const QTableWidgetItem* item = table->item(r, c);
            out += "\t" + (item ? item->text() : QString());
        }
        out += "\n";
    }
    return out;
}

void MeasurePanel::copy() const { QApplication::clipboard()->setText(tsv()); }

// ---- session state -------------------------------------------------------------

QJsonObject MeasurePanel::sessionState() const {
    return {{"range", panelstate::choice(rangeBox)},
            {"source", wantedSource_.isEmpty() ? panelstate::choice(sourceBox) : QJsonValue(wantedSource_)},
            {"statistics", statisticsBox->isChecked()}};
}

// A source not offered yet (a math channel still being computed) is taken
// once it is.
void MeasurePanel::restoreSessionState(const QJsonObject& state) {
    panelstate::restoreChoice(rangeBox, state.value("range"));
    panelstate::restoreCheck(statisticsBox, state.value("statistics"));
    wantedSource_.clear();
    if (!panelstate::restoreChoice(sourceBox, state.value("source"))) wantedSource_ = state.value("source").toString();
}

#include "moc_measure_panel.cpp"
