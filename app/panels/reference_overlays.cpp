/*
 * Draws the references and the computed math channels over the record's plot, and offers the same
 * traces to the analysis panels and the cursors. Each call reads the two panels' current lists
 * again; what is kept between calls is items_, the handles of what was last drawn. After the
 * record's drawing has cleared the plot, afterDraw forgets those handles and draws anew. When only
 * a reference or math channel changed, redraw takes the old items off first and then replots.
 */
#include "app/panels/reference_overlays.h"

#include <qcustomplot.h>

#include "analysis/channel_values.h"
#include "analysis/measure.h"
#include "app/panels/math_panel.h"
#include "app/panels/reference_panel.h"

TraceOverlays::TraceOverlays(QCustomPlot* plot, ReferencePanel* references, MathPanel* math, QObject* parent)
    : QObject(parent), plot_(plot), references_(references), math_(math) {}

// A screen image has no time axis to draw against.
bool TraceOverlays::showsImage() const {
    for (int i = 0; i < plot_->itemCount(); ++i)
        if (qobject_cast<QCPItemPixmap*>(plot_->item(i))) return true;
    return false;
}

void TraceOverlays::draw() {
    if (showsImage()) return;
    std::vector<plot::ReferenceTrace> refs;
    for (const Reference& r : references_->references())
        refs.push_back({r.record, r.summary, r.name.toStdString()});
    std::vector<plot::MathTrace> math;
    int index = 0;
    for (const MathPanel::Channel& c : math_->channels()) {
        if (c.values) math.push_back({c.values, c.summary, plot::mathColour(index)});
        // Counts channels without values too, so a channel keeps its colour while an earlier one
        // is not computed: the second is drawn in colour 1 either way.
        ++index;
    }
    if (refs.empty() && math.empty()) return;
    items_ = plot::drawOverlays(*plot_, refs, math);
}

void TraceOverlays::afterDraw() {
    // The record's drawing removed the earlier overlays with everything else.
    items_ = {};
    draw();
}

void TraceOverlays::redraw() {
    plot::removeOverlays(*plot_, items_);
    draw();
    // rpRefreshHint renders within this call. A hidden plot has its whole replot queued for the
    // event loop instead, where several changes merge into one.
    plot_->replot(plot_->isVisible() ? QCustomPlot::rpRefreshHint : QCustomPlot::rpQueuedReplot);
}

// Each entry fills one of its two pointers: a reference its record, a math channel its values.
AnalysisSources TraceOverlays::sources() const {
    AnalysisSources out;
    for (const Reference& r : references_->references()) out.push_back({"REF " + r.name, r.record, nullptr});
    for (const MathPanel::Channel& c : math_->channels())
        if (c.values) out.push_back({plot::mathLabel(*c.values), nullptr, c.values});
    return out;
}

namespace {

QString valueText(std::optional<double> v, const std::string& unit) {
    return v ? QString::fromStdString(analysis::formatSi(*v, unit)) : QString("--");
}

}  // namespace

std::vector<CursorTool::Extra> TraceOverlays::cursorExtras() const {
    std::vector<CursorTool::Extra> out;
    for (const Reference& r : references_->references()) {
        for (std::size_t s = 0; s < r.record->channelCount(); ++s) {
            const int slot = static_cast<int>(s);
            // The reader below holds its own share of the record, so it still works after the
            // reference has been removed from the panel.
            auto record = r.record;
            out.push_back({QString("REF %1 (%2)").arg(QString::fromStdString(record->ch_list[s]), r.name),
                           [record, slot](double t) {
                               return valueText(analysis::valueAt(*record, slot, t), record->vunit[slot]);
                           }});
        }
    }
    for (const MathPanel::Channel& c : math_->channels()) {
        if (!c.values) continue;
        auto values = c.values;
        out.push_back({QString::fromStdString(values->name), [values](double t) {
                           return valueText(analysis::valueAt(analysis::view(*values), t), values->unit);
                       }});
    }
    return out;
}

#include "moc_reference_overlays.cpp"
