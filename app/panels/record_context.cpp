/*
 * Keeps three labels up to date: where the record comes from, its timing, and the count of a
 * continuous run. The timing text has two parts, base_ from the record and view_ from the plot's
 * span, which showTiming() joins. setView() fills its part only when base_ is set, so the record
 * has to come first. For a run, runStarted() sets the starting sequence number, arrived() counts
 * on from it, and runEnded() leaves the total standing.
 */
#include "app/panels/record_context.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>

#include <cmath>

#include "analysis/measure.h"
#include "record/record.h"

namespace {

QString si(double value, const char* unit) { return QString::fromStdString(analysis::formatSi(value, unit)); }

// "20 000 000": digits in groups of three.
QString grouped(long long n) {
    // The sign is taken off first so that only digits are counted when grouping.
    QString digits = QString::number(n < 0 ? -n : n), out;
    for (int i = 0; i < digits.size(); ++i) {
        // A space goes in wherever the digits left are a multiple of three: 20000000 has eight, so
        // spaces fall before indexes 2 and 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

}  // namespace

RecordContext::RecordContext(QWidget* parent) : QWidget(parent) {
    setObjectName("recordContext");
    sourceLabel = new QLabel;
    sourceLabel->setObjectName("sourceLabel");
    sourceLabel->setToolTip("Where the record on the plot comes from.");
    timingLabel = new QLabel;
    timingLabel->setObjectName("timingLabel");
    timingLabel->setToolTip("Sample rate and record length; the span the plot shows and a tenth of it (time per "
                            "division, as on the instrument's screen of ten divisions).");
    runLabel = new QLabel;
    runLabel->setObjectName("runLabel");
    runLabel->setToolTip("Continuous capture: records captured in this run and records per second.");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(sourceLabel);
    row->addWidget(timingLabel);
    row->addWidget(runLabel);

}

// A long resource name is cut in the middle (whole in the tooltip) rather
// than widening the status bar past the window.
void RecordContext::setSource(const QString& text, const QString& whole) {
    sourceLabel->setText(sourceLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, kSourceWidth));
    sourceLabel->setToolTip(whole);
}

void RecordContext::setRecord(const Record& record) {
    // Emptied first, so a record without a usable sample interval shows no rate or length instead
    // of the previous record's.
    base_.clear();
    if (record.channelCount() > 0 && record.dt[0] > 0) {
        // The first channel's interval stands for the record. The stated point count is preferred,
        // and the stored samples are counted only when there is none.
        const long long n = record.points_num.value_or(static_cast<long long>(record.iWave[0].size()));
        base_ = QString("%1, %2 points").arg(si(1.0 / record.dt[0], "S/s"), grouped(n));
    } else if (record.channelCount() == 0 && !record.logic.empty() && record.logic.dt > 0) {
        // A record of logic channels only has its rate and length there.
        base_ = QString("%1, %2 points")
                    .arg(si(1.0 / record.logic.dt, "S/s"), grouped(static_cast<long long>(record.logic.samples)));
    }
}

void RecordContext::captured(const Record& record, const QString& instrument) {
    setSource(instrument, instrument);
    setRecord(record);
    showTiming();
}

void RecordContext::arrived(long sequence) {
    // Outside a run, or for a sequence number already counted, nothing changes.
    if (!running_ || sequence <= seen_) return;
    // Adding the difference also counts records that were not reported one by one: going from 10
    // to 13 adds three.
    count_ += static_cast<int>(sequence - seen_);
    seen_ = sequence;
    const double seconds = clock_.elapsed() / 1000.0;
    // The first record only starts the clock, so it is left out of the rate: 21 records, 4 s after
    // the first, give 20 / 4 = 5.0 /s.
    runLabel->setText(seconds > 0 && count_ > 1
                          ? QString("record %1, %2 /s").arg(count_).arg((count_ - 1) / seconds, 0, 'f', 1)
                          : QString("record %1").arg(count_));
    if (count_ == 1) clock_.restart();  // the rate counts the records after the first
}

void RecordContext::loaded(const Record& record, const QString& file) {
    const QString name = QFileInfo(file).fileName();
    // A path that yields no file name, such as one ending in a slash, is shown whole.
    setSource(name.isEmpty() ? file : name, file);
    setRecord(record);
    // The last run's count was of the instrument's records, not of this file.
    if (!running_) runLabel->clear();
    showTiming();
}

void RecordContext::cleared(const QString& source) {
    setSource(source, source);
    base_.clear();
    view_.clear();
    showTiming();
}

void RecordContext::setView(double t0, double t1) {
    const double span = t1 - t0;
    // Written as !(span > 0) so that a NaN span is turned away along with zero and negative ones.
    // A span of 2 ms gives 200 us per division.
    view_ = base_.isEmpty() || !(span > 0) ? QString()
                                           : QString("view %1, %2/div").arg(si(span, "s"), si(span / 10, "s"));
    showTiming();
}

void RecordContext::showTiming() {
    timingLabel->setText(view_.isEmpty() ? base_ : base_ + ", " + view_);
}

void RecordContext::runStarted(long before) {
    running_ = true;
    count_ = 0;
    // Records numbered up to and including this one belong to the time before the run and are not
    // counted.
    seen_ = before;
    clock_.start();
    runLabel->setText("record 0");
}

void RecordContext::runEnded() {
    running_ = false;
    if (count_ > 0) runLabel->setText(QString("%1 records").arg(count_));
}
