// The context of what the window shows, in its status bar (RecordContext):
// the record's source, sample rate, length, view and, while continuous
// capture runs, the record count and rate.
#include <QStatusBar>
#include <qcustomplot.h>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/measure_panel.h"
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
    auto newest = [this] {
        const auto& entries = acquisition->history().entries();
        return entries.empty() ? 0L : entries.back().sequence;
    };
    auto followRun = [this, newest] {
        const bool on = acquisition->captured_flag == 1;
        if (on && !running_) context->runStarted(newest());
        if (!on && running_) context->runEnded();
        running_ = on;
    };
    connect(acquisition.get(), &Acquisition::stateChanged, this, [followRun] { guarded(followRun); });
    // The run counts what arrives, whether it is shown or a record of the history is viewed.
    connect(acquisition.get(), &Acquisition::historyChanged, this, [this, followRun, newest] {
        guarded([&] {
            followRun();
            context->arrived(newest());
        });
    });
    connect(acquisition.get(), &Acquisition::recordChanged, this,
            [this, followRun](std::shared_ptr<const Record> r, std::shared_ptr<const analysis::Summary>,
                              Acquisition::Change change) {
                guarded([&] {
                    followRun();
                    // Statistics pool the records of one source: the
                    // instrument's captures, or loads of one file.
                    // A record chosen from the history names the file it came from.
                    const HistoryEntry* chosen = acquisition->viewing() ? acquisition->history().find(*acquisition->viewing()) : nullptr;
                    const QString file = chosen ? QString::fromStdString(chosen->source) : loading_;
                    const QString source = change == Acquisition::Change::Loaded ? "file:" + file : "instrument";
                    if (change != Acquisition::Change::Undrawable && source != statisticsSource_) {
                        if (!statisticsSource_.isEmpty()) measurePanel->resetStatistics();
                        statisticsSource_ = source;
                    }
                    switch (change) {
                        case Acquisition::Change::Captured: context->captured(*r, instrumentName_); break;
                        case Acquisition::Change::Loaded: context->loaded(*r, file); break;
                        case Acquisition::Change::Screen: context->cleared(instrumentName_ + " (screen image)"); break;
                        case Acquisition::Change::Undrawable: return;  // the picture stays, and what it says
                    }
                    const QCPRange v = canvas->xAxis->range();
                    context->setView(v.lower, v.upper);
                });
            });
    connect(canvas->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), context,
            [this](const QCPRange& r) { context->setView(r.lower, r.upper); });
}
