/*
 * Puts a job's progress into words and shows it in a row of label, bar and Cancel button. begin()
 * either reveals the row at once or arms a one-shot timer to do so, update() refreshes text and
 * bar while a job is active, and end() arms a second timer that hides the row. Both timers act
 * through reveal(), whose shown_ flag tells begin() and end() whether the row is up.
 */
#include "app/panels/progress_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "acquisition/capture_worker.h"

namespace {

QString megabytes(long long bytes) { return QString::number(bytes / 1e6, 'f', 1); }

// Bytes as the block's size suggests: kB for screens, MB for records.
QString amount(long long done, long long total) {
    // Whole kilobytes, rounded down: 48,700 of 96,000 bytes reads "48 of 96 kB". The total picks
    // the unit for both figures, so it stays the same throughout a block.
    if (total < 1000000) return QString("%1 of %2 kB").arg(done / 1000).arg(total / 1000);
    return QString("%1 of %2 MB").arg(megabytes(done), megabytes(total));
}

}  // namespace

QString progressText(const JobProgress& p) {
    using Stage = job::Progress::Stage;
    const job::Progress& d = p.detail;
    const QString channel = QString("CH%1").arg(p.channel);
    const QString place = p.count > 0 ? QString("%1, %2 of %3").arg(channel).arg(p.index).arg(p.count) : "screen";
    switch (d.stage) {
        case Stage::Channel:
            return place;
        case Stage::Waiting:
            return QString("waiting for CH%1, %2 poll%3").arg(d.channel).arg(d.done).arg(d.done == 1 ? "" : "s");
        case Stage::Block:
            return place + ": " + amount(d.done, d.total);
        case Stage::Draining:
            return "stopping: " + amount(d.done, d.total) + " of the block";
        case Stage::Reading:
            // With no total yet the text stays at 0 %, which also avoids a division by zero.
            return QString("reading file: %1 %").arg(d.total > 0 ? 100 * d.done / d.total : 0);
        case Stage::Writing:
            return QString("saving: %1 %").arg(d.total > 0 ? 100 * d.done / d.total : 0);
    }
    return QString();
}

ProgressPanel::ProgressPanel(QWidget* parent) : QWidget(parent) {
    label = new QLabel;
    label->setMinimumWidth(220);
    bar = new QProgressBar;
    bar->setTextVisible(false);
    bar->setFixedWidth(140);
    cancelBtn = new QPushButton("Cancel");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->addWidget(label);
    row->addWidget(bar);
    row->addWidget(cancelBtn);
    row->addStretch(1);
    // reveal() hides these three widgets one by one, not the panel, so each must keep its own
    // space in the layout.
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(bar), static_cast<QWidget*>(cancelBtn)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    delay_ = new QTimer(this);
    delay_->setSingleShot(true);
    connect(delay_, &QTimer::timeout, this, [this] { reveal(true); });
    linger_ = new QTimer(this);
    linger_->setSingleShot(true);
    connect(linger_, &QTimer::timeout, this, [this] { reveal(false); });
    reveal(false);
}

void ProgressPanel::reveal(bool on) {
    shown_ = on;
    label->setVisible(on);
    bar->setVisible(on);
    // begin() sets the enabled state before any reveal, so a delayed reveal still knows whether
    // this job can be cancelled.
    cancelBtn->setVisible(on && cancelBtn->isEnabled());
}

void ProgressPanel::begin(const QString& text, bool cancellable, int delayMs) {
    active_ = true;
    label->setText(text);
    bar->setRange(0, 0);  // busy until the first figures arrive
    cancelBtn->setEnabled(cancellable);
    // A hide still pending from the previous job would otherwise fire in the middle of this one.
    linger_->stop();
    if (delayMs <= 0 || shown_)
        reveal(true);
    else
        delay_->start(delayMs);
}

void ProgressPanel::update(const JobProgress& p) {
    // A report that comes after end() must not overwrite the text.
    if (!active_) return;
    label->setText(progressText(p));
    const job::Progress& d = p.detail;
    using Stage = job::Progress::Stage;
    const bool measured = d.total > 0 && d.stage != Stage::Waiting && d.stage != Stage::Channel;
    if (measured) {
        // Thousandths instead of bytes keep the value within the bar's int range: 12.5 of 40.0 MB
        // sets 312.
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(1000 * d.done / d.total));
    } else {
        bar->setRange(0, 0);
    }
}

void ProgressPanel::setText(const QString& text) { label->setText(text); }

void ProgressPanel::end() {
    active_ = false;
    // A job that ends before its delay has run out is never shown.
    delay_->stop();
    // Hidden a moment later: the next capture of a continuous run starts
    // within it and keeps the panel up instead of making it blink.
    if (shown_) linger_->start(kLingerMs);
}

#include "moc_progress_panel.cpp"
