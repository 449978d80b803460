// What is drawn over (and behind) a record's traces: reference records behind
// them in a muted colour of their channel, math channels over them in colours
// of their own, and the legend naming all of them. Drawn through TraceGraph,
// so any length zooms and pans as the record's own traces do.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "analysis/summary.h"
#include "analysis/value_summary.h"
#include "record/record.h"
#include "record/value_channel.h"

class QCustomPlot;
class QCPAxis;
class QCPGraph;

namespace plot {

// A saved record drawn behind the current one, each slot on the axis of the
// current record's channel of that name (the left axis when there is none),
// placed by its own time base.
struct ReferenceTrace {
    std::shared_ptr<const Record> record;
    std::shared_ptr<const analysis::Summary> summary;  // analysis::summarizeForDrawing(*record)
    std::string name;                                  // its file's name
};

// A computed channel drawn like a channel: at the left axis's scale (on a
// hidden axis of its own, so it can be placed apart on screen) when its unit
// is the first channel's, else on a right axis of its own unit.
struct MathTrace {
    std::shared_ptr<const ValueChannel> values;
    std::shared_ptr<const analysis::ValueSummary> summary;
    QColor colour;
};

// The reference colour of a channel: its own, muted.
QColor referenceColour(const std::string& channelName, const std::vector<std::string>& names = {});
// The colour of math channel M1..M4 (index 0..3).
QColor mathColour(int index);
// The time of sample 0 of a record, as the plot places it (centred on its horizontal position).
double recordStart(const Record& record);
// "REF CH1 (good.h5)", "M1 = CH1-CH2".
QString referenceLabel(const ReferenceTrace& ref, const std::string& channel);
QString mathLabel(const ValueChannel& m);

// What drawOverlays added, so it can be taken away again without touching the record's traces.
struct OverlayItems {
    std::vector<QPointer<QCPGraph>> graphs;
    std::vector<QPointer<QCPAxis>> axes;
};

// Adds the references and math channels to the plot and shows the legend
// (the record's channels first). On a plot with no record drawn the axes are
// set from the first reference. Every axis then follows zoom and pan. The
// caller replots.
OverlayItems drawOverlays(QCustomPlot& plot, const std::vector<ReferenceTrace>& references,
                          const std::vector<MathTrace>& math);
// Removes what drawOverlays added (what a redraw of the record removed already is skipped).
void removeOverlays(QCustomPlot& plot, OverlayItems& items);

}  // namespace plot
