/*
 * Adds reference records and math channels to a plot as TraceGraph plottables, and takes them away
 * again. References go on a layer below "main", on the value axis of the record's graph with the
 * same name; math channels then get right axes, chosen by comparing their unit with the one read
 * from the left axis's label. The OverlayItems returned by drawOverlays is what removeOverlays
 * needs to undo the work. Drag, zoom and legend are set up last because they take in the axes and
 * graphs present at that moment.
 */
#include "render/overlay_traces.h"

#include <qcustomplot.h>

#include <algorithm>
#include <map>

#include "driver/console.h"
#include "render/trace_graph.h"
#include "render/waveform_plot.h"

namespace plot {

// The list of names matters for a channel not numbered 1 to 4: with it the channel takes a free
// colour of the palette, without it plain grey.
QColor referenceColour(const std::string& channelName, const std::vector<std::string>& names) {
    // Half way to a middle grey, and opaque: muted beside the live trace yet
    // plain on the white background (towards white, CH1's turned a pale
    // beige), and solid spans fill several times faster than blended ones.
    const QColor c = names.empty() ? channelColour(channelName) : channelColour(channelName, names);
    // Integer halves, so 192 gives 192 - 40 = 152, 0 gives 56 and 255 gives 184.
    auto toGrey = [](int v) { return v + (112 - v) / 2; };
    return QColor(toGrey(c.red()), toGrey(c.green()), toGrey(c.blue()));
}

// An index outside 0..3 takes the nearest end's colour instead of reading past the table.
QColor mathColour(int index) {
    static const char* const kColours[] = {"#A000C0", "#E06000", "#008080", "#806000"};
    return QColor(kColours[std::clamp(index, 0, 3)]);
}

// Needs a record with at least one analog channel, as slot 0 gives the time base. 1000 points 1 ms
// apart around position 0 start at -0.5 s.
double recordStart(const Record& record) {
    const long long n = record.points_num.value_or(static_cast<long long>(record.iWave[0].size()));
    return timeAxis(n, record.dt[0], record.hpos[0], 1).start;
}

QString referenceLabel(const ReferenceTrace& ref, const std::string& channel) {
    return QString::fromStdString("REF " + channel + " (" + ref.name + ")");
}

QString mathLabel(const ValueChannel& m) { return QString::fromStdString(m.name + " = " + m.expression); }

namespace {

// Graphs already added as overlays are passed over, so a reference is matched to the record's own
// traces alone.
QCPAxis* axisOfChannel(QCustomPlot& plot, const std::string& name, const OverlayItems& overlays) {
    for (int i = 0; i < plot.graphCount(); ++i) {
        QCPGraph* g = plot.graph(i);
        const bool ours = std::find(overlays.graphs.begin(), overlays.graphs.end(), g) != overlays.graphs.end();
        if (!ours && g->name().toStdString() == name) return g->valueAxis();
    }
    return plot.yAxis;
}

// The first channel's unit on the left axis ("CH1 Units: V"), or none.
std::string leftUnit(const QCustomPlot& plot) {
    const QString label = plot.yAxis->label();
    const int at = label.indexOf("Units: ");
    // 7 is the length of "Units: ", so "CH1 Units: V" gives "V".
    return at < 0 ? std::string() : label.mid(at + 7).toStdString();
}

// An empty plot takes the reference's time span and its first channel's scale.
void axesFromReference(QCustomPlot& plot, const Record& ref) {
    const long long n = ref.points_num.value_or(static_cast<long long>(ref.iWave[0].size()));
    const TimeAxis t = timeAxis(n, ref.dt[0], ref.hpos[0], 1);
    plot.xAxis->setVisible(true);
    plot.yAxis->setVisible(true);
    plot.xAxis->setLabel("Time (sec)");
    plot.xAxis->setRange(t.start, t.end);
    plot.yAxis->setLabel(QString::fromStdString(
        console::format("%s Units: %s", ref.ch_list[0].c_str(), ref.vunit[0].c_str())));
    // Four divisions each side, shifted by the position, as drawWaveform sets it: 0.5 per division
    // at position 1 gives -3 to 1.
    plot.yAxis->setRange(-4 * ref.vdiv[0] - ref.vpos[0], 4 * ref.vdiv[0] - ref.vpos[0]);
}

// With f at 1 and no home summary, each view of a reference is drawn from its full summary.
TraceSource referenceSource(const ReferenceTrace& ref, int slot) {
    TraceSource src;
    src.record = ref.record;
    src.summary = ref.summary;
    src.slot = slot;
    src.f = 1;
    src.scale = static_cast<float>(ref.record->step(slot));
    src.start = recordStart(*ref.record);
    src.dt = ref.record->dt[0];
    src.points = static_cast<long long>(ref.record->iWave[static_cast<std::size_t>(slot)].size());
    return src;
}

}  // namespace

OverlayItems drawOverlays(QCustomPlot& plot, const std::vector<ReferenceTrace>& references,
                          const std::vector<MathTrace>& math) {
    OverlayItems items;
    // Taken before the loops below add graphs of their own.
    const bool empty = plot.graphCount() == 0;
    if (empty && !references.empty() && references.front().record->channelCount() > 0)
        axesFromReference(plot, *references.front().record);
    // The layer outlives removeOverlays, so a later call finds it and must not add it twice.
    if (!references.empty() && !plot.layer("references"))
        plot.addLayer("references", plot.layer("main"), QCustomPlot::limBelow);
    for (const ReferenceTrace& ref : references) {
        for (std::size_t s = 0; s < ref.record->channelCount(); ++s) {
            const std::string& name = ref.record->ch_list[s];
            // A summary of another length cannot index these samples, so that slot is left out,
            // legend entry included.
            if (ref.record->iWave[s].size() != ref.summary->channels[s].count()) continue;
            auto* graph = new TraceGraph(plot.xAxis, axisOfChannel(plot, name, items),
                                         referenceSource(ref, static_cast<int>(s)));
            graph->setLayer("references");
            graph->setPen(QPen(referenceColour(name, ref.record->ch_list), 1));
            graph->setName(referenceLabel(ref, name));
            // The plot owns the graph; the QPointer kept here turns null if the plot deletes it
            // first.
            items.graphs.emplace_back(graph);
        }
    }
    // Math channels of another unit than the left axis's share a right axis per unit.
    std::map<std::string, QCPAxis*> unitAxes;
    // Read after axesFromReference, which may just have written this label.
    const std::string left = leftUnit(plot);
    for (const MathTrace& m : math) {
        QCPAxis* axis = plot.yAxis;
        if (m.values->unit == left && plot.graphCount() > 0) {
            // The left axis's scale on an axis of its own, not shown: the
            // trace can be moved and scaled on screen apart from CH1.
            axis = plot.axisRect()->addAxis(QCPAxis::atRight);
            items.axes.emplace_back(axis);
            axis->setVisible(false);
            axis->setLabel(QString::fromStdString(
                console::format("%s Units: %s", m.values->name.c_str(), m.values->unit.c_str())));
            // Copied once; later the two ranges are independent, and the drag and zoom lists below
            // move both.
            axis->setRange(plot.yAxis->range());
        } else {
            // A reference into the map: it is null for the first channel of a unit, and the axis
            // stored through it serves the later ones. That first channel alone sets the label and
            // range.
            QCPAxis*& shared = unitAxes[m.values->unit];
            if (!shared) {
                shared = plot.axisRect()->addAxis(QCPAxis::atRight);
                items.axes.emplace_back(shared);
                shared->setLabel(QString::fromStdString(
                    console::format("%s Units: %s", m.values->name.c_str(), m.values->unit.c_str())));
                analysis::ValueRange r;
                if (m.values->size() > 0) r = m.summary->range(analysis::view(*m.values), 0, m.values->size() - 1);
                if (!r.empty()) {
                    // A tenth of the span on each side: -2 to 3 is shown as -2.5 to 3.5. The floor
                    // gives a channel that is flat at 0 some height. The subtraction is done in
                    // double, as the difference of two large floats could overflow.
                    const double margin = std::max(1e-12, (double(r.hi) - r.lo) * 0.1);
                    shared->setRange(r.lo - margin, r.hi + margin);
                }
            }
            axis = shared;
        }
        auto* graph = new TraceGraph(plot.xAxis, axis, valueSource(m.values, m.summary));
        graph->setPen(QPen(m.colour, 1));
        graph->setName(mathLabel(*m.values));
        graph->setLineStyle(QCPGraph::lsLine);
        items.graphs.emplace_back(graph);
    }

    // Pan and zoom move every trace, the added axes too.
    QCPAxisRect* rect = plot.axisRect();
    // These lists hold the axes that exist now, hidden ones too, so this must follow the loops
    // that add them.
    rect->setRangeDragAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop), rect->axes(QCPAxis::atLeft | QCPAxis::atRight));
    rect->setRangeZoomAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop), rect->axes(QCPAxis::atLeft | QCPAxis::atRight));
    // The legend lists the channels, then the references, then the math channels.
    plot.legend->clearItems();
    // Graphs are numbered in the order they were added, which gives the legend its order.
    for (int i = 0; i < plot.graphCount(); ++i) plot.graph(i)->addToLegend();
    plot.legend->setVisible(plot.graphCount() > 0);
    rect->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    return items;
}

// Graphs go before axes, so none is left on an axis being removed. Emptying the items makes a
// second call harmless.
void removeOverlays(QCustomPlot& plot, OverlayItems& items) {
    for (const QPointer<QCPGraph>& g : items.graphs)
        if (g) plot.removeGraph(g.data());
    for (const QPointer<QCPAxis>& a : items.axes)
        if (a) plot.axisRect()->removeAxis(a.data());
    items = {};
    // A single remaining trace needs no legend, the same rule drawWaveform follows.
    plot.legend->setVisible(plot.graphCount() > 1);
}

}  // namespace plot
