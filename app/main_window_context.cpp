// The context of what the window shows, in its status bar (RecordContext):
// the record's source, sample rate, length, view and, while continuous
// capture runs, the record count and rate.
#include <QStatusBar>
#include <qcustomplot.h>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/record_context.h"
#include "record/record.h"

void Window::buildContext() {
    context = new RecordContext;
    // Left of the engine's state, which stays at the right end.
    statusBar()->removeWidget(stateLabel);
    statusBar()->addPermanentWidget(context);
    statusBar()->addPermanentWidget(stateLabel);
    stateLabel->show();
    // The instrument's name is read once, while no job runs.
    instrumentName_ = acquisition->connected()
                          ? QString("%1 at %2").arg(QString::fromStdString(dso->model),
                                                    QString::fromStdString(acquisition->resource()))
                          : QString();
    context->cleared(instrumentName_);
    connect(acquisition.get(), &Acquisition::stateChanged, this, [this] { guarded([this] { followRun(); }); });
    // The run counts what arrives, whether it is shown or a record of the history is viewed.
    connect(acquisition.get(), &Acquisition::historyChanged, this, [this] {
        guarded([this] {
            followRun();
            context->arrived(newestArrival());
        });
    });
}

long Window::newestArrival() const {
    const auto& entries = acquisition->history().entries();
    return entries.empty() ? 0L : entries.back().sequence;
}

void Window::followRun() {
    const bool on = acquisition->captured_flag == 1;
    if (on && !running_) context->runStarted(newestArrival());
    if (!on && running_) context->runEnded();
    running_ = on;
}

// The record's source, rate, length and the view drawn (the list hands the
// view's later changes to context->setView).
void Window::describeRecord(const ShownRecord& shown) {
    followRun();
    switch (shown.change) {
        case Acquisition::Change::Captured: context->captured(*shown.record, shownInstrument()); break;
        case Acquisition::Change::Loaded: context->loaded(*shown.record, shownFile()); break;
        case Acquisition::Change::Screen: context->cleared(instrumentName_ + " (screen image)"); break;
        case Acquisition::Change::Undrawable: return;  // the picture stays, and what it says
    }
    const QCPRange v = canvas->xAxis->range();
    context->setView(v.lower, v.upper);
}

// The file a loaded record on show came from: the history's entry of that
// record names it (a record chosen from the history, one a session put on
// show), else the file last loaded.
QString Window::shownFile() const {
    const HistoryEntry* chosen = acquisition->shownEntry();
    return chosen ? QString::fromStdString(chosen->source) : loading_;
}

// The instrument a captured record on show came from, as its history entry
// names it: a record of a session or of an earlier connection is not the
// instrument connected now (or of none, offline).
QString Window::shownInstrument() const {
    const HistoryEntry* chosen = acquisition->shownEntry();
    return chosen && !chosen->source.empty() ? QString::fromStdString(chosen->source) : instrumentName_;
}
