// The window's one list of what follows the record on show and the plot's
// visible range, and the two connections that feed it: the engine's
// recordChanged and the plot's time axis. No view connects to either itself.
#include <qcustomplot.h>

#include "app/guard.h"
#include "app/main_window.h"
#include "app/panels/cursors.h"
#include "app/panels/decode_panel.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/overview_strip.h"
#include "app/panels/record_context.h"
#include "app/panels/search_panel.h"
#include "app/panels/spectrum_view.h"
#include "app/panels/trend_panel.h"
#include "render/waveform_plot.h"

// The order, and why:
// - The drawing first: the plot (with the references and math channels drawn
//   over it, which its drawing clears, and the overview strip of the whole
//   record under it) sets the view every other view reads; the range it sets
//   reaches them all before the next one takes the record.
// - The cursors next: they read only what is drawn.
// - Measurements, spectrum, math and decode: each works on the record beside
//   the window, and none reads another's result (math channels, once
//   computed, reach Measure and Spectrum as sources of their own, as
//   references do: main_window_references.cpp).
// - Search after decode: it looks through the record, and marks its hits on
//   the plot and on the overview strip.
// - Trends after them: it measures the history's records as they arrive
//   (historyChanged); the record on show only says which channels it offers.
// - The record context last: it only describes the picture in the status bar.
// References and History are not in the list: references do not change with
// the record (they are redrawn with it, in the drawing), and the history
// follows itself (historyChanged, viewingChanged), which the engine updates
// before it shows a record.
void Window::listViews() {
    using Change = Acquisition::Change;
    views.add({"drawing", [this](const ShownRecord& s) { drawRecord(s.change); },
               [this](double t0, double t1) { overview->setVisibleSpan(t0, t1); }});
    views.add({"cursors",
               [this](const ShownRecord& s) {
                   // An undrawable record leaves the picture, and what the cursors read.
                   if (s.change != Change::Undrawable) cursors->setRecord(drawn_);
               },
               {}});
    views.add({"measurements", [this](const ShownRecord& s) { measureRecord(s); },
               [this](double t0, double t1) { measurePanel->setVisibleRange(t0, t1); }});
    views.add({"spectrum", [this](const ShownRecord& s) { spectrumView->setRecord(s.traces()); },
               [this](double t0, double t1) { spectrumView->setVisibleRange(t0, t1); }});
    views.add({"math",
               [this](const ShownRecord& s) {
                   // Computed from records with channels; a screen image keeps the last values.
                   if (s.change == Change::Captured || s.change == Change::Loaded) mathPanel->setRecord(s.record);
               },
               {}});
    views.add({"decode", [this](const ShownRecord& s) { decodePanel->setRecord(s.traces()); }, {}});
    views.add({"search",
               [this](const ShownRecord& s) {
                   if (s.change != Change::Undrawable) searchPanel->setRecord(s.traces());  // the picture before stays
               },
               {}});
    views.add({"trends",
               [this](const ShownRecord& s) {
                   if (s.change != Change::Screen && s.record) trendPanel->offerChannels(*s.record);
               },
               {}});
    views.add({"context", [this](const ShownRecord& s) { describeRecord(s); },
               [this](double t0, double t1) { context->setView(t0, t1); }});

    connect(acquisition.get(), &Acquisition::recordChanged, this,
            [this](std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary,
                   Acquisition::Change change) {
                guarded([&] { views.showRecord({std::move(record), std::move(summary), change}); });
            });
    plot::onViewChanged(*canvas, this, [this](const QCPRange& r) { guarded([&] { views.showRange(r.lower, r.upper); }); });
}

// Statistics pool the records of one source: the instrument's captures, or
// loads of one file. Another source starts them anew before its first record
// is measured.
void Window::measureRecord(const ShownRecord& shown) {
    const QString source = shown.change == Acquisition::Change::Loaded ? "file:" + shownFile() : "instrument";
    if (shown.change != Acquisition::Change::Undrawable && source != statisticsSource_) {
        if (!statisticsSource_.isEmpty()) measurePanel->resetStatistics();
        statisticsSource_ = source;
    }
    measurePanel->setRecord(shown.traces());
}
